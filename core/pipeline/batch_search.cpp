// KorvalenPipeline::search: the nearest query for a block of query rows in one call.
#include <algorithm>
#include <cmath>
#include <limits>

#include "pipeline/pipeline.h"
#include "support/contract.h"
#include "support/exact_knn.h"
#include "support/parallel.h"

namespace korvalen {

namespace {

// Rows answered between two polls of the stop check: exact queries in blocks of
// about 4e10 multiply-adds (at least 16 rows, so the scan can screen them, at most
// 256), graph queries 256 at a time, sphere queries 2,048.
std::size_t exact_block_rows(std::size_t n, std::size_t dim) {
    const double per_row = std::max(1.0, static_cast<double>(n) * static_cast<double>(dim));
    return static_cast<std::size_t>(std::clamp(4.0e10 / per_row, 16.0, 256.0));
}
constexpr std::size_t kGraphBlockRows = 256;
constexpr std::size_t kSphereBlockRows = 2048;

double angle_of(double cosine) noexcept { return std::acos(std::clamp(cosine, -1.0, 1.0)); }

}  // namespace

void KorvalenPipeline::embedding_hits(const std::vector<CosineHit>& found, std::int64_t* indices,
                                      double* distances) const {
    std::size_t out = 0;
    for (const CosineHit& hit : found) {
        const std::string& id = ids_[hit.index];
        // The same record and filter as embedding_nearest.
        if (!passes_filter(to_result(id, index_.find(id), angle_of(hit.cosine)))) continue;
        indices[out] = static_cast<std::int64_t>(hit.index);
        distances[out] = angle_of(hit.cosine);
        ++out;
    }
}

Result<BatchHits, PipelineError> KorvalenPipeline::search(std::span<const double> queries, std::size_t m,
                                                          std::size_t k, const StopCheck& stop) const {
    const std::size_t n = ids_.size();
    const std::size_t dim = m == 0 ? 0 : queries.size() / m;
    KORVALEN_ASSERT(queries.size() == m * dim, "batch search: query block size does not match its rows");
    BatchHits out;
    out.rows = m;
    out.k = std::min(k, n);
    const std::size_t kk = out.k;
    out.indices.assign(m * kk, -1);
    out.distances.assign(m * kk, std::numeric_limits<double>::infinity());
    if (m == 0 || kk == 0) return out;

    if (queries_in_embedding() && !uses_graph_index()) {
        KORVALEN_ASSERT(has_embeddings(), "embedding-space query on a pipeline without its embeddings");
        const std::size_t block = exact_block_rows(n, dim);
        for (std::size_t q0 = 0; q0 < m; q0 += block) {
            if (stop()) return unexpected(PipelineError::interrupted());
            const std::size_t q1 = std::min(m, q0 + block);
            ExactKnnRequest request;
            request.queries = queries.subspan(q0 * dim, (q1 - q0) * dim);
            request.m = q1 - q0;
            request.k = kk;
            const ExactKnnResult found = exact_knn(*embeddings_, request);
            for (std::size_t q = q0; q < q1; ++q)
                embedding_hits(found.hits[q - q0], out.indices.data() + q * kk, out.distances.data() + q * kk);
        }
        return out;
    }

    const bool graph = queries_in_embedding();
    // The graph is built once, on this thread, polling `stop`.
    if (graph && !prepare_graph_index(stop)) return unexpected(PipelineError::interrupted());
    const std::size_t block = graph ? kGraphBlockRows : kSphereBlockRows;
    for (std::size_t q0 = 0; q0 < m; q0 += block) {
        if (stop()) return unexpected(PipelineError::interrupted());
        const std::size_t q1 = std::min(m, q0 + block);
        // Each row writes only its own cells, so the schedule cannot change a result.
        parallel::for_each_index_dynamic(q1 - q0, 16, [&](std::size_t i) {
            const std::size_t q = q0 + i;
            const std::span<const double> query = queries.subspan(q * dim, dim);
            std::int64_t* indices = out.indices.data() + q * kk;
            double* distances = out.distances.data() + q * kk;
            if (graph) {
                embedding_hits(graph_nearest(query, kk), indices, distances);
                return;
            }
            const std::vector<pipeline::NearestResult> hits = default_nearest(query, kk);
            std::size_t cell = 0;
            for (const pipeline::NearestResult& hit : hits) {
                if (cell == kk) break;
                const std::optional<std::uint64_t> index = parse_item_id(hit.id);
                indices[cell] = index && *index < n ? static_cast<std::int64_t>(*index) : -1;
                distances[cell] = hit.distance;
                ++cell;
            }
        });
    }
    return out;
}

}  // namespace korvalen
