/*
 * For each category summary, takes the antipode of its centroid, counts the items whose direction
 * lies within the radius of it, tallies them by label to choose a dominant category, and scales
 * the count into a coherence ratio. Item directions and integer label ids are computed once and
 * shared read-only by every category. Categories then run in parallel batches of 16, each report
 * written only by its own worker, with the stop check asked before each batch. A stopped run
 * returns the reports filled so far, and the later ones stay default.
 */
#include "navigator/antipodal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "geometry/constants.h"
#include "geometry/distance.h"
#include "geometry/vec3.h"
#include "pipeline/category_layer.h"
#include "support/contract.h"
#include "support/parallel.h"

namespace korvalen {

namespace {

// Items whose dot product with the antipode is below cos(radius + slack) are
// certainly farther than the radius (the rounding of a unit dot product is
// ~3e-16, far below what the slack moves the cosine), so their angle is skipped.
constexpr double kSlack = 1e-6;

// One label's share of a single antipode: items inside the radius, the smallest distance among
// them and that item's index, where the maximum index means no item yet.
struct LabelTally {
    std::size_t count = 0;
    double nearest = std::numeric_limits<double>::infinity();
    std::size_t nearest_item = std::numeric_limits<std::size_t>::max();
};

}  // namespace

// For θ in [0, 2π) the fmod keeps the azimuth in that range, e.g. θ = 1.5π gives 2.5π mod 2π =
// 0.5π, while φ = 0.2 becomes π − 0.2.
SphericalPoint antipode_of(SphericalPoint p) noexcept {
    return {p.r, std::fmod(p.theta + kPi, kTwoPi), kPi - p.phi};
}

std::vector<AntipodalReport> antipodal_analysis(std::span<const CategorySummary> summaries,
                                                std::span<const SphericalPoint> item_positions,
                                                std::span<const std::string> item_categories, double radius,
                                                bool keep_items, const StopCheck& stop) {
    // Label ids below are looked up by item index, so both spans must have the same length.
    KORVALEN_ASSERT(item_positions.size() == item_categories.size(), "antipodal analysis needs one label per item");
    const std::size_t n_items = item_positions.size();
    std::vector<CartesianPoint> dirs(n_items);
    parallel::for_each_index(n_items, 4096, [&](std::size_t i) { dirs[i] = unit_direction(item_positions[i]); });
    // Labels as small integers, numbered by first occurrence.
    std::vector<std::uint32_t> label_of(n_items);
    std::vector<std::string_view> labels;
    {
        std::unordered_map<std::string_view, std::uint32_t> ids;
        for (std::size_t i = 0; i < n_items; ++i) {
            // The next id is assigned only to an unseen label, e.g. labels a, b, a get ids 0, 1, 0
            // and labels becomes {a, b}; the map's views point into item_categories.
            const auto [at, fresh] = ids.try_emplace(item_categories[i], static_cast<std::uint32_t>(labels.size()));
            if (fresh) labels.push_back(item_categories[i]);
            label_of[i] = at->second;
        }
    }
    // When radius plus slack reaches π the cap can hold the whole sphere, so nothing is pruned;
    // for radius 0.5 the cut is cos(0.500001), about 0.8776.
    const double prune_cos = radius + kSlack < kPi ? std::cos(radius + kSlack) : -std::numeric_limits<double>::infinity();
    // region_coherence's share of the sphere, and its guards.
    const double share = 2.0 * kPi * (1.0 - std::cos(radius)) / (4.0 * kPi);

    // Sized up front so each worker writes only its own slot, and an early return still yields one
    // report per summary.
    std::vector<AntipodalReport> out(summaries.size());
    // Categories in batches so a stop request is seen between them.
    constexpr std::size_t kBatch = 16;
    for (std::size_t first = 0; first < summaries.size(); first += kBatch) {
        if (stop()) return out;
        const std::size_t count = std::min(kBatch, summaries.size() - first);
        parallel::for_each_index(count, 2, [&](std::size_t r) {
            const std::size_t c = first + r;
            AntipodalReport& rep = out[c];
            rep.category_name = summaries[c].name;
            rep.centroid = summaries[c].centroid;
            rep.antipode = antipode_of(rep.centroid);
            const CartesianPoint u = unit_direction(rep.antipode);
            // Per category and per worker, indexed by label id, so workers share nothing writable.
            std::vector<LabelTally> tally(labels.size());
            std::size_t inside = 0;
            for (std::size_t i = 0; i < n_items; ++i) {
                const CartesianPoint& v = dirs[i];
                const double dot = vec3::dot(u, v);
                if (dot < prune_cos) continue;
                // angular_distance(antipode, item), evaluated the same way.
                const double d = std::atan2(vec3::norm(vec3::cross(u, v)), dot);
                // Written as a negated test so that a NaN distance is also left out.
                if (!(d <= radius)) continue;
                ++inside;
                LabelTally& t = tally[label_of[i]];
                ++t.count;
                if (d < t.nearest) {  // items arrive by index, so ties keep the lower index
                    t.nearest = d;
                    t.nearest_item = i;
                }
                if (keep_items) rep.items.push_back({item_categories[i], i, d});
            }
            // Items were pushed in index order, so the stable sort leaves equal distances ordered
            // by item index.
            std::stable_sort(rep.items.begin(), rep.items.end(),
                             [](const AntipodalItem& a, const AntipodalItem& b) { return a.distance < b.distance; });
            rep.antipodal_item_count = inside;
            const LabelTally* best = nullptr;
            std::size_t best_label = 0;
            for (std::size_t l = 0; l < tally.size(); ++l) {
                const LabelTally& t = tally[l];
                if (t.count == 0) continue;
                const bool better = best == nullptr || t.count > best->count ||
                                    (t.count == best->count &&
                                     (t.nearest < best->nearest ||
                                      (t.nearest == best->nearest && t.nearest_item < best->nearest_item)));
                if (better) {
                    best = &t;
                    best_label = l;
                }
            }
            // For radius 0.5 the share is (1 − cos 0.5)/2, about 0.0612; with 10 of 1000 items
            // inside, coherence is 0.01 / 0.0612, about 0.163, so 1 means the items crowd there no
            // more than an even spread would.
            if (best != nullptr) rep.dominant_antipodal_category = std::string(labels[best_label]);
            // region_coherence(antipode, item positions, radius), from the same count.
            if (radius <= 0.0 || n_items == 0) rep.antipodal_coherence = 0.0;
            else if (share < kEpsilon) rep.antipodal_coherence = 0.0;
            else rep.antipodal_coherence = (static_cast<double>(inside) / static_cast<double>(n_items)) / share;
        });
    }
    return out;
}

}  // namespace korvalen
