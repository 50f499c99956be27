/*
 * Builds a pipeline from categories and embeddings and answers its queries. Construction checks
 * the inputs and the requested sizes, projects the corpus in one batch pass, files the items into
 * a shell-layered spatial index, keeps the rows as a CosineBlock and builds the category layer
 * from the same projected values. Queries either run in the embedding space (an exact cosine scan,
 * or a lazily built graph index whose candidates are re-scored exactly) or on the sphere through
 * the spatial index, optionally routed through domain groups and their inner spheres. Every
 * nearest-type result goes through to_result and passes_filter for its certainty, confidence and
 * category. The metric cache is filled once under call_once, the graph index sits behind a
 * per-pipeline mutex backed by a process-wide registry of weakly held graphs, and the k-NN
 * adjacency is cached by graph_k.
 */
#include "pipeline/pipeline.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <unordered_map>

#include "geometry/conversions.h"
#include "geometry/distance.h"
#include "geometry/sampling.h"
#include "index/spatial_index.h"
#include "items/globs.h"
#include "items/slicing_manifold.h"
#include "pipeline/build_progress.h"
#include "support/log.h"
#include "support/norm.h"
#include "support/memory.h"
#include "support/parallel.h"
#include "support/text.h"

namespace korvalen {

namespace {

// cat_for hands out a reference to this string for any id that names no corpus item, so it has to
// outlive every pipeline; a namespace-scope constant does.
const std::string kUnknownCategory = "unknown";

// The angle (radians) between two embeddings of this cosine.
double embedding_angle(double cosine) noexcept { return std::acos(std::clamp(cosine, -1.0, 1.0)); }

// Items made per task when the corpus is filed into the spatial index.
constexpr std::size_t kParallelItems = 4096;

// Shell layout of every pipeline's spatial index: 10 uniform shells up to radius 1
// (the sector divisions are the builder's 12 × 6).
constexpr std::size_t kShellCount = 10;
// with_projection_parts and from_saved_parts both build with these two constants, so a restored
// index gets the same shell layout as a freshly built one.
constexpr double kShellMaxRadius = 1.0;

// Group routing is considered only while the projection keeps less than this share
// of the variance.
constexpr double kGroupRoutingMaxEvr = 0.9;

// Ascending, with NaN after every number (a strict weak order even with NaN).
bool distance_less(double a, double b) noexcept {
    // NaN is never less than anything, and any number is less than NaN: (NaN, 1) is false, (1,
    // NaN) true, (NaN, NaN) false, which keeps the order strict and weak, so std::stable_sort
    // stays well defined.
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// The length check runs before the count check, so 2 categories with 5 embeddings reports
// length_mismatch and not not_enough_embeddings; with equal lengths, 2 embeddings are refused and
// 3 pass.
Status<PipelineError> check_inputs(std::size_t n_categories, std::size_t n_embeddings) {
    if (n_categories != n_embeddings) return unexpected(PipelineError::length_mismatch(n_categories, n_embeddings));
    if (n_embeddings < 3) return unexpected(PipelineError::not_enough_embeddings(n_embeddings));
    return {};
}

// A category layer estimated above this many bytes is logged as a warning.
constexpr std::size_t kLargeLayerBytes = std::size_t{256} << 20;

// Sizes the configuration and the corpus ask for, checked before any of the build
// allocates: the category layer grows with the square of the category count (a
// large one is logged as a warning, with `warn`); each Monte Carlo estimate keeps
// one tally per block of its samples. Every float of the configuration is finite.
Status<PipelineError> check_sizes(std::span<const std::string> categories, const PipelineConfig& config,
                                  bool warn) {
    // A configuration made in code never went through the reader's finite check.
    if (auto field = non_finite_config_field(config))
        return unexpected(PipelineError::invalid_input("configuration field " + text::quote(*field) +
                                                       " is not a finite number"));
    // The three Monte Carlo sample counts are checked in this order; the first whose tallies (two
    // size_t per block) cannot be allocated stops the build, and the error names that field and
    // its value.
    const std::pair<const char*, std::uint64_t> sample_counts[] = {
        {"spatial.coverage_samples", config.spatial.coverage_samples},
        {"spatial.exclusivity_samples", config.spatial.exclusivity_samples},
        {"spatial.voronoi_samples", config.spatial.voronoi_samples},
    };
    for (const auto& [name, samples] : sample_counts) {
        const std::size_t blocks = sample_block_count(static_cast<std::size_t>(samples));
        if (!allocation_fits(blocks, 2 * sizeof(std::size_t))) {
            std::string what = name;
            what += " = ";
            text::append_int(what, samples);
            const std::size_t bytes = allocation_bytes(blocks, 2 * sizeof(std::size_t));
            // A zero from allocation_bytes is reported as the largest size_t value instead of as
            // zero bytes.
            return unexpected(PipelineError::too_large(std::move(what), bytes == 0 ? static_cast<std::size_t>(-1) : bytes));
        }
    }
    // The string_view keys point into `categories`, which outlives the map. Only names with at
    // least min_category_size members count: with a minimum of 5 and counts {a: 7, b: 3}, kept is
    // 1 and kept_items is 7.
    std::unordered_map<std::string_view, std::size_t> counts;
    for (const std::string& c : categories) ++counts[c];
    std::size_t kept = 0, kept_items = 0;
    for (const auto& [name, count] : counts) {
        if (count < config.min_category_size) continue;
        ++kept;
        kept_items += count;
    }
    const std::size_t bytes = CategoryLayer::estimated_bytes(kept, kept_items);
    if (!allocation_fits(bytes, 1)) {
        std::string what = "a category layer of ";
        text::append_int(what, kept);
        what += " categories";
        return unexpected(PipelineError::too_large(std::move(what), bytes));
    }
    // new_with_config calls this with warn false and with_projection_parts with warn true, so a
    // build through new_with_config checks its sizes twice but logs the warning at most once.
    if (warn && bytes >= kLargeLayerBytes) {
        std::string message;
        text::append_int(message, kept);
        message += " categories: the category layer will take about ";
        // The megabyte figure is floored by integer division: 300.9 MiB is reported as 300.
        text::append_int(message, bytes / (1024 * 1024));
        message += " MB and its build grows with the square of the category count";
        log::emit(log::Level::Warning, kPipelineLogTarget, message,
                  {{"n_categories", std::uint64_t{kept}}, {"estimated_bytes", std::uint64_t{bytes}}});
    }
    return {};
}

// The embedding-space graph indexes built in this process, by the rows they index
// (weakly held: an entry lives as long as some pipeline keeps its index). A pipeline
// restored from a saved state, or copied through one, whose rows equal a live
// entry's takes that index instead of building its own: the build depends on the
// rows and the fixed parameters only, so it would give the same graph.
struct BuiltGraph {
    // Both handles are weak, so the registry keeps neither the rows nor the graph alive; an entry
    // with either side expired is removed at the next lookup.
    std::weak_ptr<const CosineBlock> rows;
    std::weak_ptr<const GraphIndex> index;
};
std::mutex g_built_graphs_lock;
std::vector<BuiltGraph> g_built_graphs;

// Under the registry lock it first prunes expired entries, then returns the first live entry whose
// rows are these rows, or equal to them; nullptr when none matches.
std::shared_ptr<const GraphIndex> built_graph_for(const CosineBlock& rows) {
    std::lock_guard<std::mutex> hold(g_built_graphs_lock);
    std::erase_if(g_built_graphs, [](const BuiltGraph& b) { return b.rows.expired() || b.index.expired(); });
    for (const BuiltGraph& b : g_built_graphs) {
        const std::shared_ptr<const CosineBlock> other = b.rows.lock();
        std::shared_ptr<const GraphIndex> index = b.index.lock();
        // The pointer comparison finds a pipeline's own block, or one shared by a copy, without
        // comparing every value.
        if (other && index && (other.get() == &rows || *other == rows)) return index;
    }
    return nullptr;
}

// Entries are appended without checking for an equal one; built_graph_for takes the first live
// match, so a second entry for equal rows only waits to expire.
void remember_built_graph(const std::shared_ptr<const CosineBlock>& rows, const std::shared_ptr<const GraphIndex>& index) {
    std::lock_guard<std::mutex> hold(g_built_graphs_lock);
    g_built_graphs.push_back({rows, index});
}

}  // namespace

// The score is evr · certainty · max(√certainty, 0.01). With evr 0.5 and certainty 0.64 the factor
// is 0.8 and the score 0.256, level 3; with certainty 0.04 the factor is 0.2 and the score 0.004,
// level 0. A NaN certainty gives a NaN score, and since every comparison fails, level 0.
Confidence confidence_for(double evr, double certainty) noexcept {
    const double factor = std::max(std::sqrt(certainty), 0.01);
    const double score = evr * certainty * factor;
    const std::uint8_t level = score > 0.1 ? 3 : score > 0.03 ? 2 : score > 0.005 ? 1 : 0;
    return {score, level};
}

std::string item_id(std::size_t index) {
    std::string out = "s-";
    // Indices below 1000 are zero-padded to four digits: 7 gives "s-0007", 42 "s-0042", 999
    // "s-0999"; from 1000 on the digits stand alone, as in "s-12345".
    if (index < 1000) out.append(index < 10 ? 3 : index < 100 ? 2 : 1, '0');
    text::append_int(out, index);
    return out;
}

// Accepts "s-", an optional '+', then decimal digits only; leading zeros are allowed, so "s-0007",
// "s-7" and "s-+7" all give 7, while "s-" (too short) and "s-+" (no digits after the sign) give
// nullopt. The size check keeps digits.front() in range.
std::optional<std::uint64_t> parse_item_id(std::string_view id) noexcept {
    if (id.size() < 3 || id[0] != 's' || id[1] != '-') return std::nullopt;
    std::string_view digits = id.substr(2);
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Refuses before value * 10 + d could wrap: "s-18446744073709551615" parses, and one more
        // in the last digit returns nullopt.
        if (value > (kMax - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

// ---- construction ---------------------------------------------------------------

Result<KorvalenPipeline, PipelineError> KorvalenPipeline::create(std::vector<std::string> categories,
                                                                 const std::vector<Embedding>& embeddings) {
    return new_with_config(std::move(categories), embeddings, PipelineConfig{});
}

Result<KorvalenPipeline, PipelineError> KorvalenPipeline::new_with_config(std::vector<std::string> categories,
                                                                          const std::vector<Embedding>& embeddings,
                                                                          const PipelineConfig& config,
                                                                          const StopCheck& stop) {
    // The checks come before the fit, which assumes one category per embedding.
    if (auto ok = check_inputs(categories.size(), embeddings.size()); !ok) return unexpected(ok.error());
    // These checks do not log; with_projection_parts runs them again with the warning on.
    if (auto ok = check_sizes(categories, config, false); !ok) return unexpected(ok.error());
    BuildProgress progress(stop);
    auto fitted = fit_projection_for_config(embeddings, categories, config, stop);
    if (!fitted) return unexpected(PipelineError::projection_failed(fitted.error()));
    // The stop request is looked at only after the fit, which takes its own StopCheck.
    if (progress.finished("projection fit", embeddings.size())) return unexpected(PipelineError::interrupted());
    // The categories are moved only here, since the fit reads them.
    return with_projection_parts(std::move(categories), embeddings, std::move(*fitted), config, stop);
}

Result<KorvalenPipeline, PipelineError> KorvalenPipeline::with_projection(std::vector<std::string> categories,
                                                                          PcaProjection projection,
                                                                          std::span<const Embedding> embeddings) {
    return with_projection_and_config(std::move(categories), embeddings, std::move(projection), PipelineConfig{});
}

Result<KorvalenPipeline, PipelineError> KorvalenPipeline::with_projection_and_config(
    std::vector<std::string> categories, std::span<const Embedding> embeddings, PcaProjection projection,
    const PipelineConfig& config, const StopCheck& stop) {
    // A plain PcaProjection is wrapped in the ConfiguredProjection variant so every entry point
    // ends in with_projection_parts.
    return with_projection_parts(std::move(categories), embeddings,
                                 ConfiguredProjection(ConfiguredProjection::Variant(std::move(projection))), config,
                                 stop);
}

Result<KorvalenPipeline, PipelineError> KorvalenPipeline::with_configured_projection_and_config(
    std::vector<std::string> categories, std::span<const Embedding> embeddings, ConfiguredProjection projection,
    const PipelineConfig& config, const StopCheck& stop) {
    return with_projection_parts(std::move(categories), embeddings, std::move(projection), config, stop);
}

Result<KorvalenPipeline, PipelineError> KorvalenPipeline::with_projection_parts(
    std::vector<std::string> categories, std::span<const Embedding> embeddings, ConfiguredProjection projection,
    const PipelineConfig& config, const StopCheck& stop) {
    // Repeated because the with_projection entry points reach this function without
    // new_with_config's checks.
    if (auto ok = check_inputs(categories.size(), embeddings.size()); !ok) return unexpected(ok.error());
    const std::size_t n = embeddings.size();
    // A caller-fitted projection may expect another length; report it instead of
    // letting the projection's contract check stop the build.
    const std::size_t dim = projection.dimensionality();
    // The first row of another length stops the build, e.g. "embedding 3 has dimension 5, but the
    // projection expects 8"; later rows are not checked.
    for (std::size_t i = 0; i < n; ++i) {
        if (embeddings[i].size() != dim) {
            std::string msg = "embedding ";
            text::append_int(msg, i);
            msg += " has dimension ";
            text::append_int(msg, embeddings[i].size());
            msg += ", but the projection expects ";
            text::append_int(msg, dim);
            return unexpected(PipelineError::invalid_input(std::move(msg)));
        }
    }
    if (auto ok = check_sizes(categories, config, true); !ok) return unexpected(ok.error());
    BuildProgress progress(stop);

    // The index starts empty; the projected items are filed into it below with insert_all.
    Index index(projection,
                SpatialIndexBuilder{}.uniform_shells(kShellCount, kShellMaxRadius).build<EmbeddingItem>());

    // One batch pass projects the corpus; the index, the positions and the layer's
    // certainties all take their values from it (project(x) is
    // project_rich(x).position for every family).
    std::vector<ProjectedPoint> projected(n);
    projection.project_rich_batch(embeddings, projected);
    if (progress.finished("positions", n)) return unexpected(PipelineError::interrupted());

    // The items are made on the workers (each from its own row) and filed in corpus
    // order in one pass, as inserting them one by one would.
    std::vector<std::string> ids(n);
    std::vector<EmbeddingItem> items(n);
    // The 1.0 default is overwritten for every row by the loop below.
    std::vector<double> certainties(n, 1.0);
    std::vector<SphericalPoint> spherical(n);
    std::vector<CartesianPoint> positions(n);
    // Each task writes only slot i of the five vectors, so the workers share nothing they write.
    parallel::for_each_index(n, kParallelItems, [&](std::size_t i) {
        ids[i] = item_id(i);
        // Every family reports the row's Euclidean norm as the rich projection's
        // intensity: the item's magnitude, without a second pass over the row.
        items[i] = EmbeddingItem{ids[i], projected[i], projected[i].position, projected[i].intensity};
        certainties[i] = projected[i].certainty;
        spherical[i] = projected[i].position;
        positions[i] = spherical_to_cartesian(spherical[i]);
    });
    // Filing the whole vector in corpus order gives the same index as inserting the items one by
    // one.
    index.insert_all(std::move(items));
    // The corpus rows as the exact cosine search reads them (queries in the
    // embedding space, fidelity); part of the index phase.
    CosineBlock block = CosineBlock::from_rows(n, dim, [&](std::size_t i) { return embeddings[i].span(); });
    if (progress.finished("spatial index", n)) return unexpected(PipelineError::interrupted());

    const double evr = projection.explained_variance_ratio();
    // The layer takes its positions and certainties from the same batch pass as the index, so both
    // see identical values.
    CategoryLayer layer = CategoryLayer::build_with_config(categories, embeddings, spherical, projection, evr,
                                                           config, certainties, stop);
    // The layer build takes the stop check but still returns a layer, so stopping is detected
    // here.
    if (stop.stopped()) return unexpected(PipelineError::interrupted());
    std::vector<ProjectionWarning> warnings = projection_warnings(evr);


    return KorvalenPipeline(std::move(index), std::move(categories), std::move(ids), std::move(positions),
                            std::move(layer), std::move(warnings), config, evr, std::move(block));
}

// Rebuilds everything derived from the saved parts: the direction tables, the embedding geometry
// from the configuration and the spatial index from the items. Ids come from each item's position
// and overwrite its saved id, so `items` must be in corpus order.
KorvalenPipeline KorvalenPipeline::from_saved_parts(ConfiguredProjection projection,
                                                   std::vector<std::string> categories,
                                                   std::vector<EmbeddingItem> items,
                                                   std::vector<CartesianPoint> positions, CategoryLayer layer,
                                                   std::vector<ProjectionWarning> warnings, PipelineConfig config,
                                                   double evr, CosineBlock embeddings) {
    layer.index_directions();  // derived tables are not saved
    // Derived from the configuration, not read from the saved state.
    layer.embedding_geometry = categories_in_embedding_space(config);
    auto spatial = SpatialIndexBuilder{}.uniform_shells(kShellCount, kShellMaxRadius).build<EmbeddingItem>();
    std::vector<std::string> ids;
    ids.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        ids.push_back(item_id(i));
        items[i].id = ids.back();
    }
    spatial.insert_all(std::move(items));
    return KorvalenPipeline(Index(std::move(projection), std::move(spatial)), std::move(categories), std::move(ids),
                            std::move(positions), std::move(layer), std::move(warnings), std::move(config), evr,
                            std::move(embeddings));
}

// min_certainty_ and min_confidence_ keep their declared initializers; only the copy constructor
// takes them from another pipeline.
KorvalenPipeline::KorvalenPipeline(Index index, std::vector<std::string> categories, std::vector<std::string> ids,
                                   std::vector<CartesianPoint> positions, CategoryLayer layer,
                                   std::vector<ProjectionWarning> warnings, PipelineConfig config, double evr,
                                   CosineBlock embeddings)
    : index_(std::move(index)),
      categories_(std::move(categories)),
      ids_(std::move(ids)),
      positions_(std::move(positions)),
      layer_(std::move(layer)),
      warnings_(std::move(warnings)),
      config_(std::move(config)),
      evr_(evr),
      metric_cache_(std::make_unique<MetricCache>()),
      embeddings_(std::make_shared<const CosineBlock>(std::move(embeddings))),
      graph_index_(std::make_unique<GraphIndexCache>()) {}

// A copy starts with an empty metric cache of its own (it is recomputed on demand).
KorvalenPipeline::KorvalenPipeline(const KorvalenPipeline& other)
    : index_(other.index_),
      categories_(other.categories_),
      ids_(other.ids_),
      positions_(other.positions_),
      layer_(other.layer_),
      warnings_(other.warnings_),
      config_(other.config_),
      evr_(other.evr_),
      min_certainty_(other.min_certainty_),
      min_confidence_(other.min_confidence_),
      metric_cache_(std::make_unique<MetricCache>()),
      embeddings_(other.embeddings_),
      graph_index_(std::make_unique<GraphIndexCache>()),
      embedding_graph_(other.embedding_graph_) {
    // A moved-from pipeline has no cache. The lock keeps a build running in `other` from being
    // read half done, and the copy then shares the built graph instead of building its own.
    if (other.graph_index_) {
        std::lock_guard<std::mutex> hold(other.graph_index_->lock);
        graph_index_->index = other.graph_index_->index;
    }
}

KorvalenPipeline& KorvalenPipeline::operator=(const KorvalenPipeline& other) {
    // Builds a full copy first, then move-assigns it, so the caches follow the copy constructor's
    // rules.
    if (this != &other) *this = KorvalenPipeline(other);
    return *this;
}

// ---- accessors --------------------------------------------------------------------

const std::string& KorvalenPipeline::cat_for(std::string_view id) const noexcept {
    // An id that does not parse, or whose index is past the corpus, gives "unknown": with 10 items
    // "s-0003" gives categories_[3] and "s-0010" gives "unknown".
    const auto index = parse_item_id(id);
    if (index && *index < categories_.size()) return categories_[static_cast<std::size_t>(*index)];
    return kUnknownCategory;
}

std::vector<std::string> KorvalenPipeline::unique_categories() const {
    std::vector<std::string> out;
    out.reserve(layer_.summaries.size());
    // Names come from the layer's summaries, so categories the layer dropped are missing, and the
    // order is the summaries' order.
    for (const CategorySummary& s : layer_.summaries) out.push_back(s.name);
    return out;
}

const MetricPoints& KorvalenPipeline::metric_points() const {
    KORVALEN_ASSERT(metric_cache_ != nullptr, "metric points of a moved-from pipeline");
    MetricCache& cache = *metric_cache_;
    // call_once fills the cache once even when several threads ask at the same time; later calls
    // return the stored points.
    std::call_once(cache.once, [&] {
        MetricPoints points;
        points.positions.reserve(ids_.size());
        for (const std::string& id : ids_) {
            const EmbeddingItem* item = index_.find(id);
            // An id the index cannot find gets the point {0, 0, 0}, which keeps positions aligned
            // with ids_.
            points.positions.push_back(item != nullptr ? item->position : SphericalPoint{0.0, 0.0, 0.0});
        }
        points.category_indices.reserve(categories_.size());
        for (const std::string& c : categories_) points.category_indices.push_back(layer_.category_index(c));
        cache.points = std::move(points);
    });
    return cache.points;
}

// ---- result conversion ------------------------------------------------------------

pipeline::NearestResult KorvalenPipeline::to_result(std::string id, const EmbeddingItem* item,
                                                    double distance) const {
    pipeline::NearestResult r;
    if (item != nullptr) {
        // A null item leaves certainty and intensity at NearestResult's defaults; an item without
        // a rich projection counts as fully certain and reports its magnitude as intensity.
        r.certainty = item->projected ? item->projected->certainty : 1.0;
        r.intensity = item->projected ? item->projected->intensity : item->magnitude;
    }
    // Confidence is computed for every result, from the pipeline's evr and this result's
    // certainty.
    r.confidence = confidence_for(evr_, r.certainty);
    r.category = cat_for(id);
    r.id = std::move(id);
    r.distance = distance;
    return r;
}

bool KorvalenPipeline::passes_filter(const pipeline::NearestResult& r) const noexcept {
    // With both thresholds 0 this drops exactly the NaN (and negative) values.
    return r.certainty >= min_certainty_ && r.confidence && r.confidence->score >= min_confidence_;
}

std::optional<pipeline::NearestResult> KorvalenPipeline::make_result(std::string id, const EmbeddingItem* item,
                                                                     double distance) const {
    pipeline::NearestResult r = to_result(std::move(id), item, distance);
    if (!passes_filter(r)) return std::nullopt;
    return r;
}

pipeline::NearestResult KorvalenPipeline::drill_result_to_nearest(const DrillDownHit& hit) const {
    // Drill-down hits always name corpus items; an index beyond them would name no
    // stored item and gets the "unknown" category and neutral scores.
    std::string id = hit.item_index < ids_.size() ? ids_[hit.item_index] : item_id(hit.item_index);
    const EmbeddingItem* item = index_.find(id);
    return to_result(std::move(id), item, hit.distance);
}

// ---- nearest-type queries ----------------------------------------------------------

std::vector<pipeline::NearestResult> KorvalenPipeline::nearest_filtered(std::span<const double> query_embedding,
                                                                        std::size_t k) const {
    if (queries_in_embedding()) return embedding_nearest(query_embedding, k);
    // Off the embedding space the query is projected and searched on the sphere.
    return nearest_filtered(projection().project(query_embedding), k);
}

std::vector<pipeline::NearestResult> KorvalenPipeline::embedding_nearest(std::span<const double> query_embedding,
                                                                         std::size_t k) const {
    KORVALEN_ASSERT(has_embeddings(), "embedding-space query on a pipeline without its embeddings");
    std::vector<pipeline::NearestResult> out;
    // k is clamped to the corpus size; the filter can still make the result shorter than that.
    const std::size_t want = std::min(k, ids_.size());
    out.reserve(want);
    const std::vector<CosineHit> found = uses_graph_index() ? graph_nearest(query_embedding, want)
                                                            : exact_knn_one(*embeddings_, query_embedding, want);
    for (const CosineHit& hit : found) {
        const std::string& id = ids_[hit.index];
        // The distance is the angle between the embeddings: a cosine of 0 gives π/2 and a cosine
        // of 1 gives 0.
        if (auto r = make_result(id, index_.find(id), embedding_angle(hit.cosine))) out.push_back(std::move(*r));
    }
    return out;
}

bool KorvalenPipeline::uses_graph_index() const noexcept {
    switch (config_.embedding_index) {
        case EmbeddingIndexKind::Exact: return false;
        case EmbeddingIndexKind::Graph: return true;
        case EmbeddingIndexKind::Auto: break;
    }
    // Auto switches to the graph once the corpus reaches kGraphIndexMinRows rows.
    return ids_.size() >= kGraphIndexMinRows;
}

std::shared_ptr<const GraphIndex> KorvalenPipeline::graph_index(const StopCheck& stop) const {
    KORVALEN_ASSERT(graph_index_ != nullptr, "graph index of a moved-from pipeline");
    GraphIndexCache& cache = *graph_index_;
    // The lock is held for the whole build, so concurrent callers wait for one build and then
    // share its result.
    std::lock_guard<std::mutex> hold(cache.lock);
    if (cache.index) return cache.index;
    // A live graph built for equal rows by any pipeline in this process is taken before building.
    if ((cache.index = built_graph_for(*embeddings_))) return cache.index;
    // The graph keeps its own single-precision copy; the row-major block made for
    // it lives only while it is built.
    const CosineBlock& rows = *embeddings_;
    const std::size_t dim = rows.dim();
    std::vector<float> block(rows.size() * dim);
    std::vector<double> row(dim);
    // Direction rows (a row of extreme scale divided by a power of two, which keeps
    // its direction), so every row survives the conversion to float.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows.copy_direction_row(i, row);
        for (std::size_t d = 0; d < dim; ++d) block[i * dim + d] = static_cast<float>(row[d]);
    }
    auto built = std::make_shared<const GraphIndex>(
        GraphIndex::build(block, dim, GraphMetric::cosine, kEmbeddingGraphConfig, stop));
    // Nothing is cached for a stopped build, so a later call starts again.
    if (stop.stopped()) return nullptr;  // incomplete
    cache.index = std::move(built);
    // Registered so other pipelines with equal rows can reuse this graph.
    remember_built_graph(embeddings_, cache.index);
    if (log::enabled()) {
        log::emit(log::Level::Info, kPipelineLogTarget, "embedding graph index built",
                  {{"rows", static_cast<std::uint64_t>(rows.size())}});
    }
    return cache.index;
}

bool KorvalenPipeline::prepare_graph_index(const StopCheck& stop) const {
    // True when no graph is needed; false only when the build was stopped. After a true return
    // from a pipeline that needs the graph, graph_nearest's graph_index() call finds it in the
    // cache.
    if (!queries_in_embedding() || !has_embeddings() || !uses_graph_index()) return true;
    return graph_index(stop) != nullptr;
}

std::vector<CosineHit> KorvalenPipeline::graph_nearest(std::span<const double> query, std::size_t k) const {
    // k = 0 returns before the graph is touched or built.
    if (k == 0) return {};
    const std::shared_ptr<const GraphIndex> built = graph_index();
    const GraphIndex& graph = *built;
    // The graph's candidates (its whole search list, so the re-scoring can reorder
    // them) are scored again exactly, in double precision, and ranked as the exact
    // search ranks them: higher cosine first, equal cosines by lower row.
    // A query of extreme scale is taken as its direction (as the rows are), so the
    // float query of the graph and the dot products below stay finite and non-zero.
    std::vector<double> scaled;
    if (const int e = direction_exponent(query); e != 0) {
        scaled.resize(query.size());
        for (std::size_t d = 0; d < query.size(); ++d) scaled[d] = std::ldexp(query[d], -e);
        query = scaled;
    }
    // ef is at least k so the search list can hold k candidates: with k 5 and an ef_search of 64,
    // all 64 candidates are re-scored.
    const std::size_t ef = std::max(k, kEmbeddingGraphConfig.ef_search);
    const std::vector<GraphNeighbor> candidates = graph.search(query, ef, ef);
    const CosineBlock& rows = *embeddings_;
    const double query_norm = stable_norm(query.data(), query.size());
    std::vector<double> row(rows.dim());
    std::vector<CosineHit> hits;
    hits.reserve(candidates.size());
    for (const GraphNeighbor& candidate : candidates) {
        rows.copy_direction_row(candidate.first, row);
        double dot = 0.0;
        for (std::size_t d = 0; d < row.size(); ++d) dot += row[d] * query[d];
        const double product = rows.norm(candidate.first) * query_norm;
        // A zero-norm row or query gets cosine 0 instead of a division by zero.
        hits.push_back({candidate.first, product == 0.0 ? 0.0 : dot / product});
    }
    std::sort(hits.begin(), hits.end(), cosine_before);
    // Only after the exact re-scoring is the list cut to k, so candidates ranked low by the graph
    // can still make the result.
    if (hits.size() > k) hits.resize(k);
    return hits;
}

std::vector<std::size_t> KorvalenPipeline::embedding_neighbourhood(std::span<const double> query_embedding,
                                                                   std::size_t k) const {
    KORVALEN_ASSERT(has_embeddings(), "embedding-space query on a pipeline without its embeddings");
    std::vector<std::size_t> out;
    // This always uses the exact scan, whatever embedding_index says, applies no result filter and
    // returns row indices.
    for (const CosineHit& hit : exact_knn_one(*embeddings_, query_embedding, std::min(k, ids_.size())))
        out.push_back(hit.index);
    return out;
}

std::optional<PathResult> KorvalenPipeline::embedding_concept_path(std::size_t source, std::size_t target,
                                                                   std::size_t graph_k, const StopCheck& stop) const {
    KORVALEN_ASSERT(has_embeddings(), "embedding-space query on a pipeline without its embeddings");
    const std::size_t n = ids_.size();
    std::shared_ptr<const KnnAdjacency> adjacency = embedding_graph_.with_lock([&](std::optional<KnnCache>& c) {
        // The cached adjacency is reused only for the same graph_k and a graph over exactly n
        // items.
        if (c && c->graph_k == graph_k && c->adjacency && c->adjacency->size() == n) return c->adjacency;
        return std::shared_ptr<const KnnAdjacency>();
    });
    if (!adjacency) {
        // As the sphere's graph: each item links to its graph_k nearest others, every
        // unordered pair once, weighted by the angle between the embeddings.
        auto neighbours = exact_knn_graph(*embeddings_, std::min(graph_k, n - 1), stop);
        if (!neighbours) return std::nullopt;  // stopped: nothing is cached
        adjacency = std::make_shared<const KnnAdjacency>(adjacency_from_neighbours(*neighbours));
        // The new adjacency replaces any cached one, whatever its graph_k.
        embedding_graph_.with_lock([&](std::optional<KnnCache>& c) { c = KnnCache{graph_k, adjacency}; });
    }
    const auto nodes = shortest_graph_path(*adjacency, source, target);
    // No path between the two items gives nullopt.
    if (!nodes) return std::nullopt;
    PathResult result;
    result.steps.reserve(nodes->size());
    for (const GraphPathNode& node : *nodes) {
        const std::string& id = ids_[node.node];
        // Embedding-space steps carry no bridge strength.
        result.steps.push_back({id, cat_for(id), node.cumulative_distance, node.hop_distance, std::nullopt});
    }
    result.total_distance = nodes->back().cumulative_distance;
    return result;
}

std::vector<pipeline::NearestResult> KorvalenPipeline::nearest_filtered(const SphericalPoint& q,
                                                                        std::size_t k) const {
    // The spatial search returns up to k hits; filtering can leave fewer.
    const auto hits = index_.spatial_index().nearest(q, k);
    std::vector<pipeline::NearestResult> out;
    out.reserve(hits.size());
    for (const auto& hit : hits) {
        if (auto r = make_result(hit.item.id, &hit.item, hit.distance)) out.push_back(std::move(*r));
    }
    return out;
}

std::vector<pipeline::NearestResult> KorvalenPipeline::default_nearest(std::span<const double> query_embedding,
                                                                       std::size_t k) const {
    if (queries_in_embedding()) return embedding_nearest(query_embedding, k);
    const double alpha = config_.routing.group_routing_alpha;
    const auto& groups = layer_.domain_groups;
    // The query is projected once, for the routing and for the index (a projection
    // can cost a pass over the training set).
    std::optional<SphericalPoint> projected;
    // Group routing needs a projection keeping under 90% of the variance, a positive alpha and at
    // least one domain group; the loop keeps the nearest centroid distance d1 and the second
    // nearest d2.
    if (evr_ < kGroupRoutingMaxEvr && alpha > 0.0 && !groups.empty()) {
        const SphericalPoint q = projected.emplace(projection().project(query_embedding));
        std::size_t best = 0;
        double d1 = angular_distance(q, groups[0].centroid);
        double d2 = std::numeric_limits<double>::infinity();
        for (std::size_t g = 1; g < groups.size(); ++g) {
            const double d = angular_distance(q, groups[g].centroid);
            if (d < d1) {
                d2 = d1;
                d1 = d;
                best = g;
            } else if (d < d2) {
                d2 = d;
            }
        }
        const bool has_sphere = layer_.group_inner_spheres.count(best) != 0;
        // With a single group d2 stays infinite and routing needs only an inner sphere. Otherwise
        // the query is routed when d1/d2 is below alpha: with alpha 0.7, d1 0.2 and d2 0.4 give
        // 0.5 and route, while d1 0.3 and d2 0.35 give about 0.86 and fall through.
        if (has_sphere && (std::isinf(d2) || alpha > d1 / d2)) {
            std::vector<pipeline::NearestResult> out;
            for (const DrillDownHit& hit : drill_down_group(layer_, best, query_embedding, k)) {
                pipeline::NearestResult r = drill_result_to_nearest(hit);
                if (passes_filter(r)) out.push_back(std::move(r));
            }
            // When the filter leaves nothing, the query falls through to the global index.
            if (!out.empty()) {
                if (out.size() > k) out.resize(k);
                return out;
            }
        }
    }
    // The projection made for the routing is reused instead of projecting again.
    if (projected) return nearest_filtered(*projected, k);
    return nearest_filtered(query_embedding, k);
}

std::vector<pipeline::NearestResult> KorvalenPipeline::hierarchical_nearest(
    std::span<const double> query_embedding, std::size_t k) const {
    const auto& groups = layer_.domain_groups;
    // In the embedding space the exact search needs no routing.
    if (queries_in_embedding() || config_.routing.low_evr_threshold <= evr_ || groups.empty())
        return nearest_filtered(query_embedding, k);

    const SphericalPoint q = projection().project(query_embedding);
    std::size_t best = 0;
    double best_d = angular_distance(q, groups[0].centroid);
    for (std::size_t g = 1; g < groups.size(); ++g) {
        const double d = angular_distance(q, groups[g].centroid);
        if (d < best_d) {
            best_d = d;
            best = g;
        }
    }

    std::vector<pipeline::NearestResult> out;
    for (const std::string& name : groups[best].category_names) {
        // Each category of the nearest group is searched for k hits, so the merged list can hold
        // up to k times the category count before it is cut.
        for (const DrillDownHit& hit : drill_down_with_projection(layer_, name, query_embedding, projection(), k)) {
            out.push_back(drill_result_to_nearest(hit));  // no result filter on this path
        }
    }
    // stable_sort keeps equal distances in category order, and NaN distances go last.
    std::stable_sort(out.begin(), out.end(), [](const pipeline::NearestResult& a, const pipeline::NearestResult& b) {
        return distance_less(a.distance, b.distance);
    });
    if (out.size() > k) out.resize(k);
    // An empty merge falls back to the plain search, which projects the query again.
    if (out.empty()) return nearest_filtered(query_embedding, k);
    return out;
}

// ---- queries by kind -------------------------------------------------------------

namespace {

// Up to three (category, count) pairs of a glob's members, most frequent first;
// equal counts keep first-occurrence order among the members (ascending item).
std::vector<std::pair<std::string, std::size_t>> top_categories(const KorvalenPipeline& p,
                                                                const std::vector<std::string>& member_ids) {
    std::vector<std::pair<std::string, std::size_t>> counts;
    for (const std::string& id : member_ids) {
        const std::string& c = p.cat_for(id);
        // A linear search over the pairs collected so far, which also keeps them in
        // first-occurrence order for the stable sort.
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& e) { return e.first == c; });
        if (it == counts.end()) {
            counts.emplace_back(c, 1);
        } else {
            ++it->second;
        }
    }
    std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (counts.size() > 3) counts.resize(3);
    return counts;
}

}  // namespace

Result<std::vector<pipeline::NearestResult>, PipelineError> KorvalenPipeline::hierarchical_nearest(
    std::span<const double> query_embedding, std::size_t k, const StopCheck& stop) const {
    // The stop check is used only for building the graph index; the query itself does not look at
    // it.
    if (!prepare_graph_index(stop)) return unexpected(PipelineError::interrupted());
    return hierarchical_nearest(query_embedding, k);
}

Result<std::vector<pipeline::NearestResult>, PipelineError> KorvalenPipeline::nearest(
    std::span<const double> query, std::size_t k, const StopCheck& stop) const {
    if (!prepare_graph_index(stop)) return unexpected(PipelineError::interrupted());
    return default_nearest(query, k);
}

Result<std::vector<pipeline::NearestResult>, PipelineError> KorvalenPipeline::similar_above(
    std::span<const double> query, double min_cosine) const {
    std::vector<pipeline::NearestResult> hits;
    if (queries_in_embedding()) {
        // Every row at or above min_cosine is returned, with no limit on the count; the exact scan
        // is used even when the graph index is configured.
        for (const CosineHit& hit : rows_within_cosine(*embeddings_, query, min_cosine)) {
            const std::string& id = ids_[hit.index];
            if (auto h = make_result(id, index_.find(id), embedding_angle(hit.cosine))) hits.push_back(std::move(*h));
        }
        return hits;
    }
    // The same scan as the index's search_similar, over one projection of the query
    // that also serves the distances.
    const SphericalPoint pq = projection().project(query);
    const auto found = scan_within_cosine(index_.spatial_index(), pq, min_cosine);
    hits.reserve(found.items.size());
    for (const EmbeddingItem& item : found.items) {
        // Distances here are angles between points on the sphere, not between embeddings.
        if (auto h = make_result(item.id, &item, angular_distance(pq, item.position))) hits.push_back(std::move(*h));
    }
    return hits;
}

Result<std::optional<PathResult>, PipelineError> KorvalenPipeline::concept_path(const std::string& source_id,
                                                                                const std::string& target_id,
                                                                                std::size_t graph_k,
                                                                                const StopCheck& stop) const {
    // Both ids must be known to the index, or the call fails with unknown_id naming the first
    // unknown one, in either space.
    if (index_.find(source_id) == nullptr) return unexpected(PipelineError::unknown_id(source_id));
    if (index_.find(target_id) == nullptr) return unexpected(PipelineError::unknown_id(target_id));
    if (queries_in_embedding()) {
        // Ids the index knows are corpus ids "s-<index>".
        const auto source = parse_item_id(source_id), target = parse_item_id(target_id);
        // A known id that does not name a corpus row, or a corpus of fewer than two items, gives
        // an empty path rather than an error.
        if (ids_.size() < 2 || !source || !target || *source >= ids_.size() || *target >= ids_.size())
            return std::optional<PathResult>();
        auto path = embedding_concept_path(static_cast<std::size_t>(*source), static_cast<std::size_t>(*target),
                                           graph_k, stop);
        // A stopped search also returns nullopt, so the stop check is what tells an interruption
        // from a missing path.
        if (stop.stopped()) return unexpected(PipelineError::interrupted());
        return path;
    }
    const auto path = index_.concept_path(source_id, target_id, graph_k);
    if (!path) return std::optional<PathResult>();
    PathResult result;
    result.total_distance = path->total_distance;
    result.steps.reserve(path->steps.size());
    for (const PathStep& s : path->steps)
        result.steps.push_back({s.id, cat_for(s.id), s.cumulative_distance, s.hop_distance, s.bridge_strength});
    return std::optional<PathResult>(std::move(result));
}

Result<std::vector<GlobSummary>, PipelineError> KorvalenPipeline::detect_globs(std::optional<std::size_t> k,
                                                                               std::size_t max_k,
                                                                               const StopCheck& stop) const {
    // Globs are found over the items' Cartesian positions, in id order.
    const GlobResult detected = GlobResult::detect(positions_, ids_, k, max_k, stop);
    if (stop.stopped()) return unexpected(PipelineError::interrupted());
    std::vector<GlobSummary> globs;
    globs.reserve(detected.globs.size());
    for (const ConceptGlob& g : detected.globs)
        globs.push_back({g.id, g.centroid, g.member_ids.size(), g.radius, top_categories(*this, g.member_ids)});
    return globs;
}

Result<SlicingManifold, PipelineError> KorvalenPipeline::local_manifold(std::span<const double> query,
                                                                        std::size_t neighborhood_k) const {
    if (queries_in_embedding()) {
        // The neighbourhood by cosine between embeddings; the plane through those
        // items' positions on the sphere.
        const std::size_t want = std::max<std::size_t>(neighborhood_k, 3);
        std::vector<CartesianPoint> near;
        for (const std::size_t i : embedding_neighbourhood(query, want)) near.push_back(positions_[i]);
        return SlicingManifold::fit(near);
    }
    const CartesianPoint point = spherical_to_cartesian(projection().project(query));
    // On the sphere, neighborhood_k is passed on as given, with no minimum.
    return SlicingManifold::fit_local(point, positions_, neighborhood_k);
}

Result<std::optional<CategoryPath>, PipelineError> KorvalenPipeline::category_concept_path(
    std::string_view source_category, std::string_view target_category) const {
    // Both names are checked before any path is searched, and the error names the first unknown
    // one.
    if (!layer_.category_index(source_category))
        return unexpected(PipelineError::unknown_category(std::string(source_category)));
    if (!layer_.category_index(target_category))
        return unexpected(PipelineError::unknown_category(std::string(target_category)));
    std::optional<CategoryPath> path = category_path(layer_, source_category, target_category);
    // The path records whether bridges were classified.
    if (path) path->bridges_classified = bridges_classified();
    return path;
}

Result<std::vector<CategorySummary>, PipelineError> KorvalenPipeline::category_neighbors(std::string_view category,
                                                                                         std::size_t k) const {
    if (!layer_.category_index(category)) return unexpected(PipelineError::unknown_category(std::string(category)));
    return korvalen::category_neighbors(layer_, category, k);
}

Result<std::vector<DrillDownHit>, PipelineError> KorvalenPipeline::drill_down(std::string_view category,
                                                                              std::span<const double> query,
                                                                              std::size_t k) const {
    if (!layer_.category_index(category)) return unexpected(PipelineError::unknown_category(std::string(category)));
    // The drill-down uses the pipeline's global projection for the query.
    return drill_down_with_projection(layer_, category, query, projection(), k);
}

Result<CategoryStats, PipelineError> KorvalenPipeline::category_stats() const {
    // Never fails: the layer's summaries are returned with its inner-sphere statistics.
    return CategoryStats{layer_.summaries, inner_sphere_stats(layer_)};
}

}  // namespace korvalen
