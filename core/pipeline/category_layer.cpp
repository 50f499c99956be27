#include "pipeline/category_layer.h"

#include <algorithm>
#include <limits>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "geometry/constants.h"
#include "geometry/distance.h"
#include "geometry/total_order.h"
#include "pipeline/build_progress.h"
#include "support/contract.h"
#include "support/kernels.h"
#include "support/parallel.h"

namespace korvalen {

namespace {

constexpr double kVoronoiNeighborFactor = 0.8;
constexpr double kMinVoronoiArea = 1e-15;
// Items per task of the item × centroid product.
constexpr std::size_t kCosineBlock = 256;
// Register tile of the product: 4 items × 4 centroids, 16 running sums that stay in
// registers while the loop walks the dimensions.
constexpr std::size_t kTileRows = 4;
constexpr std::size_t kTileCols = 4;

constexpr std::size_t kNoPair = static_cast<std::size_t>(-1);

constexpr const char* kDimensionContract = "centroid and member share fixed embedding dimensionality";

// Cosines of item embeddings to every centroid embedding, a block of items at a
// time. Each dot product and squared norm is summed in index order (the tiles only
// interleave independent sums), so every value equals cosine_similarity(item,
// centroid) bit for bit, whatever the blocking or the number of threads.
class CentroidCosines {
public:
    CentroidCosines(const std::vector<CategorySummary>& summaries, std::size_t dim)
        : k_(summaries.size()), kp_((k_ + kTileCols - 1) / kTileCols * kTileCols), dim_(dim),
          ct_(dim * kp_, 0.0), centroid_norm_(k_) {
        // Centroids in panels of 4 (kp = k rounded up to the tile; the padding columns
        // are zero and never read back): panel p is dim × 4, centroid 4p + j in lane j,
        // so the tile walks memory sequentially. And the centroid norms.
        for (std::size_t c = 0; c < k_; ++c) {
            const std::vector<double>& v = summaries[c].centroid_embedding;
            double sq = 0.0;
            for (std::size_t d = 0; d < dim; ++d) {
                ct_[(c / kTileCols) * dim * kTileCols + d * kTileCols + c % kTileCols] = v[d];
                sq += v[d] * v[d];
            }
            centroid_norm_[c] = std::sqrt(sq);
        }
    }

    // out[r·k + c] for the items rows[begin, end) (out holds (end − begin) · k values);
    // `dots` is scratch.
    void block(std::span<const Embedding> embeddings, std::span<const std::size_t> rows, std::size_t begin,
               std::size_t end, double* out, std::vector<double>& dots) const {
        if (k_ == 0) return;
        if (dim_ == 0) {
            std::fill(out, out + (end - begin) * k_, 0.0);
            return;
        }
        dots.resize(kTileRows * kp_);
        for (std::size_t r0 = begin; r0 < end; r0 += kTileRows) {
            const std::size_t tile = std::min(kTileRows, end - r0);
            // A partial tile repeats its last row; the repeats are not written out.
            const double* x[kTileRows];
            for (std::size_t t = 0; t < kTileRows; ++t)
                x[t] = embeddings[rows[r0 + std::min(t, tile - 1)]].values.data();
            for (std::size_t c0 = 0; c0 < kp_; c0 += kTileCols)
                tile_dots_4x4(x, ct_.data() + c0 * dim_, kp_, dim_, dots.data() + c0);
            for (std::size_t t = 0; t < tile; ++t) {
                const double* v = x[t];
                double sq = 0.0;
                for (std::size_t d = 0; d < dim_; ++d) sq += v[d] * v[d];
                const double item_norm = std::sqrt(sq);
                double* row = out + (r0 - begin + t) * k_;
                // A cosine is a ratio, defined for any two non-zero vectors however
                // short: only a zero norm gives 0, and when the product of two small
                // norms would underflow the division goes one norm at a time.
                for (std::size_t c = 0; c < k_; ++c) {
                    const double norms = centroid_norm_[c] * item_norm;
                    const double dot = dots[t * kp_ + c];
                    if (item_norm == 0.0 || centroid_norm_[c] == 0.0) row[c] = 0.0;
                    else if (norms >= std::numeric_limits<double>::min()) row[c] = std::clamp(dot / norms, -1.0, 1.0);
                    else row[c] = std::clamp(dot / item_norm / centroid_norm_[c], -1.0, 1.0);
                }
            }
        }
    }

    // Items per block so that a block's cosines take about kBlockValues values (a
    // multiple of the tile, between one tile and kCosineBlock items).
    std::size_t block_rows() const noexcept {
        constexpr std::size_t kBlockValues = std::size_t{1} << 16;
        const std::size_t rows = kBlockValues / std::max<std::size_t>(k_, 1);
        return std::clamp(rows / kTileRows * kTileRows, kTileRows, kCosineBlock);
    }

private:
    std::size_t k_, kp_, dim_;
    std::vector<double> ct_;
    std::vector<double> centroid_norm_;
};

// The angle (radians) between two centroid embeddings; π/2 when either is zero.
double centroid_angle(const std::vector<double>& a, const std::vector<double>& b) noexcept {
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (std::size_t d = 0; d < a.size() && d < b.size(); ++d) {
        ab += a[d] * b[d];
        aa += a[d] * a[d];
        bb += b[d] * b[d];
    }
    const double norms = std::sqrt(aa) * std::sqrt(bb);
    return std::acos(norms < kEpsilon ? 0.0 : std::clamp(ab / norms, -1.0, 1.0));
}

bool weight_less(const CategoryEdge& a, const CategoryEdge& b) noexcept {
    return total_order_less(a.weight, b.weight);
}

bool strength_greater(const BridgeItem& a, const BridgeItem& b) noexcept {
    return total_order_less(b.bridge_strength, a.bridge_strength);
}

}  // namespace

bool CategorySummary::operator==(const CategorySummary& o) const {
    return name == o.name && member_indices == o.member_indices && centroid_embedding == o.centroid_embedding &&
           centroid.r == o.centroid.r && centroid.theta == o.centroid.theta && centroid.phi == o.centroid.phi &&
           angular_spread == o.angular_spread && cohesion == o.cohesion && member_count == o.member_count &&
           cap_area == o.cap_area && exclusivity == o.exclusivity && voronoi_area == o.voronoi_area &&
           density == o.density && bridge_quality == o.bridge_quality;
}

std::optional<std::size_t> CategoryLayer::category_index(std::string_view name) const {
    const auto it = name_index.find(name);
    if (it == name_index.end()) return std::nullopt;
    return it->second;
}

namespace {

// Step 1. Groups items by category in order of first appearance and keeps the
// categories with at least `min_size` members.
void group_categories(std::span<const std::string> categories, std::size_t min_size, CategoryLayer& layer) {
    std::unordered_map<std::string_view, std::size_t> number;
    std::vector<std::string_view> names;
    std::vector<std::vector<std::size_t>> members;
    for (std::size_t i = 0; i < categories.size(); ++i) {
        const auto [it, inserted] = number.try_emplace(categories[i], names.size());
        if (inserted) {
            names.push_back(categories[i]);
            members.emplace_back();
        }
        members[it->second].push_back(i);
    }
    for (std::size_t c = 0; c < names.size(); ++c) {
        if (members[c].size() < min_size) continue;
        CategorySummary s;
        s.name = std::string(names[c]);
        s.member_count = members[c].size();
        s.member_indices = std::move(members[c]);
        layer.name_index.emplace(s.name, layer.summaries.size());
        layer.summaries.push_back(std::move(s));
    }
}

// Step 2. Centroid embedding, projected centroid, spread and cohesion of one
// category: rows[j] is where member j's embedding and position stand in the spans.
void summarise_category(std::span<const Embedding> embeddings, std::span<const std::size_t> rows,
                        std::span<const SphericalPoint> item_positions, const Projection& projection,
                        std::size_t dim, CategorySummary& s) {
    std::vector<double> mean(dim, 0.0);
    for (const std::size_t m : rows) {
        const std::vector<double>& v = embeddings[m].values;
        KORVALEN_ASSERT(v.size() == dim, kDimensionContract);
        for (std::size_t d = 0; d < dim; ++d) mean[d] += v[d];
    }
    const double count = static_cast<double>(s.member_count);
    for (double& x : mean) x /= count;
    s.centroid = projection.project(mean);
    s.centroid_embedding = std::move(mean);
    if (s.member_count >= 2) {
        double spread = 0.0;
        for (const std::size_t m : rows) spread += angular_distance(item_positions[m], s.centroid);
        s.angular_spread = spread / count;
    }
    s.cohesion = 1.0 / (s.angular_spread + 1.0);
}

void summarise_categories(std::span<const Embedding> embeddings, std::span<const SphericalPoint> item_positions,
                          const Projection& projection, std::size_t dim, std::vector<CategorySummary>& summaries) {
    parallel::for_each_index(summaries.size(), 2, [&](std::size_t c) {
        summarise_category(embeddings, summaries[c].member_indices, item_positions, projection, dim, summaries[c]);
    });
}

// Step 3. Spatial quality of the caps (centroid, spread), copied into the summaries.
void assess_caps(const PipelineConfig& config, double global_evr, CategoryLayer& layer, const StopCheck& stop) {
    std::vector<CategorySummary>& summaries = layer.summaries;
    const std::size_t k = summaries.size();
    std::vector<SphericalPoint> centroids(k);
    std::vector<double> spreads(k);
    for (std::size_t c = 0; c < k; ++c) {
        centroids[c] = summaries[c].centroid;
        spreads[c] = summaries[c].angular_spread;
    }
    layer.spatial_quality = SpatialQuality::compute_with_config(centroids, spreads, config, global_evr, stop);
    if (stop.stopped()) return;
    const SpatialQuality& quality = layer.spatial_quality;
    for (std::size_t c = 0; c < k; ++c) {
        CategorySummary& s = summaries[c];
        s.cap_area = quality.cap_areas[c];
        s.exclusivity = quality.exclusivity[c];
        s.voronoi_area = c < quality.voronoi_cells.size() ? quality.voronoi_cells[c].area : 0.0;
        s.density = s.voronoi_area > kMinVoronoiArea ? static_cast<double>(s.member_count) / s.voronoi_area : 0.0;
    }
}

// Step 4. Bridge items of every ordered category pair: one cosine per (row,
// category), from one blocked product. Row r is corpus item items[r] of kept
// category sources[r] (kNoCategory: none); each pair's list gets its items in row
// order.
//
// With the embedding geometry a bridge's strength is the smaller of its two cosines
// (an item close to both centroids in the original space), with no territorial
// factor from the sphere, and the candidates pass threshold_base alone (the sphere's
// variance does not raise it).
void bridges_of_rows(std::span<const Embedding> embeddings, std::span<const std::size_t> rows,
                     std::span<const std::size_t> items, std::span<const std::size_t> sources,
                     const PipelineConfig& config, const CategoryLayer& layer, CategoryLayer::BridgeLists& out) {
    const std::vector<CategorySummary>& summaries = layer.summaries;
    const SpatialQuality& quality = layer.spatial_quality;
    const std::size_t k = summaries.size();
    const std::size_t dim = summaries.empty() ? 0 : summaries[0].centroid_embedding.size();
    if (k == 0) return;
    const CentroidCosines centroids(summaries, dim);
    const double threshold = layer.embedding_geometry ? config.bridges.threshold_base : quality.bridge_threshold;

    // The rows go in blocks, each with its own cosine table (block × k, never n × k)
    // and its own bridge list in row order; the lists are appended in block order,
    // so every pair's list holds its items in row order.
    const std::size_t block_rows = centroids.block_rows();
    const std::size_t blocks = (rows.size() + block_rows - 1) / block_rows;
    std::vector<std::vector<BridgeItem>> found(blocks);
    parallel::for_each_index(blocks, 2, [&](std::size_t blk) {
        const std::size_t begin = blk * block_rows, end = std::min(rows.size(), begin + block_rows);
        thread_local std::vector<double> cosines, dots;
        cosines.resize((end - begin) * k);
        centroids.block(embeddings, rows, begin, end, cosines.data(), dots);
        std::vector<BridgeItem>& list = found[blk];
        for (std::size_t r = begin; r < end; ++r) {
            const std::size_t s = sources[r];
            if (s >= k) continue;
            const double* cos_row = cosines.data() + (r - begin) * k;
            const double a = cos_row[s];
            if (a <= 0.0) continue;
            for (std::size_t t = 0; t < k; ++t) {
                if (t == s) continue;
                const double b = cos_row[t];
                if (!(b > threshold * a && b > 0.0)) continue;
                const double harmonic = a + b <= kEpsilon ? 0.0 : 2.0 * a * b / (a + b);
                BridgeItem item;
                item.item_index = items[r];
                item.source_category = s;
                item.target_category = t;
                item.affinity_to_source = a;
                item.affinity_to_target = b;
                item.bridge_strength =
                    layer.embedding_geometry ? std::min(a, b) : harmonic * quality.territorial_factor(s, t);
                list.push_back(item);
            }
        }
    });
    // Consecutive items of one pair share its list: look it up once per run.
    std::vector<BridgeItem>* current = nullptr;
    std::pair<std::size_t, std::size_t> current_pair{kNoPair, kNoPair};
    for (std::vector<BridgeItem>& list : found) {
        for (const BridgeItem& item : list) {
            const std::pair<std::size_t, std::size_t> pair{item.source_category, item.target_category};
            if (pair != current_pair) {
                current = &out[pair];
                current_pair = pair;
            }
            current->push_back(item);
        }
        std::vector<BridgeItem>().swap(list);
    }
}

void find_bridges(std::span<const Embedding> embeddings, const PipelineConfig& config, CategoryLayer& layer) {
    const std::vector<CategorySummary>& summaries = layer.summaries;
    std::vector<std::size_t> rows;  // members, category by category
    std::vector<std::size_t> sources;
    for (std::size_t c = 0; c < summaries.size(); ++c) {
        rows.insert(rows.end(), summaries[c].member_indices.begin(), summaries[c].member_indices.end());
        sources.resize(rows.size(), c);
    }
    CategoryLayer::BridgeLists bridges;
    bridges_of_rows(embeddings, rows, rows, sources, config, layer, bridges);
    layer.graph.bridges = std::move(bridges);
}

// Step 5. Classification against the median strength (the upper one for an even
// count), only when the projection keeps enough variance to trust it.
// With the embedding geometry the sphere's variance and territories do not enter:
// every bridge is Genuine or Weak against the median.
void classify_bridges(const PipelineConfig& config, double global_evr, CategoryLayer& layer) {
    const bool embedding = layer.embedding_geometry;
    if (!embedding && !(global_evr >= config.bridges.min_evr_for_classification)) return;
    const SpatialQuality& quality = layer.spatial_quality;
    CategoryGraph& graph = layer.graph;
    std::vector<double> strengths;
    for (const auto& [pair, list] : graph.bridges)
        for (const BridgeItem& b : list) strengths.push_back(b.bridge_strength);
    if (strengths.empty()) return;
    const auto mid = strengths.begin() + static_cast<std::ptrdiff_t>(strengths.size() / 2);
    std::nth_element(strengths.begin(), mid, strengths.end(), total_order_less);
    const double median = *mid;
    for (auto& [pair, list] : graph.bridges) {
        const double factor = quality.territorial_factor(pair.first, pair.second);
        for (BridgeItem& b : list) {
            if (!embedding && config.bridges.overlap_artifact_territorial > factor)
                b.classification = BridgeClassification::OverlapArtifact;
            else if (b.bridge_strength >= median)
                b.classification = BridgeClassification::Genuine;
            else
                b.classification = BridgeClassification::Weak;
        }
    }
}

// Steps 6-7. Strongest bridges first; then the complete edge lists, cheapest first.
// With the embedding geometry an edge's length is the angle between the two
// centroid embeddings and its weight the square of that angle: the lists order
// exactly as the centroid cosines do, and a path prefers a chain of close
// categories to one long hop.
void build_edges(CategoryLayer& layer, const StopCheck& stop) {
    const std::vector<CategorySummary>& summaries = layer.summaries;
    const SpatialQuality& quality = layer.spatial_quality;
    CategoryGraph& graph = layer.graph;
    const std::size_t k = summaries.size();
    for (auto& [pair, list] : graph.bridges) std::stable_sort(list.begin(), list.end(), strength_greater);
    graph.adjacency.assign(k, {});
    // Rows are independent (each reads the finished bridge lists and writes its own
    // edge list), so any thread count gives the same rows; they go in batches with a
    // stop check between them.
    constexpr std::size_t kRowsPerBatch = 128;
    for (std::size_t begin = 0; begin < k && !stop(); begin += kRowsPerBatch) {
        parallel::for_each_index(std::min(kRowsPerBatch, k - begin), 64, [&](std::size_t row) {
            const std::size_t s = begin + row;
            std::vector<CategoryEdge>& edges = graph.adjacency[s];
            edges.reserve(k > 0 ? k - 1 : 0);
            for (std::size_t t = 0; t < k; ++t) {
                if (t == s) continue;
                CategoryEdge e;
                e.target = t;
                if (layer.embedding_geometry) {
                    e.distance = centroid_angle(summaries[s].centroid_embedding, summaries[t].centroid_embedding);
                    e.weight = e.distance * e.distance;
                } else {
                    e.distance = angular_distance(summaries[s].centroid, summaries[t].centroid);
                }
                const std::span<const BridgeItem> list = graph.bridges_between(s, t);
                e.bridge_count = list.size();
                if (!list.empty()) {
                    e.max_bridge_strength = list.front().bridge_strength;
                    double sum = 0.0;
                    for (const BridgeItem& b : list) sum += b.bridge_strength;
                    e.mean_bridge_strength = sum / static_cast<double>(list.size());
                }
                if (!layer.embedding_geometry) {
                    const double f = quality.is_voronoi_neighbor(s, t) ? kVoronoiNeighborFactor : 1.0;
                    e.weight = f * e.distance / (1.0 + static_cast<double>(e.bridge_count) * e.mean_bridge_strength);
                }
                edges.push_back(e);
            }
            std::stable_sort(edges.begin(), edges.end(), weight_less);
        });
    }
}

// Steps 8-9. Bridge quality per category and the bridge-quality matrix.
void assess_bridge_quality(CategoryLayer& layer) {
    const SpatialQuality& quality = layer.spatial_quality;
    const CategoryGraph& graph = layer.graph;
    for (std::size_t s = 0; s < layer.summaries.size(); ++s) {
        const std::vector<CategoryEdge>& edges = graph.adjacency[s];
        if (edges.empty()) continue;
        double sum = 0.0;
        for (const CategoryEdge& e : edges) sum += quality.territorial_factor(s, e.target) * e.mean_bridge_strength;
        layer.summaries[s].bridge_quality = sum / static_cast<double>(edges.size());
    }
    layer.spatial_quality.set_bridge_quality_matrix(graph);
}

// Global certainties of the members an inner sphere is tried on: given by the
// caller, or projected once per item on first use.
class MemberCertainties {
public:
    MemberCertainties(std::span<const Embedding> embeddings, const Projection& projection,
                      std::span<const double> given)
        : embeddings_(embeddings), projection_(projection), certainty_(given.begin(), given.end()),
          known_(embeddings.size(), given.empty() ? 0 : 1) {
        if (certainty_.empty()) certainty_.assign(embeddings.size(), 0.0);
    }

    std::vector<double> of(std::span<const std::size_t> members) {
        std::vector<std::size_t> missing;
        for (const std::size_t m : members)
            if (!known_[m]) missing.push_back(m);
        parallel::for_each_index(missing.size(), 64, [&](std::size_t i) {
            const std::size_t m = missing[i];
            certainty_[m] = projection_.project_rich(embeddings_[m].span()).certainty;
        });
        for (const std::size_t m : missing) known_[m] = 1;
        std::vector<double> out(members.size());
        for (std::size_t i = 0; i < members.size(); ++i) out[i] = certainty_[members[i]];
        return out;
    }

private:
    std::span<const Embedding> embeddings_;
    const Projection& projection_;
    std::vector<double> certainty_;
    std::vector<char> known_;
};

// Fits independent inner spheres on the worker pool (each fit is deterministic and
// independent of the thread count) and keeps them in index order. A sphere with
// moments given is solved on them; the others fit their members' rows (sampled
// above config.max_fit_rows when `sampled`).
void fit_inner_spheres(std::span<const Embedding> embeddings, const InnerSphereConfig& inner,
                       MemberCertainties& certainties, const std::vector<std::vector<std::size_t>>& member_lists,
                       std::span<const std::optional<PcaProjection::Moments>> moments, bool sampled,
                       std::map<std::size_t, InnerSphere>& out) {
    std::vector<std::vector<double>> certs(member_lists.size());
    for (std::size_t i = 0; i < member_lists.size(); ++i)
        if (member_lists[i].size() >= inner.min_size) certs[i] = certainties.of(member_lists[i]);
    std::vector<std::optional<InnerSphere>> fitted(member_lists.size());
    parallel::for_each_index(member_lists.size(), 2, [&](std::size_t i) {
        if (member_lists[i].size() < inner.min_size) return;
        if (i < moments.size() && moments[i])
            fitted[i] = fit_inner_sphere_from_moments(embeddings, member_lists[i], certs[i], *moments[i], inner);
        else if (sampled)
            fitted[i] = fit_inner_sphere_sampled(embeddings, member_lists[i], certs[i], inner);
        else
            fitted[i] = fit_inner_sphere(embeddings, member_lists[i], certs[i], inner);
    });
    for (std::size_t i = 0; i < fitted.size(); ++i)
        if (fitted[i]) out.emplace(i, std::move(*fitted[i]));
}

// The member lists of the domain groups, category by category.
std::vector<std::vector<std::size_t>> group_member_lists(const CategoryLayer& layer) {
    std::vector<std::vector<std::size_t>> member_lists(layer.domain_groups.size());
    for (std::size_t g = 0; g < layer.domain_groups.size(); ++g)
        for (const std::size_t c : layer.domain_groups[g].member_categories)
            member_lists[g].insert(member_lists[g].end(), layer.summaries[c].member_indices.begin(),
                                   layer.summaries[c].member_indices.end());
    return member_lists;
}

// Whether a group of `members` members takes its linear fit from the pooled moments
// of its categories: when the fit over its rows would solve on their scatter too
// (so the two differ only by rounding) and no sample is asked for.
bool group_by_moments(std::size_t members, std::size_t dim, const InnerSphereConfig& inner) noexcept {
    if (members < inner.min_size) return false;
    if (inner.max_fit_rows != 0 && members > inner.max_fit_rows) return false;
    return PcaProjection::fits_by_moments(members, dim);
}

std::optional<PcaProjection::Moments> moments_of(std::span<const Embedding> embeddings,
                                                 std::span<const std::size_t> members) {
    std::vector<std::span<const double>> rows(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) rows[i] = embeddings[members[i]].span();
    auto m = PcaProjection::moments(rows);
    if (!m) return std::nullopt;
    return std::move(*m);
}

// Folds `part` into `acc` (pooled moments of the two; `acc` empty at first).
void fold_moments(std::optional<PcaProjection::Moments>& acc, PcaProjection::Moments&& part) {
    if (!acc) {
        acc = std::move(part);
        return;
    }
    PcaProjection::pool_into(*acc, part);
}

// Categories whose scatter costs at least this many multiply-adds (rows · dim²) are
// formed one at a time with the Gram kernel's own workers; the others go several
// at once, one per worker.
constexpr std::size_t kLargeScatterWork = std::size_t{1} << 30;
// Bytes of scatters a batch of categories may hold until they are folded into
// their groups (at least two categories go per batch).
constexpr std::size_t kBatchScatterBytes = std::size_t{64} << 20;

// Category inner spheres, and the pooled moments of every group that takes them
// (group_of[c]: the group of category c; wanted[g]: whether group g pools). The
// rows are read once: a category whose own fit solves on its scatter (and every
// category of a pooling group) forms its moments, its sphere is solved on them, and
// they are folded into its group in category order.
void fit_category_spheres(std::span<const Embedding> embeddings, const InnerSphereConfig& inner,
                          MemberCertainties& certainties, CategoryLayer& layer,
                          std::span<const std::size_t> group_of, std::span<const char> wanted,
                          std::vector<std::optional<PcaProjection::Moments>>& group_moments) {
    const std::vector<CategorySummary>& summaries = layer.summaries;
    const std::size_t k = summaries.size();
    const std::size_t dim = embeddings.empty() ? 0 : embeddings[0].size();
    const auto pools = [&](std::size_t c) { return group_of[c] < wanted.size() && wanted[group_of[c]]; };
    std::vector<std::vector<double>> certs(k);
    for (std::size_t c = 0; c < k; ++c)
        if (summaries[c].member_count >= inner.min_size) certs[c] = certainties.of(summaries[c].member_indices);

    std::vector<std::optional<PcaProjection::Moments>> moments(k);
    std::vector<std::optional<InnerSphere>> fitted(k);
    std::vector<char> failed(wanted.size(), 0);  // a category of the group had no moments
    const std::size_t batch = std::max<std::size_t>(2, kBatchScatterBytes / std::max<std::size_t>(dim * dim * 8, 1));
    const auto fit_one = [&](std::size_t c) {
        const std::vector<std::size_t>& members = summaries[c].member_indices;
        const bool own = members.size() >= inner.min_size;
        const bool by_moments = own && PcaProjection::fits_by_moments(members.size(), dim);
        if (by_moments || pools(c)) moments[c] = moments_of(embeddings, members);
        if (!own) return;
        if (by_moments && moments[c])
            fitted[c] = fit_inner_sphere_from_moments(embeddings, members, certs[c], *moments[c], inner);
        else
            fitted[c] = fit_inner_sphere(embeddings, members, certs[c], inner);
        if (!pools(c)) moments[c].reset();  // only a pooling group keeps them
    };
    for (std::size_t begin = 0; begin < k;) {
        std::size_t end = begin;
        if (summaries[begin].member_count * dim * dim >= kLargeScatterWork) {
            fit_one(begin);
            end = begin + 1;
        } else {
            while (end < k && end - begin < batch &&
                   summaries[end].member_count * dim * dim < kLargeScatterWork)
                ++end;
            parallel::for_each_index(end - begin, 2, [&](std::size_t i) { fit_one(begin + i); });
        }
        for (std::size_t c = begin; c < end; ++c) {
            if (pools(c)) {
                if (moments[c]) fold_moments(group_moments[group_of[c]], std::move(*moments[c]));
                else failed[group_of[c]] = 1;
            }
            moments[c].reset();
            if (fitted[c]) layer.inner_spheres.emplace(c, std::move(*fitted[c]));
            fitted[c].reset();
        }
        begin = end;
    }
    for (std::size_t g = 0; g < failed.size(); ++g)
        if (failed[g]) group_moments[g].reset();
}

}  // namespace

CategoryLayer CategoryLayer::build_with_config(std::span<const std::string> categories,
                                               std::span<const Embedding> embeddings,
                                               std::span<const SphericalPoint> item_positions,
                                               const Projection& projection, double global_evr,
                                               const PipelineConfig& config,
                                               std::span<const double> item_certainties,
                                               const StopCheck& stop) {
    KORVALEN_ASSERT(categories.size() == embeddings.size() && embeddings.size() == item_positions.size(),
                    "categories, embeddings and item positions must have matching length");
    KORVALEN_ASSERT(item_certainties.empty() || item_certainties.size() == embeddings.size(),
                    "item certainties must have one entry per item");
    CategoryLayer layer;
    layer.embedding_geometry = categories_in_embedding_space(config);
    layer.item_positions.assign(item_positions.begin(), item_positions.end());
    layer.item_directions = DirectionTable(layer.item_positions);
    const std::size_t dim = embeddings.empty() ? 0 : embeddings[0].size();
    BuildProgress progress(stop);

    group_categories(categories, config.min_category_size, layer);
    const std::size_t k = layer.summaries.size();
    if (progress.finished("categories", k)) return layer;
    summarise_categories(embeddings, item_positions, projection, dim, layer.summaries);
    if (progress.finished("category summaries", k)) return layer;
    assess_caps(config, global_evr, layer, stop);
    if (progress.finished("spatial quality", k)) return layer;
    find_bridges(embeddings, config, layer);
    if (progress.finished("bridges", k)) return layer;
    classify_bridges(config, global_evr, layer);
    build_edges(layer, stop);
    if (stop.stopped()) return layer;
    assess_bridge_quality(layer);
    if (progress.finished("category graph", k)) return layer;

    // The domain groups depend on the caps and centroids alone: known before the
    // inner spheres, so the category fits can pool the groups' moments as they go.
    std::vector<DomainGroup> groups = detect_domain_groups(layer, config.routing.num_domain_groups);
    const InnerSphereConfig& inner = config.inner_sphere;
    std::vector<std::size_t> group_of(k, kNoCategory);
    std::vector<char> pooled;
    if (groups.size() >= 2) {
        pooled.resize(groups.size());
        for (std::size_t g = 0; g < groups.size(); ++g) {
            std::size_t members = 0;
            for (const std::size_t c : groups[g].member_categories) {
                group_of[c] = g;
                members += layer.summaries[c].member_count;
            }
            pooled[g] = group_by_moments(members, dim, inner) ? 1 : 0;
        }
    }
    std::vector<std::optional<PcaProjection::Moments>> group_moments(groups.size());
    MemberCertainties certainties(embeddings, projection, item_certainties);
    fit_category_spheres(embeddings, inner, certainties, layer, group_of, pooled, group_moments);
    if (progress.finished("inner spheres", k)) return layer;

    layer.domain_groups = std::move(groups);
    if (progress.finished("domain groups", k)) return layer;
    // Group inner spheres only when the categories split into several groups.
    if (layer.domain_groups.size() >= 2) {
        fit_inner_spheres(embeddings, inner, certainties, group_member_lists(layer), group_moments, true,
                          layer.group_inner_spheres);
        if (progress.finished("group inner spheres", layer.domain_groups.size())) return layer;
    }
    return layer;
}

namespace {

std::vector<std::size_t> local_rows(std::size_t n) {
    std::vector<std::size_t> rows(n);
    for (std::size_t i = 0; i < n; ++i) rows[i] = i;
    return rows;
}

// fit_inner_sphere over rows 0..n-1, then filed under the corpus indices.
std::optional<InnerSphere> fit_part_sphere(std::vector<std::size_t> members, std::span<const Embedding> rows,
                                           std::span<const double> certainties, const InnerSphereConfig& inner,
                                           bool sampled = false) {
    KORVALEN_ASSERT(rows.size() == members.size() && certainties.size() == members.size(),
                    "an inner sphere part needs one row and one certainty per member");
    if (members.size() < inner.min_size) return std::nullopt;
    const std::vector<std::size_t> local = local_rows(members.size());
    std::optional<InnerSphere> sphere = sampled ? fit_inner_sphere_sampled(rows, local, certainties, inner)
                                                : fit_inner_sphere(rows, local, certainties, inner);
    if (sphere) sphere->member_indices = std::move(members);
    return sphere;
}

}  // namespace

CategoryLayer::CategoryPart CategoryLayer::category_part(std::string name, std::vector<std::size_t> members,
                                                         std::span<const Embedding> rows,
                                                         std::span<const SphericalPoint> positions,
                                                         std::span<const double> certainties,
                                                         const Projection& projection, const InnerSphereConfig& inner) {
    KORVALEN_ASSERT(rows.size() == members.size() && positions.size() == members.size(),
                    "a category part needs one row and one position per member");
    KORVALEN_ASSERT(!members.empty(), "a kept category has members");
    CategoryPart part;
    part.summary.name = std::move(name);
    part.summary.member_count = members.size();
    const std::vector<std::size_t> local = local_rows(members.size());
    summarise_category(rows, local, positions, projection, rows[0].size(), part.summary);
    part.sphere = fit_part_sphere(members, rows, certainties, inner);
    part.summary.member_indices = std::move(members);
    return part;
}

std::optional<InnerSphere> CategoryLayer::group_part(std::vector<std::size_t> members, std::span<const Embedding> rows,
                                                     std::span<const double> certainties,
                                                     const InnerSphereConfig& inner,
                                                     std::span<const std::size_t> category_sizes) {
    KORVALEN_ASSERT(rows.size() == members.size() && certainties.size() == members.size(),
                    "an inner sphere part needs one row and one certainty per member");
    std::size_t total = 0;
    bool sizes_fit = !category_sizes.empty();
    for (const std::size_t size : category_sizes) {
        if (size == 0 || size > members.size() - total) {
            sizes_fit = false;
            break;
        }
        total += size;
    }
    const std::size_t dim = rows.empty() ? 0 : rows[0].size();
    if (!sizes_fit || total != members.size() || !group_by_moments(members.size(), dim, inner))
        return fit_part_sphere(std::move(members), rows, certainties, inner, true);
    // The build folds its categories' moments in category order, which is the order
    // of their first members (categories are numbered by first appearance).
    std::vector<std::pair<std::size_t, std::size_t>> segments;  // (first row, count)
    for (std::size_t begin = 0, s = 0; s < category_sizes.size(); begin += category_sizes[s++])
        segments.emplace_back(begin, category_sizes[s]);
    std::stable_sort(segments.begin(), segments.end(),
                     [&](const auto& a, const auto& b) { return members[a.first] < members[b.first]; });
    const std::vector<std::size_t> local = local_rows(members.size());
    std::optional<PcaProjection::Moments> pooled;
    for (const auto& [begin, count] : segments) {
        auto part = moments_of(rows, std::span<const std::size_t>(local).subspan(begin, count));
        if (!part) return fit_part_sphere(std::move(members), rows, certainties, inner, true);
        fold_moments(pooled, std::move(*part));
    }
    if (members.size() < inner.min_size) return std::nullopt;
    std::optional<InnerSphere> sphere = fit_inner_sphere_from_moments(rows, local, certainties, *pooled, inner);
    if (sphere) sphere->member_indices = std::move(members);
    return sphere;
}

CategoryLayer CategoryLayer::assemble(std::vector<CategoryPart> parts, std::vector<SphericalPoint> item_positions,
                                      const PipelineConfig& config, double global_evr) {
    CategoryLayer layer;
    layer.embedding_geometry = categories_in_embedding_space(config);
    layer.item_positions = std::move(item_positions);
    layer.item_directions = DirectionTable(layer.item_positions);
    for (std::size_t c = 0; c < parts.size(); ++c) {
        layer.name_index.emplace(parts[c].summary.name, c);
        layer.summaries.push_back(std::move(parts[c].summary));
        if (parts[c].sphere) layer.inner_spheres.emplace(c, std::move(*parts[c].sphere));
    }
    assess_caps(config, global_evr, layer, StopCheck());
    layer.domain_groups = detect_domain_groups(layer, config.routing.num_domain_groups);
    return layer;
}

void CategoryLayer::bridges_of(std::span<const Embedding> rows, std::span<const std::size_t> items,
                               std::span<const std::size_t> sources, const PipelineConfig& config,
                               BridgeLists& out) const {
    KORVALEN_ASSERT(items.size() == rows.size() && sources.size() == rows.size(),
                    "bridges need one item and one category per row");
    bridges_of_rows(rows, local_rows(rows.size()), items, sources, config, *this, out);
}

void CategoryLayer::finish_graph(BridgeLists bridges, const PipelineConfig& config, double global_evr) {
    graph.bridges = std::move(bridges);
    classify_bridges(config, global_evr, *this);
    build_edges(*this, StopCheck());
    assess_bridge_quality(*this);
}

void CategoryLayer::index_directions() {
    item_directions = DirectionTable(item_positions);
    for (auto& [index, sphere] : inner_spheres) sphere.index_directions();
    for (auto& [index, sphere] : group_inner_spheres) sphere.index_directions();
}

std::size_t CategoryLayer::estimated_bytes(std::size_t categories, std::size_t items) noexcept {
    constexpr std::size_t kMax = static_cast<std::size_t>(-1);
    const auto mul = [](std::size_t a, std::size_t b) {
        std::size_t r = 0;
        return __builtin_mul_overflow(a, b, &r) ? kMax : r;
    };
    // Per ordered pair: an edge of the complete graph, the bridge-quality matrix and
    // the domain similarity; per (item, category): one cosine.
    const std::size_t graph = mul(mul(categories, categories), sizeof(CategoryEdge) + 2 * sizeof(double));
    const std::size_t cosines = mul(mul(items, categories), sizeof(double));
    return graph > kMax - cosines ? kMax : graph + cosines;
}

}  // namespace korvalen
