#include "pipeline/fidelity.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <vector>

#include "projection/rng.h"
#include "support/parallel.h"
#include "support/text.h"

namespace korvalen {

std::vector<std::size_t> fidelity_sample(std::size_t n, std::size_t sample, std::uint64_t seed) {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (sample >= n) return order;
    SplitMix64 rng(seed);
    for (std::size_t i = 0; i < sample; ++i) {
        const std::size_t j = i + static_cast<std::size_t>(rng.next_u64() % (n - i));
        std::swap(order[i], order[j]);
    }
    order.resize(sample);
    std::sort(order.begin(), order.end());
    return order;
}

namespace {

// The standard error of the mean of `values`, a sample of s out of n items drawn
// without replacement: the sample standard deviation / √s · √((n − s) / (n − 1)).
double standard_error(const std::vector<double>& values, std::size_t n) {
    const std::size_t s = values.size();
    if (s < 2 || n <= s) return 0.0;
    double mean = 0.0;
    for (const double v : values) mean += v;
    mean /= static_cast<double>(s);
    double squares = 0.0;
    for (const double v : values) squares += (v - mean) * (v - mean);
    const double variance = squares / static_cast<double>(s - 1);
    const double population = static_cast<double>(n - s) / static_cast<double>(n - 1);
    return std::sqrt(variance / static_cast<double>(s) * population);
}

// Per sampled item: counts that the report sums in sample order.
struct ItemCounts {
    std::size_t nearest_found = 0;     // exact neighbours among the Nearest hits
    std::size_t nearest_hits = 0;      // Nearest hits kept (at most k)
    std::size_t nearest_same = 0;      // of them with the item's category
    bool self_first = false;
};

std::size_t shared(const std::vector<std::size_t>& a, const std::vector<CosineHit>& exact) {
    std::size_t count = 0;
    for (const std::size_t i : a)
        for (const CosineHit& h : exact)
            if (h.index == i) {
                ++count;
                break;
            }
    return count;
}

// Work one batch of queries may take between two polls of the stop check, in
// multiply-adds (about a tenth of a second on one busy core).
constexpr double kWorkPerPoll = 1.0e8;

// Queries per batch for searches over n rows of dim values: at least 16 (a block of
// the exact search), a multiple of 16. Each row also costs its ranking, about 64
// multiply-adds' worth whatever its length.
std::size_t batch_queries(std::size_t n, std::size_t dim) {
    const double per_query = std::max(1.0, static_cast<double>(n) * static_cast<double>(dim + 64));
    const auto blocks = static_cast<std::size_t>(std::max(1.0, kWorkPerPoll / per_query / 16.0));
    return 16 * blocks;
}

// exact_knn in batches of queries with a poll of `stop` before each, so a long
// search answers Ctrl-C promptly; nothing once stopped. Each query's hits and watch
// ranks do not depend on the batches.
std::optional<ExactKnnResult> exact_knn_polled(const CosineBlock& base, const ExactKnnRequest& request,
                                               const StopCheck& stop) {
    const std::size_t m = request.m, dim = base.dim();
    const std::size_t step = batch_queries(base.size(), dim);
    if (m == 0) return exact_knn(base, request);
    ExactKnnResult out;
    out.hits.reserve(m);
    if (!request.watch.empty()) out.watch_ranks.reserve(m);
    for (std::size_t q0 = 0; q0 < m; q0 += step) {
        if (stop()) return std::nullopt;
        const std::size_t count = std::min(step, m - q0);
        ExactKnnRequest part{request.queries.subspan(q0 * dim, count * dim), count, request.k, {}, {}};
        if (!request.exclude.empty()) part.exclude = request.exclude.subspan(q0, count);
        if (!request.watch.empty()) part.watch = request.watch.subspan(q0, count);
        ExactKnnResult found = exact_knn(base, part);
        for (auto& hits : found.hits) out.hits.push_back(std::move(hits));
        for (auto& ranks : found.watch_ranks) out.watch_ranks.push_back(std::move(ranks));
    }
    return out;
}

}  // namespace

Result<FidelityReport, PipelineError> measure_fidelity(const KorvalenPipeline& pipeline,
                                                       const FidelityOptions& options, const StopCheck& stop) {
    const std::size_t n = pipeline.size();
    if (!pipeline.has_embeddings())
        return unexpected(PipelineError::invalid_input(
            "fidelity needs the corpus embeddings, which this pipeline's saved state did not keep"));
    if (options.k < 1 || 2 * options.k >= n) {
        std::string msg = "k must be at least 1 and below half the item count (";
        text::append_int(msg, n);
        msg += "), got ";
        text::append_int(msg, options.k);
        return unexpected(PipelineError::invalid_input(std::move(msg)));
    }
    if (options.sample < 1) return unexpected(PipelineError::invalid_input("sample must be at least 1, got 0"));
    const std::size_t k = static_cast<std::size_t>(options.k);
    const std::vector<std::size_t> sample =
        fidelity_sample(n, static_cast<std::size_t>(std::min<std::uint64_t>(options.sample, n)), options.seed);
    const std::size_t s = sample.size();
    const CosineBlock& block = pipeline.embeddings();
    const std::size_t dim = block.dim();
    const std::vector<std::string>& categories = pipeline.categories();

    // The layout neighbours: cosine between position directions orders exactly as
    // the angle on the sphere, so the same exact search serves the 3-D positions.
    const std::vector<CartesianPoint>& positions = pipeline.positions();
    std::vector<double> xyz(n * 3);
    for (std::size_t i = 0; i < n; ++i) {
        xyz[3 * i] = positions[i].x;
        xyz[3 * i + 1] = positions[i].y;
        xyz[3 * i + 2] = positions[i].z;
    }
    const CosineBlock layout_block = CosineBlock::from_matrix(xyz, n, 3);
    std::vector<double> layout_queries(s * 3);
    for (std::size_t q = 0; q < s; ++q)
        std::copy_n(xyz.begin() + static_cast<std::ptrdiff_t>(3 * sample[q]), 3, layout_queries.begin() + 3 * q);
    const std::vector<std::size_t> exclude = sample;
    ExactKnnRequest layout_request{layout_queries, s, k, exclude, {}};
    const std::optional<ExactKnnResult> layout_result = exact_knn_polled(layout_block, layout_request, stop);
    if (!layout_result) return unexpected(PipelineError::interrupted());
    const ExactKnnResult& layout = *layout_result;

    // The exact neighbours in the embedding space, with the rank of every layout
    // neighbour among all items.
    std::vector<double> queries(s * dim);
    for (std::size_t q = 0; q < s; ++q)
        block.copy_row(sample[q], std::span<double>(queries).subspan(q * dim, dim));
    std::vector<std::vector<std::size_t>> watch(s);
    for (std::size_t q = 0; q < s; ++q)
        for (const CosineHit& h : layout.hits[q]) watch[q].push_back(h.index);
    const std::optional<ExactKnnResult> exact_found = exact_knn_polled(block, {queries, s, k, exclude, watch}, stop);
    if (!exact_found) return unexpected(PipelineError::interrupted());
    const ExactKnnResult& exact = *exact_found;

    // The pipeline's own Nearest answers, in batches with a poll of `stop` before each
    // (an embedding-space Nearest scans every row).
    if (!pipeline.prepare_graph_index(stop)) return unexpected(PipelineError::interrupted());
    std::vector<ItemCounts> counts(s);
    const std::size_t step = batch_queries(n, pipeline.queries_in_embedding() ? dim : 64);
    for (std::size_t q0 = 0; q0 < s; q0 += step) {
        if (stop()) return unexpected(PipelineError::interrupted());
        parallel::for_each_index(std::min(step, s - q0), 2, [&](std::size_t b) {
            const std::size_t q = q0 + b;
            const std::size_t i = sample[q];
            const std::span<const double> row(queries.data() + q * dim, dim);
            std::vector<pipeline::NearestResult> hits = pipeline.default_nearest(row, k + 1);
            ItemCounts& c = counts[q];
            const std::string& self = pipeline.ids()[i];
            if (!hits.empty()) {
                c.self_first = hits.front().id == self;
                if (!c.self_first) {
                    const auto first = parse_item_id(hits.front().id);
                    if (first && *first < n) {
                        const std::vector<double> other = block.row(static_cast<std::size_t>(*first));
                        c.self_first = std::equal(other.begin(), other.end(), row.begin());
                    }
                }
            }
            const auto own = std::find_if(hits.begin(), hits.end(), [&](const auto& h) { return h.id == self; });
            if (own != hits.end())
                hits.erase(own);
            else if (hits.size() > k)
                hits.pop_back();
            if (hits.size() > k) hits.resize(k);
            std::vector<std::size_t> found;
            for (const pipeline::NearestResult& h : hits) {
                const auto index = parse_item_id(h.id);
                if (!index || *index >= n) continue;
                found.push_back(static_cast<std::size_t>(*index));
                if (categories[static_cast<std::size_t>(*index)] == categories[i]) ++c.nearest_same;
            }
            c.nearest_hits = hits.size();
            c.nearest_found = shared(found, exact.hits[q]);
        });
    }
    if (stop()) return unexpected(PipelineError::interrupted());

    FidelityReport r;
    r.items = n;
    r.sample = s;
    r.k = k;
    r.seed = options.seed;
    r.query_space = pipeline.queries_in_embedding() ? "embedding" : "sphere";
    std::size_t nearest_found = 0, nearest_hits = 0, nearest_same = 0, self_first = 0;
    std::size_t layout_found = 0, layout_count = 0, layout_same = 0, exact_count = 0, exact_same = 0;
    double penalty = 0.0;
    // Per-item figures, for the standard errors.
    std::vector<double> item_nearest(s), item_layout(s), item_penalty(s);
    for (std::size_t q = 0; q < s; ++q) {
        const std::size_t i = sample[q];
        nearest_found += counts[q].nearest_found;
        nearest_hits += counts[q].nearest_hits;
        nearest_same += counts[q].nearest_same;
        self_first += counts[q].self_first ? 1 : 0;
        std::vector<std::size_t> layout_ids;
        for (const CosineHit& h : layout.hits[q]) {
            layout_ids.push_back(h.index);
            if (categories[h.index] == categories[i]) ++layout_same;
        }
        layout_count += layout_ids.size();
        const std::size_t layout_here = shared(layout_ids, exact.hits[q]);
        layout_found += layout_here;
        item_nearest[q] = static_cast<double>(counts[q].nearest_found);
        item_layout[q] = static_cast<double>(layout_here);
        for (const CosineHit& h : exact.hits[q])
            if (categories[h.index] == categories[i]) ++exact_same;
        exact_count += exact.hits[q].size();
        for (const std::size_t rank : exact.watch_ranks[q])
            if (rank > k) item_penalty[q] += static_cast<double>(rank - k);
        penalty += item_penalty[q];
    }
    const double sk = static_cast<double>(s) * static_cast<double>(k);
    const auto share = [](std::size_t part, std::size_t whole) {
        return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
    };
    r.nearest_recall = static_cast<double>(nearest_found) / sk;
    r.layout_recall = static_cast<double>(layout_found) / sk;
    const double nn = static_cast<double>(n), kk = static_cast<double>(k);
    r.trustworthiness = 1.0 - 2.0 / (sk * (2.0 * nn - 3.0 * kk - 1.0)) * penalty;
    r.category_agreement_nearest = share(nearest_same, nearest_hits);
    r.category_agreement_layout = share(layout_same, layout_count);
    r.category_agreement_embedding = share(exact_same, exact_count);
    r.self_retrieval = share(self_first, s);
    // Each figure is the mean of scale · (per-item value) plus a constant.
    const double trust_scale = 2.0 * static_cast<double>(s) / (sk * (2.0 * nn - 3.0 * kk - 1.0));
    r.nearest_recall_error = standard_error(item_nearest, n) / kk;
    r.layout_recall_error = standard_error(item_layout, n) / kk;
    r.trustworthiness_error = standard_error(item_penalty, n) * trust_scale;
    return r;
}

}  // namespace korvalen
