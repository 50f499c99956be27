/*
 * Proposes the next pipeline configuration of a tuning run from the trials scored so far.
 * tpe_propose ranks the trials by score and cuts them into a good top share (sized by
 * tpe_good_count) and a bad rest. For each knob, pick_axis counts how often each candidate occurs
 * on either side and hands the counts to tpe_pick, which draws one index from the smoothed
 * good-to-bad ratios. Discrete axes match trial values to candidates exactly; float axes match
 * them to the nearest candidate. UMAP and Laplacian family knobs are counted only over trials of
 * the projection kind just chosen.
 */
#include "tuning/tpe.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace korvalen {

namespace {

// Where a trial's knob value falls among an axis's candidates; none when it is not
// one of them.
template <typename T>
std::optional<std::size_t> exact_slot(const std::vector<T>& candidates, const T& value) {
    // A linear scan that returns the first match, so if a list holds one value twice, only the
    // earlier slot is ever credited.
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (candidates[i] == value) return i;
    return std::nullopt;
}

// Float axes map to the nearest candidate (the earlier one on ties).
std::optional<std::size_t> nearest_slot(const std::vector<double>& candidates, double value) {
    if (candidates.empty()) return std::nullopt;
    // For candidates {0.1, 0.5} and a value of 0.2 the diffs are 0.1 and 0.3, so slot 0. Unlike
    // exact_slot, a value outside the candidate range still maps to the end nearest it.
    std::size_t best = 0;
    double best_diff = std::abs(candidates[0] - value);
    for (std::size_t i = 1; i < candidates.size(); ++i) {
        const double d = std::abs(candidates[i] - value);
        if (d < best_diff) {
            best = i;
            best_diff = d;
        }
    }
    return best;
}

// A view of the good and bad trials (pointers into the caller's list).
struct Split {
    std::vector<const TrialRecord*> good;
    std::vector<const TrialRecord*> bad;
};

// Picks one candidate of an axis from the split. `slot` maps a trial to its
// candidate index (or none).
template <typename Slot>
std::size_t pick_axis(SplitMix64& rng, std::size_t m, const Split& split, Slot slot) {
    // One counter per candidate on each side. A trial whose slot function yields none shifts
    // neither side. Each call makes exactly one rng draw, through tpe_pick.
    std::vector<std::size_t> good(m, 0), bad(m, 0);
    for (const TrialRecord* t : split.good)
        if (auto i = slot(*t)) ++good[*i];
    for (const TrialRecord* t : split.bad)
        if (auto i = slot(*t)) ++bad[*i];
    return tpe_pick(rng, good, bad);
}

// Higher first; NaN after every number (it compares to nothing, and letting it
// rank as "equal" to everything would make the order depend on the sort's path).
bool ranks_before(double a, double b) noexcept {
    // Tested in this order so two NaNs compare equal (both directions return false), which keeps
    // this a strict weak ordering as std::stable_sort requires.
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
}

}  // namespace

// Example: n = 10 and gamma = 0.25 give cap 9 and ⌈2.5⌉ = 3, so 3 good trials. n = 2 and gamma =
// 0.95 give ⌈1.9⌉ = 2, but the cap of 1 wins, so two or more trials always leave at least one bad.
std::size_t tpe_good_count(std::size_t n, double gamma) noexcept {
    const std::size_t cap = std::max<std::size_t>(n > 0 ? n - 1 : 0, 1);
    // A gamma of zero or less makes want fall below 1, so the share becomes 1.
    const double want = std::ceil(gamma * static_cast<double>(n));
    const std::size_t share = want >= 1.0 ? static_cast<std::size_t>(want) : 1;  // NaN too
    return std::min(cap, share);
}

// Example with good = {2, 0}, bad = {1, 3}: L = 4, G = 6, w0 = (3/4)/(2/6) = 2.25, w1 =
// (1/4)/(4/6) = 0.375, sum 2.625. A draw u = 0.5 gives t ≈ 1.31, which the running sum passes at
// index 0. The +1 keeps every weight positive, so an unseen candidate can still be drawn.
std::size_t tpe_pick(SplitMix64& rng, std::span<const std::size_t> good, std::span<const std::size_t> bad) {
    const std::size_t m = good.size();
    const double big_l = static_cast<double>(std::accumulate(good.begin(), good.end(), std::size_t{0}) + m);
    const double big_g = static_cast<double>(std::accumulate(bad.begin(), bad.end(), std::size_t{0}) + m);
    std::vector<double> w(m);
    double sum = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        w[i] = ((static_cast<double>(good[i]) + 1.0) / big_l) / ((static_cast<double>(bad[i]) + 1.0) / big_g);
        sum += w[i];
    }
    // Drawn before the fallback test, so both branches consume exactly one rng value.
    const double u = rng.next_f64();
    if (!(std::isfinite(sum) && sum > 0.0)) {
        const auto idx = static_cast<std::size_t>(std::floor(static_cast<double>(m) * u));
        return std::min(idx, m - 1);
    }
    const double t = sum * u;
    double running = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        running += w[i];
        if (running >= t) return i;
    }
    // Reached only when rounding leaves the running sum just below t.
    return m - 1;
}

PipelineConfig tpe_propose(const SearchSpace& space, const PipelineConfig& base,
                           std::span<const TrialRecord> trials, SplitMix64& rng, double gamma) {
    const std::size_t n = trials.size();
    // A single trial would be all good and no bad, so the space's own sampler decides instead.
    if (n < 2) return space.sample(rng, base);

    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Indices are sorted rather than trials, so the split can point into the caller's span. The
    // stable sort keeps tied scores in evaluation order, so an earlier trial takes a good place
    // before a later equal one.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return ranks_before(trials[a].score, trials[b].score); });
    const std::size_t n_good = tpe_good_count(n, gamma);
    Split split;
    // With ten trials and gamma 0.25, the three best ranks go to good and the other seven to bad.
    for (std::size_t r = 0; r < n; ++r) (r < n_good ? split.good : split.bad).push_back(&trials[order[r]]);

    PipelineConfig c = base;
    c.projection_kind = space.projection_kinds[pick_axis(
        rng, space.projection_kinds.size(), split,
        [&](const TrialRecord& t) { return exact_slot(space.projection_kinds, t.config.projection_kind); })];
    // Each pick below consumes one rng draw in the order written, so reordering these lines
    // changes what a given seed proposes.
    auto pick_u64 = [&](const std::vector<std::uint64_t>& axis, const Split& from, auto get) {
        return axis[pick_axis(rng, axis.size(), from,
                              [&](const TrialRecord& t) { return exact_slot(axis, get(t.config)); })];
    };
    auto pick_f64 = [&](const std::vector<double>& axis, const Split& from, auto get) {
        return axis[pick_axis(rng, axis.size(), from,
                              [&](const TrialRecord& t) { return nearest_slot(axis, get(t.config)); })];
    };
    using C = const PipelineConfig&;
    c.routing.num_domain_groups = pick_u64(space.num_domain_groups, split, [](C x) { return x.routing.num_domain_groups; });
    c.routing.low_evr_threshold = pick_f64(space.low_evr_threshold, split, [](C x) { return x.routing.low_evr_threshold; });
    c.bridges.threshold_base = pick_f64(space.threshold_base, split, [](C x) { return x.bridges.threshold_base; });
    c.bridges.threshold_evr_penalty =
        pick_f64(space.threshold_evr_penalty, split, [](C x) { return x.bridges.threshold_evr_penalty; });
    c.bridges.overlap_artifact_territorial = pick_f64(space.overlap_artifact_territorial, split,
                                                      [](C x) { return x.bridges.overlap_artifact_territorial; });
    c.inner_sphere.min_evr_improvement =
        pick_f64(space.min_evr_improvement, split, [](C x) { return x.inner_sphere.min_evr_improvement; });

    const ProjectionKind kind = c.projection_kind;
    // Other kinds keep base's family knobs and change only the shared axes above.
    if (kind != ProjectionKind::UmapSphere && kind != ProjectionKind::LaplacianEigenmap) return c;
    Split narrowed;
    for (const TrialRecord* t : split.good)
        if (t->config.projection_kind == kind) narrowed.good.push_back(t);
    for (const TrialRecord* t : split.bad)
        if (t->config.projection_kind == kind) narrowed.bad.push_back(t);
    // Both sides need a trial of this kind; otherwise this family's knobs are drawn uniformly
    // rather than from counts.
    const bool informed = !narrowed.good.empty() && !narrowed.bad.empty();
    auto uniform = [&rng](const auto& axis) { return axis[uniform_pick(rng, axis.size())]; };

    if (kind == ProjectionKind::UmapSphere) {
        if (informed) {
            c.umap.n_neighbors = pick_u64(space.umap_n_neighbors, narrowed, [](C x) { return x.umap.n_neighbors; });
            c.umap.n_epochs = pick_u64(space.umap_n_epochs, narrowed, [](C x) { return x.umap.n_epochs; });
            c.umap.category_weight =
                pick_f64(space.umap_category_weight, narrowed, [](C x) { return x.umap.category_weight; });
            c.umap.min_dist = pick_f64(space.umap_min_dist, narrowed, [](C x) { return x.umap.min_dist; });
        } else {
            c.umap.n_neighbors = uniform(space.umap_n_neighbors);
            c.umap.n_epochs = uniform(space.umap_n_epochs);
            c.umap.category_weight = uniform(space.umap_category_weight);
            c.umap.min_dist = uniform(space.umap_min_dist);
        }
    } else {
        if (informed) {
            c.laplacian.k_neighbors =
                pick_u64(space.laplacian_k_neighbors, narrowed, [](C x) { return x.laplacian.k_neighbors; });
            c.laplacian.active_threshold =
                pick_f64(space.laplacian_active_threshold, narrowed, [](C x) { return x.laplacian.active_threshold; });
        } else {
            c.laplacian.k_neighbors = uniform(space.laplacian_k_neighbors);
            c.laplacian.active_threshold = uniform(space.laplacian_active_threshold);
        }
    }
    return c;
}

}  // namespace korvalen
