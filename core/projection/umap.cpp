#include "projection/umap.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>

#include "geometry/constants.h"
#include "geometry/conversions.h"
#include "geometry/total_order.h"
#include "projection/eigen.h"
#include "projection/graph_index.h"
#include "projection/lanczos.h"
#include "support/exact_knn.h"
#include "projection/pca.h"
#include "projection/rng.h"
#include "projection/umap_fast_forces.h"
#include "support/contract.h"
#include "support/parallel.h"

namespace korvalen {
namespace {

// Exact neighbours below this many rows; the random-projection forest from here on.
constexpr std::size_t kAnnThreshold = 2000;
// Rows per parallel block of a neighbour search between two stop polls.
constexpr std::size_t kSearchBlock = 1024;
// The graph index of NeighborGraph::hnsw: links per level, the candidate lists of
// the build and of the k-NN search (at least 2·k), chosen on the docstrings corpus
// and 100,000 × 384 rows for recall@15 >= 0.95 against exact.
constexpr GraphIndexConfig kGraphIndexConfig{16, 100, 40, 0x6E5F6A1DULL};
// Below this many rows NeighborGraph::hnsw takes the exact scan, which is both
// exact and faster there (the whole fit on 1,797 × 64: 1.4 s against 3.6 s; on
// 12,376 × 384 the graph index is the faster: 55 s against 68 s, same load).
constexpr std::size_t kGraphIndexMinRows = 5000;

using Neighbor = std::pair<std::size_t, double>;

// Descending IEEE total order on similarities (NaN-safe, deterministic).
bool more_similar(const Neighbor& a, const Neighbor& b) noexcept {
    return total_order_key(a.second) > total_order_key(b.second);
}

// The k rows most similar to `row` (by dot product with every other row of the
// n × dim block), excluding `row` itself.
std::vector<Neighbor> exact_neighbors(std::span<const double> data, std::size_t n, std::size_t dim,
                                      std::size_t row, std::size_t k) {
    std::vector<Neighbor> all;
    all.reserve(n - 1);
    const double* u = data.data() + row * dim;
    for (std::size_t j = 0; j < n; ++j) {
        if (j == row) continue;
        all.emplace_back(j, dot(u, data.data() + j * dim, dim));
    }
    const std::size_t keep = std::min(k, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(), more_similar);
    all.resize(keep);
    return all;
}

// The smooth k-NN distance step: membership weights of one row of distances.
void membership_weights(std::span<const double> d, std::span<double> w) {
    const std::size_t m = d.size();
    if (m == 0) return;
    const double rho = *std::min_element(d.begin(), d.end());
    const double target = std::log2(static_cast<double>(m));
    double lo = 0.0, hi = std::numeric_limits<double>::infinity(), sigma = 1.0;
    for (int step = 0; step < 64; ++step) {
        double s = 0.0;
        for (double dj : d) s += std::exp(-std::max(dj - rho, 0.0) / sigma);
        if (std::fabs(s - target) < 1e-5) break;
        if (s > target) hi = sigma;
        else lo = sigma;
        sigma = std::isfinite(hi) ? (lo + hi) / 2.0 : sigma * 2.0;
    }
    double mean = 0.0;
    for (double dj : d) mean += dj;
    mean /= static_cast<double>(m);
    sigma = std::max(sigma, std::max(mean * 0.001, 1e-8));
    for (std::size_t j = 0; j < m; ++j) w[j] = std::exp(-std::max(d[j] - rho, 0.0) / sigma);
}

Vec3 start_position(const ProjectedPoint& rich, std::span<const double> normalized) {
    if (rich.projection_magnitude > kEpsilon) {
        const CartesianPoint c = spherical_to_cartesian({1.0, rich.position.theta, rich.position.phi});
        return {c.x, c.y, c.z};
    }
    Vec3 v{normalized[0], normalized[1], normalized[2]};
    const double norm = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (v[0] == 0.0 && v[1] == 0.0 && v[2] == 0.0) return {1.0, 0.0, 0.0};
    if (norm >= kEpsilon) {
        for (double& x : v) x /= norm;
    }
    return v;
}

Result<std::size_t, ProjectionError> check_corpus(std::span<const Embedding> embeddings) {
    if (embeddings.empty()) return unexpected(ProjectionError::empty_input());
    const std::size_t dim = embeddings[0].size();
    if (dim < 3) return unexpected(ProjectionError::dimension_too_low(dim, 3));
    for (std::size_t i = 1; i < embeddings.size(); ++i)
        if (embeddings[i].size() != dim)
            return unexpected(ProjectionError::inconsistent_dimension(i, dim, embeddings[i].size()));
    if (embeddings.size() < 4) return unexpected(ProjectionError::too_few_embeddings(4, embeddings.size()));
    return dim;
}

// x^b for x >= 0 as exp(b·ln x): the same value as pow up to rounding, at about
// half its cost in the epoch loop (0^b = 0 since ln 0 = −inf).
inline double power(double x, double b) noexcept { return std::exp(b * std::log(x)); }

struct Curve {
    double a, b;
    bool fast = false;  // the coefficients by fast_attraction / fast_repulsion
    double two_ab = 2.0 * a * b;          // the attraction's leading factor, as (2·a)·b
    double floor_b1 = power(1e-6, b - 1.0);  // 1e-6^(b−1)
    double minus_two_b = -2.0 * b;
    FastCurve fast_curve = FastCurve::of(a, b);
    // Attraction coefficient 2ab·max(D, 1e-6)^(b−1) / (1 + a·D^b).
    double attraction(double d2) const {
        if (fast) {
            double c = 0.0;
            fast_attraction(fast_curve, {&d2, 1}, {&c, 1});
            return c;
        }
        const double db = power(d2, b);
        const double dm_b1 = d2 >= 1e-6 ? db / d2 : floor_b1;
        return two_ab * dm_b1 / (1.0 + a * db);
    }
    // Repulsion coefficient −2b / ((1 + a·D'^b)·D') with D' = max(D, 1e-6).
    double repulsion(double d2) const {
        if (fast) {
            double c = 0.0;
            fast_repulsion(fast_curve, {&d2, 1}, {&c, 1});
            return c;
        }
        const double dp = std::max(d2, 1e-6);
        return minus_two_b / ((1.0 + a * power(dp, b)) * dp);
    }
};

inline double sq_dist(const Vec3& p, const Vec3& q, Vec3& delta) noexcept {
    delta = {p[0] - q[0], p[1] - q[1], p[2] - q[2]};
    return delta[0] * delta[0] + delta[1] * delta[1] + delta[2] * delta[2];
}

// Both ends of a pair move: G_i += c·w·Δ, G_j −= c·w·Δ.
inline void push_pair(std::vector<Vec3>& g, std::size_t i, std::size_t j, double cw, const Vec3& delta) noexcept {
    for (int c = 0; c < 3; ++c) {
        g[i][c] += cw * delta[c];
        g[j][c] -= cw * delta[c];
    }
}

}  // namespace

std::pair<std::vector<std::vector<std::size_t>>, std::vector<std::vector<double>>> split_knn_rows(
    const std::vector<std::vector<std::pair<std::size_t, double>>>& rows) {
    std::pair<std::vector<std::vector<std::size_t>>, std::vector<std::vector<double>>> out;
    out.first.reserve(rows.size());
    out.second.reserve(rows.size());
    for (const auto& row : rows) {
        auto& idx = out.first.emplace_back();
        auto& dist = out.second.emplace_back();
        idx.reserve(row.size());
        dist.reserve(row.size());
        for (const auto& [j, s] : row) {
            idx.push_back(j);
            dist.push_back(std::max(1.0 - s, 0.0));
        }
    }
    return out;
}

std::pair<double, double> fit_curve_parameters(double min_dist) {
    constexpr int kSamples = 300;
    double xs[kSamples], ys[kSamples];
    for (int l = 0; l < kSamples; ++l) {
        xs[l] = 3.0 * l / 299.0;
        ys[l] = xs[l] <= min_dist ? 1.0 : std::exp(-(xs[l] - min_dist));
    }
    double best_a = 1.0, best_b = 1.0, best_e = std::numeric_limits<double>::infinity();
    double lo_a = -3.0, hi_a = 1.0, lo_b = 0.1, hi_b = 2.5;
    for (int pass = 0; pass < 6; ++pass) {
        const int sub = pass == 0 ? 24 : 8;
        const double range_a = hi_a - lo_a, range_b = hi_b - lo_b;
        for (int i = 0; i <= sub; ++i) {
            const double a = std::pow(10.0, lo_a + i * range_a / sub);
            for (int j = 0; j <= sub; ++j) {
                const double b = lo_b + j * range_b / sub;
                double e = 0.0;
                for (int l = 0; l < kSamples; ++l) {
                    const double r = 1.0 / (1.0 + a * std::pow(xs[l], 2.0 * b)) - ys[l];
                    e += r * r;
                }
                if (e < best_e) {
                    best_e = e;
                    best_a = a;
                    best_b = b;
                }
            }
        }
        const double qa = range_a / 4.0, qb = range_b / 4.0;
        const double la = std::log10(best_a);
        lo_a = std::max(la - qa, -3.0);
        hi_a = std::min(la + qa, 1.0);
        lo_b = std::max(best_b - qb, 0.1);
        hi_b = std::min(best_b + qb, 2.5);
    }
    return {best_a, best_b};
}

std::uint64_t vector_hash(std::span<const double> values) noexcept {
    std::uint64_t h = 0xCBF29CE484222325ULL;
    for (double v : values) h = (h ^ std::bit_cast<std::uint64_t>(v)) * 0x100000001B3ULL;
    return h;
}

// ---- graph ------------------------------------------------------------------------------
Result<UmapGraph, ProjectionError> UmapGraph::build(std::span<const Embedding> embeddings,
                                                    std::size_t n_neighbors, NeighborGraph source,
                                                    const StopCheck& stop) {
    auto checked = check_corpus(embeddings);
    if (!checked) return unexpected(checked.error());
    UmapGraph g;
    g.n_ = embeddings.size();
    g.dim_ = *checked;
    const std::size_t n = g.n_, dim = g.dim_;
    g.k_ = std::max<std::size_t>(1, std::min(n - 1, n_neighbors));

    auto vectors = std::make_shared<std::vector<double>>(n * dim);
    parallel::for_each_index(n, 256, [&](std::size_t i) {
        normalize_into(embeddings[i].span(), {vectors->data() + i * dim, dim});
    });

    // Neighbours, most similar first.
    std::vector<std::vector<Neighbor>> rows(n);
    const auto for_rows = [&](const auto& row_of) {
        for (std::size_t begin = 0; begin < n; begin += kSearchBlock) {
            if (stop()) return;
            const std::size_t end = std::min(n, begin + kSearchBlock);
            parallel::for_each_index(end - begin, 64, [&](std::size_t b) { rows[begin + b] = row_of(begin + b); });
        }
    };
    if (source == NeighborGraph::hnsw && n < kGraphIndexMinRows) source = NeighborGraph::exact;
    if (source == NeighborGraph::hnsw) {
        const GraphIndex index = GraphIndex::build(std::span<const double>(*vectors), dim, GraphMetric::cosine,
                                                   kGraphIndexConfig, stop);
        const KnnGraph knn = index.knn_graph(g.k_, std::max(kGraphIndexConfig.ef_search, 2 * g.k_), stop);
        parallel::for_each_index(n, 256, [&](std::size_t i) {
            const auto ids = knn.neighbors(i);
            const auto sims = knn.similarity(i);
            rows[i].reserve(ids.size());
            for (std::size_t j = 0; j < ids.size(); ++j) rows[i].emplace_back(ids[j], static_cast<double>(sims[j]));
        });
    } else if (source == NeighborGraph::exact) {
        // The blocked scan over the normalised rows (one stop poll: the scan itself
        // runs some seconds at most at the sizes this choice is meant for).
        if (stop()) return g;
        const CosineBlock block = CosineBlock::from_matrix(*vectors, n, dim);
        const auto graph = exact_knn_graph(block, g.k_);
        parallel::for_each_index(n, 256, [&](std::size_t i) {
            rows[i].reserve(graph[i].size());
            for (const CosineHit& h : graph[i]) rows[i].emplace_back(h.index, h.cosine);
        });
    } else if (n < kAnnThreshold) {
        for_rows([&](std::size_t i) { return exact_neighbors(*vectors, n, dim, i, g.k_); });
    } else {
        auto ann = std::make_shared<AnnIndex>(AnnIndex::build_from_normalized(*vectors, dim, AnnConfig{}, stop));
        for_rows([&](std::size_t i) { return ann->query_by_index(i, g.k_); });
        g.ann_ = std::move(ann);
    }
    if (stop()) return g;
    g.vectors_ = vectors;

    // Membership weights per row, then the fuzzy union.
    g.row_start_.assign(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) g.row_start_[i + 1] = g.row_start_[i] + rows[i].size();
    g.indices_.resize(g.row_start_[n]);
    std::vector<double> raw(g.row_start_[n]);
    parallel::for_each_index(n, 256, [&](std::size_t i) {
        const std::size_t base = g.row_start_[i], m = rows[i].size();
        std::vector<double> d(m);
        for (std::size_t j = 0; j < m; ++j) {
            g.indices_[base + j] = rows[i][j].first;
            d[j] = std::max(1.0 - rows[i][j].second, 0.0);
        }
        membership_weights(d, {raw.data() + base, m});
    });
    g.weights_.resize(raw.size());
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t e = g.row_start_[i]; e < g.row_start_[i + 1]; ++e) {
            const std::size_t j = g.indices_[e];
            double back = 0.0;
            for (std::size_t f = g.row_start_[j]; f < g.row_start_[j + 1]; ++f)
                if (g.indices_[f] == i) {
                    back = raw[f];
                    break;
                }
            g.weights_[e] = std::min(raw[e] + back - raw[e] * back, 1.0);
        }
    }

    // PCA start positions.
    auto pca = PcaProjection::fit(embeddings, RadialStrategy::fixed(1.0));
    if (!pca) return unexpected(pca.error());
    g.initial_.resize(n);
    parallel::for_each_index(n, 256, [&](std::size_t i) {
        g.initial_[i] = start_position(pca->project_rich(embeddings[i].span()), g.vector(i));
    });
    return g;
}

// ---- fit -------------------------------------------------------------------------------------
Result<UmapSphereProjection, ProjectionError> UmapSphereProjection::fit(
    std::span<const Embedding> embeddings, const std::vector<std::uint32_t>* labels,
    RadialStrategy radial, const UmapFitParams& params, const StopCheck& stop) {
    auto graph = UmapGraph::build(embeddings, params.n_neighbors, params.neighbor_graph, stop);
    if (!graph) return unexpected(graph.error());
    return fit_from_graph(*graph, labels, std::move(radial), params, stop);
}

namespace {

// Optimiser weight of every graph edge, in the graph's row order: a mutual pair is
// not counted twice (each direction carries half its weight).
std::vector<double> optimiser_edge_weights(const UmapGraph& graph) {
    std::vector<double> edge_w;
    for (std::size_t i = 0; i < graph.size(); ++i) {
        const auto row = graph.neighbors(i);
        const auto weights = graph.weights(i);
        for (std::size_t e = 0; e < row.size(); ++e) {
            const auto back = graph.neighbors(row[e]);
            const bool mutual = std::find(back.begin(), back.end(), i) != back.end();
            edge_w.push_back(mutual ? weights[e] / 2.0 : weights[e]);
        }
    }
    return edge_w;
}

// Items of each label in item order, and each item's group.
struct LabelGroups {
    std::vector<std::vector<std::size_t>> members;
    std::vector<std::size_t> group_of;
};

LabelGroups group_by_label(const std::vector<std::uint32_t>& labels) {
    LabelGroups out;
    std::unordered_map<std::uint32_t, std::size_t> slot;
    out.group_of.resize(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        auto [it, fresh] = slot.try_emplace(labels[i], out.members.size());
        if (fresh) out.members.emplace_back();
        out.members[it->second].push_back(i);
        out.group_of[i] = it->second;
    }
    return out;
}

// What one epoch's forces read; fixed for the whole fit.
struct ForceModel {
    const UmapGraph& graph;
    std::span<const double> edge_w;            // optimiser_edge_weights(graph)
    Curve curve;
    const UmapFitParams& params;
    const std::vector<std::uint32_t>* labels;  // null when the category forces are off
    const LabelGroups* groups;                 // the labels' groups, when labels is set
    std::span<const Vec3> start;               // anchor positions
};

// The gradient of one epoch at `pos`, drawing negative and category samples from
// `rng` in item order: positive edges with their negative samples, then the
// category pull and push, then the anchor to the start (only i moves). Each force
// is added as soon as it is computed: the one-thread definition that EpochRunner
// reproduces bit for bit.
//
// The draws are reduced with `mod(x, d)`, which must equal x % d.
template <typename Modulo>
void epoch_gradient_sequential(const ForceModel& model, std::span<const Vec3> pos, SplitMix64& rng,
                               std::vector<Vec3>& grad, const Modulo& mod) {
    const UmapFitParams& params = model.params;
    const std::size_t n = pos.size();
    const auto n64 = static_cast<std::uint64_t>(n);
    Vec3 delta;
    std::fill(grad.begin(), grad.end(), Vec3{0, 0, 0});
    std::size_t e = 0;
    for (std::size_t i = 0; i < n; ++i) {
        for (const std::size_t j : model.graph.neighbors(i)) {
            const double w = model.edge_w[e++];
            const double d2 = sq_dist(pos[i], pos[j], delta);
            push_pair(grad, i, j, model.curve.attraction(d2) * w, delta);
            for (std::size_t s_draw = 0; s_draw < params.negative_sample_rate; ++s_draw) {
                const auto s = static_cast<std::size_t>(mod(rng.next_u64(), n64));
                if (s == i) continue;
                const double ds = sq_dist(pos[i], pos[s], delta);
                push_pair(grad, i, s, model.curve.repulsion(ds) * w, delta);
            }
        }
    }
    if (model.labels != nullptr) {
        const std::vector<std::uint32_t>& labels = *model.labels;
        const double cw = params.category_weight;
        for (std::size_t i = 0; i < n; ++i) {
            const auto& group = model.groups->members[model.groups->group_of[i]];
            if (group.size() >= 2) {
                const auto r = static_cast<std::size_t>(mod(rng.next_u64(), group.size() - 1));
                std::size_t other = group[r];
                if (other == i) other = group.back();
                const double d2 = sq_dist(pos[i], pos[other], delta);
                push_pair(grad, i, other, model.curve.attraction(d2) * cw, delta);
            }
            for (int attempt = 0; attempt < 8; ++attempt) {
                const auto s = static_cast<std::size_t>(mod(rng.next_u64(), n64));
                if (labels[s] != labels[i]) {
                    const double d2 = sq_dist(pos[i], pos[s], delta);
                    push_pair(grad, i, s, model.curve.repulsion(d2) * cw, delta);
                    break;
                }
            }
        }
    }
    if (params.warm_start_anchor > 0.0) {
        for (std::size_t i = 0; i < n; ++i) {
            const double d2 = sq_dist(pos[i], model.start[i], delta);
            const double c = model.curve.attraction(d2) * params.warm_start_anchor;
            for (int c3 = 0; c3 < 3; ++c3) grad[i][c3] += c * delta[c3];
        }
    }
}

// Riemannian Adam on the sphere: moments of the tangent part of the gradient, a
// step of size eta, then back onto the sphere.
struct SphereAdam {
    std::vector<Vec3> m, v;
    double beta1_t = 1.0, beta2_t = 1.0;

    explicit SphereAdam(std::size_t n) : m(n, Vec3{0, 0, 0}), v(n, Vec3{0, 0, 0}) {}

    // Advances the bias corrections; then moved() for every item.
    void next_step() noexcept {
        beta1_t *= 0.9;
        beta2_t *= 0.999;
    }
    // Item i's new position from its gradient gi at position p (p itself when the
    // step lands at the centre).
    Vec3 moved(std::size_t i, const Vec3& gi, const Vec3& p, double eta) noexcept {
        const double bias1 = 1.0 - beta1_t, bias2 = 1.0 - beta2_t;
        const double radial_part = gi[0] * p[0] + gi[1] * p[1] + gi[2] * p[2];
        Vec3 q;
        for (int c = 0; c < 3; ++c) {
            const double g = gi[c] - p[c] * radial_part;
            m[i][c] = 0.9 * m[i][c] + (1.0 - 0.9) * g;
            v[i][c] = 0.999 * v[i][c] + (1.0 - 0.999) * g * g;
            q[c] = p[c] - eta * (m[i][c] / bias1) / (std::sqrt(v[i][c] / bias2) + 1e-8);
        }
        const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
        return norm > kEpsilon ? Vec3{q[0] / norm, q[1] / norm, q[2] / norm} : p;
    }
    void step(std::span<const Vec3> grad, double eta, std::vector<Vec3>& pos) {
        next_step();
        for (std::size_t i = 0; i < pos.size(); ++i) pos[i] = moved(i, grad[i], pos[i], eta);
    }
};

constexpr std::uint32_t kNoPair = std::numeric_limits<std::uint32_t>::max();

// Whole epochs (forces, then the Adam step) on the worker pool, bit for bit equal to
// epoch_gradient_sequential followed by SphereAdam::step at any thread count.
//
// Positions are read-only during an epoch and no draw depends on them: every
// positive edge takes exactly negative_sample_rate draws (a draw equal to i is
// skipped, not redrawn), so the draws of edge e are draws e·rate .. e·rate + rate − 1
// of the epoch and come from the generator by jump-ahead; the category draws
// depend on the labels only and are taken by a short sequential pass. A block of
// edges then takes two parallel passes:
//
// 1. the force coefficients of the block's pairs, split evenly over the workers;
// 2. worker b owns the items [b·n/B, (b+1)·n/B) and walks the block's pairs in
//    order, adding f = coefficient · (p_i − p_j) to its own ends; so each item
//    receives its terms in the order of the sequential definition. After the last
//    block the worker adds the category and anchor terms of its items and moves
//    them (into the second position buffer, as other workers still read the old
//    positions).
//
// An epoch over fewer edges than a block costs two parallel passes.
class EpochRunner {
public:
    // At most about `forces_per_block` pair coefficients are held at a time.
    EpochRunner(const ForceModel& model, std::size_t forces_per_block)
        : model_(model), n_(model.graph.size()), rate_(model.params.negative_sample_rate), item_mod_(n_),
          grad_(n_, Vec3{0, 0, 0}) {
        KORVALEN_ASSERT(n_ < kNoPair, "UMAP sphere fit: too many items for 32-bit item indices");
        const std::size_t edges = model.edge_w.size();
        owner_.reserve(edges);
        target_.reserve(edges);
        for (std::size_t i = 0; i < n_; ++i)
            for (const std::size_t j : model.graph.neighbors(i)) {
                owner_.push_back(static_cast<std::uint32_t>(i));
                target_.push_back(static_cast<std::uint32_t>(j));
            }
        edges_per_block_ = std::max<std::size_t>(1, forces_per_block / (1 + rate_));
        const std::size_t block = std::min(edges, edges_per_block_);
        coef_.resize(block * (1 + rate_));
        sample_.resize(block * rate_);
        if (model.labels != nullptr) {
            group_mod_.reserve(model.groups->members.size());
            for (const auto& group : model.groups->members)
                group_mod_.emplace_back(group.size() < 2 ? 1 : group.size() - 1);
            pull_.resize(n_);
            push_.resize(n_);
            category_coef_.resize(2 * n_);
        }
    }

    // One epoch: `pos` becomes the positions after the Adam step of size eta.
    // With on_workers false the epoch runs on the calling thread alone, by the
    // one-pass definition (the same bits), or with the fast coefficients by the
    // passes below on that thread (the batches of pass 1 are where they gain).
    void epoch(std::vector<Vec3>& pos, std::vector<Vec3>& next, SplitMix64& rng, SphereAdam& adam, double eta,
               bool on_workers) {
        if (!on_workers && !model_.curve.fast) {  // the one-pass definition, with the exact fast modulo
            const ExactModulo& item_mod = item_mod_;
            const auto mod = [&](std::uint64_t x, std::uint64_t d) {
                return d == item_mod.divisor() ? item_mod(x) : x % d;
            };
            epoch_gradient_sequential(model_, pos, rng, grad_, mod);
            adam.step(grad_, eta, pos);
            std::fill(grad_.begin(), grad_.end(), Vec3{0, 0, 0});  // as the passes below leave it
            return;
        }
        const std::uint64_t state = rng.state();
        rng.advance(static_cast<std::uint64_t>(owner_.size()) * rate_);
        if (model_.labels != nullptr) draw_category_partners(rng);
        adam.next_step();
        const std::size_t edges = owner_.size();
        const std::size_t blocks = std::max<std::size_t>(1, (edges + edges_per_block_ - 1) / edges_per_block_);
        for (std::size_t blk = 0; blk < blocks; ++blk) {
            const std::size_t e0 = blk * edges_per_block_, e1 = std::min(edges, e0 + edges_per_block_);
            const bool last = blk + 1 == blocks;
            if (model_.curve.fast) compute_fast(pos, state, e0, e1, last, on_workers);
            else compute(pos, state, e0, e1, last);
            apply(pos, e0, e1, last, adam, eta, next, on_workers);
        }
        pos.swap(next);
    }

private:
    static constexpr std::size_t kMinParallel = 256;
    // Pairs per batch of the fast pass 1, and category items per task.
    static constexpr std::size_t kFastBatch = 256, kCategoryItems = 256;

    bool categories() const noexcept { return model_.labels != nullptr; }

    void draw_category_partners(SplitMix64& rng) {
        const std::vector<std::uint32_t>& labels = *model_.labels;
        const LabelGroups& groups = *model_.groups;
        for (std::size_t i = 0; i < n_; ++i) {
            const std::size_t g = groups.group_of[i];
            const auto& group = groups.members[g];
            pull_[i] = kNoPair;
            if (group.size() >= 2) {
                std::size_t other = group[group_mod_[g](rng.next_u64())];
                if (other == i) other = group.back();
                pull_[i] = static_cast<std::uint32_t>(other);
            }
            push_[i] = kNoPair;
            for (int attempt = 0; attempt < 8; ++attempt) {
                const auto s = static_cast<std::size_t>(item_mod_(rng.next_u64()));
                if (labels[s] != labels[i]) {
                    push_[i] = static_cast<std::uint32_t>(s);
                    break;
                }
            }
        }
    }

    // Pass 1: the coefficients of edges [e0, e1) (and, with the last block, of the
    // category pairs), with the negative samples drawn by jump-ahead.
    void compute(std::span<const Vec3> pos, std::uint64_t state, std::size_t e0, std::size_t e1, bool last) {
        const std::size_t edges = e1 - e0, extra = last && categories() ? n_ : 0;
        const std::size_t per_edge = 1 + rate_;
        parallel::for_each_index(edges + extra, kMinParallel, [&](std::size_t k) {
            Vec3 delta;
            if (k >= edges) {
                const std::size_t i = k - edges;
                const double cw = model_.params.category_weight;
                if (pull_[i] != kNoPair)
                    category_coef_[2 * i] = model_.curve.attraction(sq_dist(pos[i], pos[pull_[i]], delta)) * cw;
                if (push_[i] != kNoPair)
                    category_coef_[2 * i + 1] = model_.curve.repulsion(sq_dist(pos[i], pos[push_[i]], delta)) * cw;
                return;
            }
            const std::size_t e = e0 + k, i = owner_[e];
            const double w = model_.edge_w[e];
            double* coef = coef_.data() + k * per_edge;
            std::uint32_t* sample = sample_.data() + k * rate_;
            coef[0] = model_.curve.attraction(sq_dist(pos[i], pos[target_[e]], delta)) * w;
            const std::uint64_t first_draw = static_cast<std::uint64_t>(e) * rate_;
            for (std::size_t r = 0; r < rate_; ++r) {
                const auto s = static_cast<std::size_t>(item_mod_(SplitMix64::draw_at(state, first_draw + r)));
                if (s == i) {
                    sample[r] = kNoPair;
                    continue;
                }
                sample[r] = static_cast<std::uint32_t>(s);
                coef[1 + r] = model_.curve.repulsion(sq_dist(pos[i], pos[s], delta)) * w;
            }
        });
    }

    // Pass 1 with the fast coefficients: the block's edges a batch at a time, the
    // squared distances of the batch's pairs gathered first and their coefficients
    // then taken by the packed kernels; the category pairs after the edges, in
    // tasks of kCategoryItems items. Each coefficient has the bits the one-pass
    // definition gives it (a kernel gives each element the same bits alone).
    void compute_fast(std::span<const Vec3> pos, std::uint64_t state, std::size_t e0, std::size_t e1, bool last,
                      bool on_workers) {
        const std::size_t edges = e1 - e0, per_edge = 1 + rate_;
        const std::size_t batch = std::max<std::size_t>(1, kFastBatch / per_edge);
        const std::size_t batches = (edges + batch - 1) / batch;
        const std::size_t item_tasks = last && categories() ? (n_ + kCategoryItems - 1) / kCategoryItems : 0;
        const FastCurve& curve = model_.curve.fast_curve;
        parallel::for_each_index(batches + item_tasks, on_workers ? 2 : std::numeric_limits<std::size_t>::max(),
                                 [&](std::size_t task) {
            Vec3 delta;
            if (task >= batches) {
                const std::size_t lo = (task - batches) * kCategoryItems, hi = std::min(n_, lo + kCategoryItems);
                const double cw = model_.params.category_weight;
                for (std::size_t i = lo; i < hi; ++i) {
                    if (pull_[i] != kNoPair)
                        category_coef_[2 * i] = model_.curve.attraction(sq_dist(pos[i], pos[pull_[i]], delta)) * cw;
                    if (push_[i] != kNoPair)
                        category_coef_[2 * i + 1] =
                            model_.curve.repulsion(sq_dist(pos[i], pos[push_[i]], delta)) * cw;
                }
                return;
            }
            // Separate input and output arrays: the kernels' loops stay packed. A
            // batch holds kFastBatch pairs, or one edge with more draws than that.
            std::array<double, kFastBatch> attract_d2, attract, small_d2, small;
            std::vector<double> large;
            double* repel_d2 = small_d2.data();
            double* repel = small.data();
            if (batch * rate_ > kFastBatch) {
                large.resize(2 * batch * rate_);
                repel_d2 = large.data();
                repel = large.data() + batch * rate_;
            }
            const std::size_t k0 = task * batch, k1 = std::min(edges, k0 + batch), m = k1 - k0;
            for (std::size_t k = k0; k < k1; ++k) {
                const std::size_t e = e0 + k, i = owner_[e], b = k - k0;
                attract_d2[b] = sq_dist(pos[i], pos[target_[e]], delta);
                std::uint32_t* sample = sample_.data() + k * rate_;
                const std::uint64_t first_draw = static_cast<std::uint64_t>(e) * rate_;
                for (std::size_t r = 0; r < rate_; ++r) {
                    const auto s = static_cast<std::size_t>(item_mod_(SplitMix64::draw_at(state, first_draw + r)));
                    sample[r] = s == i ? kNoPair : static_cast<std::uint32_t>(s);
                    repel_d2[b * rate_ + r] = s == i ? 1.0 : sq_dist(pos[i], pos[s], delta);  // skipped: unused
                }
            }
            fast_attraction(curve, {attract_d2.data(), m}, {attract.data(), m});
            fast_repulsion(curve, {repel_d2, m * rate_}, {repel, m * rate_});
            for (std::size_t k = k0; k < k1; ++k) {
                const std::size_t b = k - k0;
                const double w = model_.edge_w[e0 + k];
                double* coef = coef_.data() + k * per_edge;
                coef[0] = attract[b] * w;
                for (std::size_t r = 0; r < rate_; ++r) coef[1 + r] = repel[b * rate_ + r] * w;
            }
        });
    }

    // Pass 2: each worker adds the block's forces to its own items in order; after
    // the last block, the category and anchor terms, then the Adam step (on the
    // calling thread alone when on_workers is false).
    void apply(std::span<const Vec3> pos, std::size_t e0, std::size_t e1, bool last, SphereAdam& adam, double eta,
               std::vector<Vec3>& next, bool on_workers) {
        const std::size_t workers =
            on_workers ? static_cast<std::size_t>(std::max(1, parallel::max_threads())) : std::size_t{1};
        const std::size_t per_edge = 1 + rate_;
        parallel::for_each_block(n_, workers, workers > 1 ? 0 : std::numeric_limits<std::size_t>::max(),
                                 [&](std::size_t lo, std::size_t hi) {
            const auto own = [lo, hi](std::size_t x) { return x >= lo && x < hi; };
            // G_i += c·(p_i − p_j), G_j −= c·(p_i − p_j) for whichever ends are ours;
            // the other ends go to a scratch slot, which keeps the loop free of
            // branches on the (random) sampled items.
            Vec3 scratch{0, 0, 0};
            const auto add = [&](std::size_t i, std::size_t j, double c) {
                const Vec3 f = {c * (pos[i][0] - pos[j][0]), c * (pos[i][1] - pos[j][1]), c * (pos[i][2] - pos[j][2])};
                Vec3& gi = own(i) ? grad_[i] : scratch;
                for (int d = 0; d < 3; ++d) gi[d] += f[d];
                Vec3& gj = own(j) ? grad_[j] : scratch;
                for (int d = 0; d < 3; ++d) gj[d] -= f[d];
            };
            for (std::size_t e = e0; e < e1; ++e) {
                const std::size_t k = e - e0, i = owner_[e];
                const double* coef = coef_.data() + k * per_edge;
                const std::uint32_t* sample = sample_.data() + k * rate_;
                add(i, target_[e], coef[0]);
                for (std::size_t r = 0; r < rate_; ++r)
                    if (sample[r] != kNoPair) add(i, sample[r], coef[1 + r]);
            }
            if (!last) return;
            if (categories())
                for (std::size_t i = 0; i < n_; ++i) {
                    if (pull_[i] != kNoPair) add(i, pull_[i], category_coef_[2 * i]);
                    if (push_[i] != kNoPair) add(i, push_[i], category_coef_[2 * i + 1]);
                }
            const double anchor = model_.params.warm_start_anchor;
            for (std::size_t i = lo; i < hi; ++i) {
                if (anchor > 0.0) {
                    Vec3 delta;
                    const double c = model_.curve.attraction(sq_dist(pos[i], model_.start[i], delta)) * anchor;
                    for (int d = 0; d < 3; ++d) grad_[i][d] += c * delta[d];
                }
                next[i] = adam.moved(i, grad_[i], pos[i], eta);
                grad_[i] = {0, 0, 0};
            }
        });
    }

    const ForceModel& model_;
    std::size_t n_, rate_;
    ExactModulo item_mod_;
    std::vector<ExactModulo> group_mod_;
    std::vector<std::uint32_t> owner_, target_;  // per positive edge, in row order
    std::size_t edges_per_block_ = 1;
    std::vector<double> coef_;          // per edge of the block: attraction, then one per draw
    std::vector<std::uint32_t> sample_;  // per draw of the block: the item drawn, or kNoPair when skipped
    std::vector<std::uint32_t> pull_, push_;  // per item: the category partners, or kNoPair
    std::vector<double> category_coef_;       // per item: pull, push
    std::vector<Vec3> grad_;
};

// Chooses, by measurement, whether epochs run on the workers or on the calling
// thread. Both give the same bits; on a machine whose processors are busy with
// other work, the workers wait at every pass for a thread that is not running, and
// one thread is faster. The first epochs of every round of kRound time each way
// twice; the rest of the round runs the faster one. With one worker every epoch
// runs on the calling thread; when not adaptive, every epoch runs on the workers.
class EpochPlacement {
public:
    explicit EpochPlacement(bool adaptive)
        : adaptive_(adaptive && parallel::max_threads() > 1), workers_faster_(!adaptive) {}

    bool on_workers(std::size_t t) const noexcept {  // epochs t = 1, 2, ...
        if (!adaptive_) return workers_faster_;
        const std::size_t phase = (t - 1) % kRound;
        if (phase < 2 * kProbes) return phase < kProbes;
        return workers_faster_;
    }
    // Records the wall time of epoch t.
    void record(std::size_t t, double seconds) noexcept {
        if (!adaptive_) return;
        const std::size_t phase = (t - 1) % kRound;
        if (phase >= 2 * kProbes) return;
        double& best = phase < kProbes ? best_workers_ : best_alone_;
        best = phase % kProbes == 0 ? seconds : std::min(best, seconds);
        if (phase + 1 == 2 * kProbes) workers_faster_ = best_workers_ <= best_alone_;
    }

private:
    static constexpr std::size_t kProbes = 2, kRound = 50;
    bool adaptive_;
    bool workers_faster_;
    double best_workers_ = 0.0, best_alone_ = 0.0;
};

// Mean share of each item's graph neighbours that are also among its nearest
// positions on the sphere (items without neighbours are not counted; 1 when none is).
double neighbourhood_preservation(const UmapGraph& graph, const std::vector<Vec3>& pos) {
    const std::size_t n = pos.size();
    std::vector<double> flat(n * 3);
    for (std::size_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) flat[i * 3 + c] = pos[i][c];
    std::shared_ptr<AnnIndex> pos_index;
    if (n >= kAnnThreshold) pos_index = std::make_shared<AnnIndex>(AnnIndex::build(flat, 3, AnnConfig{}));
    std::vector<double> score(n, -1.0);
    parallel::for_each_index(n, 64, [&](std::size_t i) {
        const auto row = graph.neighbors(i);
        if (row.empty()) return;
        const auto found = pos_index ? pos_index->query_by_index(i, row.size())
                                     : exact_neighbors(flat, n, 3, i, row.size());
        std::size_t hits = 0;
        for (const auto& [j, s] : found)
            if (std::find(row.begin(), row.end(), j) != row.end()) ++hits;
        score[i] = static_cast<double>(hits) / static_cast<double>(row.size());
    });
    double sum = 0.0;
    std::size_t counted = 0;
    for (double s : score)
        if (s >= 0.0) {
            sum += s;
            ++counted;
        }
    return counted == 0 ? 1.0 : sum / static_cast<double>(counted);
}

// Exact lookup of training vectors: hash -> first occurrence of each distinct vector.
// The training rows by hash of their bits (n × dim row-major `vectors`), each
// distinct row once.
std::unordered_map<std::uint64_t, std::vector<std::size_t>> exact_vector_lookup(std::span<const double> vectors,
                                                                                std::size_t n, std::size_t dim) {
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> lookup;
    auto row = [&](std::size_t i) { return vectors.subspan(i * dim, dim); };
    for (std::size_t i = 0; i < n; ++i) {
        const auto u = row(i);
        auto& bucket = lookup[vector_hash(u)];
        const bool seen = std::any_of(bucket.begin(), bucket.end(), [&](std::size_t j) {
            return std::equal(u.begin(), u.end(), row(j).begin());
        });
        if (!seen) bucket.push_back(i);
    }
    return lookup;
}

std::unordered_map<std::uint64_t, std::vector<std::size_t>> exact_vector_lookup(const UmapGraph& graph) {
    return exact_vector_lookup(graph.vectors(), graph.size(), graph.dim());
}

// Polls `stop` at most every kPollInterval of wall time (epochs of small corpora
// take well under a millisecond, and a poll may wait for the interpreter lock).
class PacedStop {
public:
    explicit PacedStop(const StopCheck& stop) : stop_(stop), last_(std::chrono::steady_clock::now()) {}
    bool operator()() {
        if (stop_.stopped()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < kPollInterval) return false;
        last_ = now;
        return stop_();
    }

private:
    static constexpr std::chrono::milliseconds kPollInterval{20};
    const StopCheck& stop_;
    std::chrono::steady_clock::time_point last_;
};

// The spectral start: the three leading eigenvectors after the trivial one of the
// regularised normalised adjacency D^-½ (W + τ/n·11ᵀ) D^-½ (W the optimiser's
// symmetric edge weights, τ one hundredth of the mean degree, which keeps the
// solve sound when the graph falls apart into pieces), each column scaled to unit
// root mean square and every row put on the sphere as its direction. Rows too close
// to the origin keep their PCA start, and so does every row when the solve does not
// converge. The product sums edges in graph order on one thread, so the start has
// the same bits for any number of threads.
std::vector<Vec3> spectral_start(const UmapGraph& graph, std::span<const double> edge_w, const StopCheck& stop) {
    const std::size_t n = graph.size();
    const std::vector<Vec3>& pca = graph.initial_positions();
    if (n < 8) return pca;
    std::vector<double> degree(n, 0.0);
    std::size_t e = 0;
    for (std::size_t i = 0; i < n; ++i)
        for (const std::size_t j : graph.neighbors(i)) {
            degree[i] += edge_w[e];
            degree[j] += edge_w[e];
            ++e;
        }
    double mean_degree = 0.0;
    for (const double d : degree) mean_degree += d;
    mean_degree /= static_cast<double>(n);
    const double tau = 0.01 * std::max(mean_degree, 1e-12);
    std::vector<double> scale(n);
    for (std::size_t i = 0; i < n; ++i) scale[i] = 1.0 / std::sqrt(degree[i] + tau);
    std::vector<double> scaled(n);
    const SymmetricProduct product = [&](const double* x, double* y) {
        double total = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            scaled[i] = scale[i] * x[i];
            total += scaled[i];
        }
        std::fill(y, y + n, tau / static_cast<double>(n) * total);
        std::size_t edge = 0;
        for (std::size_t i = 0; i < n; ++i)
            for (const std::size_t j : graph.neighbors(i)) {
                y[i] += edge_w[edge] * scaled[j];
                y[j] += edge_w[edge] * scaled[i];
                ++edge;
            }
        for (std::size_t i = 0; i < n; ++i) y[i] *= scale[i];
    };
    // Seeds: the trivial direction mixed with the first PCA axis; the signs of the
    // three kept vectors follow the PCA axes.
    std::vector<std::vector<double>> starts(4, std::vector<double>(n));
    for (std::size_t i = 0; i < n; ++i) {
        starts[0][i] = 1.0 / scale[i] + 0.5 * pca[i][0];
        for (int c = 0; c < 3; ++c) starts[1 + c][i] = pca[i][c];
    }
    LanczosOptions options;
    options.tolerance = 1e-8;
    options.max_products = 600;
    const LanczosResult r = lanczos_leading_eigenpairs(n, 4, product, starts, stop, options);
    if (stop.stopped() || !r.converged) return pca;
    std::vector<Vec3> out(n);
    std::array<double, 3> rms{};
    for (int c = 0; c < 3; ++c) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) sum += r.vectors[1 + c][i] * r.vectors[1 + c][i];
        rms[c] = std::sqrt(sum / static_cast<double>(n));
    }
    for (std::size_t i = 0; i < n; ++i) {
        Vec3 v;
        for (int c = 0; c < 3; ++c) v[c] = rms[c] > 0.0 ? r.vectors[1 + c][i] / rms[c] : 0.0;
        const double norm = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        out[i] = norm > 1e-6 ? Vec3{v[0] / norm, v[1] / norm, v[2] / norm} : pca[i];
    }
    return out;
}

// Pair forces per block of the parallel epoch: a few MiB, so a block's forces stay
// in cache between computing and applying them, and few blocks (each costs two
// passes that wait for every worker) per epoch.
constexpr std::size_t kForcesPerBlock = std::size_t{1} << 18;

// The positions after params.n_epochs epochs of Riemannian Adam from the PCA start
// (forces_per_block == 0: the sequential epoch; adaptive: EpochPlacement decides
// where each epoch runs, else every epoch runs on the workers).
std::vector<Vec3> fitted_positions(const UmapGraph& graph, const std::vector<std::uint32_t>* labels,
                                   const UmapFitParams& params, std::size_t forces_per_block, bool adaptive,
                                   const StopCheck& stop) {
    const std::size_t n = graph.size();
    const auto [a, b] = fit_curve_parameters(params.min_dist);
    const bool categories = labels != nullptr && params.category_weight > 0.0;
    const LabelGroups groups = categories ? group_by_label(*labels) : LabelGroups{};
    const std::vector<double> edge_w = optimiser_edge_weights(graph);
    const std::vector<Vec3> start =
        params.spectral_init ? spectral_start(graph, edge_w, stop) : std::vector<Vec3>{};
    const ForceModel model{graph,  edge_w, Curve{a, b, params.fast_epoch}, params, categories ? labels : nullptr,
                           &groups, params.spectral_init ? start : graph.initial_positions()};

    std::vector<Vec3> pos = params.spectral_init ? start : graph.initial_positions();
    PacedStop paced(stop);
    SphereAdam adam(n);
    SplitMix64 rng(params.seed);
    const std::size_t epochs = params.epochs_by_size ? umap_epochs_for_size(n) : params.n_epochs;
    const auto eta = [&](std::size_t t) {
        return params.learning_rate * (1.0 - static_cast<double>(t) / static_cast<double>(epochs));
    };
    if (forces_per_block == 0) {
        std::vector<Vec3> grad(n);
        for (std::size_t t = 1; t <= epochs && !paced(); ++t) {
            epoch_gradient_sequential(model, pos, rng, grad,
                                      [](std::uint64_t x, std::uint64_t d) { return x % d; });
            adam.step(grad, eta(t), pos);
        }
    } else if (epochs > 0) {
        EpochRunner runner(model, forces_per_block);
        EpochPlacement placement(adaptive);
        std::vector<Vec3> next(n);
        for (std::size_t t = 1; t <= epochs && !paced(); ++t) {
            const auto start = std::chrono::steady_clock::now();
            runner.epoch(pos, next, rng, adam, eta(t), placement.on_workers(t));
            placement.record(t, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    }
    return pos;
}

}  // namespace

std::size_t umap_epochs_for_size(std::size_t items) noexcept { return items <= 10000 ? 500 : 200; }

std::vector<Vec3> umap_fitted_positions(const UmapGraph& graph, const std::vector<std::uint32_t>* labels,
                                        const UmapFitParams& params, std::size_t forces_per_block) {
    KORVALEN_ASSERT(labels == nullptr || labels->size() == graph.size(), "umap_fitted_positions: one label per item");
    return fitted_positions(graph, labels, params, forces_per_block, false, StopCheck());
}

Result<UmapSphereProjection, ProjectionError> UmapSphereProjection::fit_from_graph(
    const UmapGraph& graph, const std::vector<std::uint32_t>* labels, RadialStrategy radial,
    const UmapFitParams& params, const StopCheck& stop) {
    const std::size_t n = graph.n_;
    if (labels != nullptr && labels->size() != n)
        return unexpected(ProjectionError::auxiliary_length_mismatch(n, labels->size()));
    if (stop()) return UmapSphereProjection{};  // the graph may be incomplete too

    std::vector<Vec3> pos = fitted_positions(graph, labels, params, kForcesPerBlock, true, stop);
    if (stop()) return UmapSphereProjection{};  // incomplete: the caller discards it

    UmapSphereProjection out;
    out.radial_ = std::move(radial);
    out.n_ = n;
    out.dim_ = graph.dim_;
    out.k_ = graph.k_;
    out.vectors_ = graph.vectors_;
    out.ann_ = graph.ann_;
    if (n > 1) out.knn_preservation_ = neighbourhood_preservation(graph, pos);
    out.exact_lookup_ = exact_vector_lookup(graph);
    out.positions_ = std::move(pos);
    return out;
}

UmapSphereProjection UmapSphereProjection::restore(RadialStrategy radial, std::vector<Vec3> positions,
                                                   std::vector<double> vectors, std::size_t dim, std::size_t k,
                                                   double knn_preservation, bool forest) {
    const std::size_t n = positions.size();
    KORVALEN_ASSERT(dim > 0 && vectors.size() == n * dim, "UmapSphereProjection::restore: n × dim vectors");
    UmapSphereProjection out;
    out.radial_ = std::move(radial);
    out.n_ = n;
    out.dim_ = dim;
    out.k_ = k;
    out.knn_preservation_ = knn_preservation;
    out.positions_ = std::move(positions);
    auto shared = std::make_shared<const std::vector<double>>(std::move(vectors));
    // The fit's forest: built by the graph over the same normalised rows.
    if (forest) out.ann_ = std::make_shared<AnnIndex>(AnnIndex::build_from_normalized(*shared, dim, AnnConfig{}));
    out.exact_lookup_ = exact_vector_lookup(*shared, n, dim);
    out.vectors_ = std::move(shared);
    return out;
}

// ---- projection -------------------------------------------------------------------------
UmapSphereProjection::Xyz UmapSphereProjection::project_xyz(std::span<const double> values) const {
    std::vector<double> u(values.size());
    normalize_into(values, u);
    if (auto it = exact_lookup_.find(vector_hash(u)); it != exact_lookup_.end()) {
        for (std::size_t j : it->second) {
            const double* stored = vectors_->data() + j * dim_;
            if (std::equal(u.begin(), u.end(), stored)) {
                const Vec3& p = positions_[j];
                return {p[0], p[1], p[2], 1.0};
            }
        }
    }
    std::vector<Neighbor> near;
    if (ann_) {
        near = ann_->query(u, k_);
    } else {
        near.reserve(n_);
        for (std::size_t j = 0; j < n_; ++j) near.emplace_back(j, dot(u.data(), vectors_->data() + j * dim_, dim_));
        std::sort(near.begin(), near.end(), more_similar);
        near.resize(std::min(k_, n_));
    }
    if (near.empty()) return {0.0, 0.0, 0.0, 0.0};
    double s_max = near[0].second;
    for (const auto& nb : near) s_max = std::max(s_max, nb.second);
    std::vector<double> w(near.size());
    double total = 0.0;
    for (std::size_t j = 0; j < near.size(); ++j) {
        w[j] = std::exp(8.0 * (near[j].second - s_max));
        total += w[j];
    }
    for (double& x : w) x = total > kEpsilon ? x / total : 1.0 / static_cast<double>(near.size());
    double x = 0.0, y = 0.0, z = 0.0;
    for (std::size_t j = 0; j < near.size(); ++j) {
        const Vec3& p = positions_[near[j].first];
        x += w[j] * p[0];
        y += w[j] * p[1];
        z += w[j] * p[2];
    }
    return {x, y, z, std::min(std::sqrt(x * x + y * y + z * z), 1.0)};
}

ProjectedPoint UmapSphereProjection::project_rich(std::span<const double> embedding) const {
    check_dimension(dim_, embedding.size());
    const Xyz xyz = project_xyz(embedding);
    const double p = std::sqrt(xyz.x * xyz.x + xyz.y * xyz.y + xyz.z * xyz.z);
    const double intensity = euclidean_norm(embedding);
    const double r = radial_.radius({intensity, p, xyz.certainty});
    return {place_direction(xyz.x, xyz.y, xyz.z, p, r), xyz.certainty, intensity, p};
}

SphericalPoint UmapSphereProjection::project(std::span<const double> embedding) const {
    return project_rich(embedding).position;
}

}  // namespace korvalen
