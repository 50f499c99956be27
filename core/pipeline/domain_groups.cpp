/*
 * Groups categories into domain groups by average-linkage agglomerative clustering over a dense
 * n×n similarity matrix, then summarizes each cluster. layer.embedding_geometry chooses the
 * similarity. It is either centroid cosine in embedding space, or a sphere score built from
 * Voronoi adjacency and cap overlap. Agglomeration stores, for each active slot, its best partner
 * among later slots, so each merge costs one scan for the best pair plus targeted updates.
 * build_group turns each cluster of category indices into a DomainGroup with a mean direction,
 * spread and cohesion.
 */
#include "pipeline/domain_groups.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "geometry/constants.h"
#include "geometry/conversions.h"
#include "geometry/distance.h"
#include "pipeline/category_layer.h"
#include "support/contract.h"
#include "support/log.h"
#include "support/parallel.h"

namespace korvalen {

namespace {

// These floors keep near-zero cap areas and cancelling directions out of the divisions below.
constexpr double kMinArea = 1e-15;
constexpr double kMinCentroidNorm = 1e-15;

}  // namespace

// Centroid coordinates and the doubles are compared exactly, with no tolerance.
bool DomainGroup::operator==(const DomainGroup& o) const {
    return member_categories == o.member_categories && category_names == o.category_names &&
           centroid.r == o.centroid.r && centroid.theta == o.centroid.theta && centroid.phi == o.centroid.phi &&
           angular_spread == o.angular_spread && cohesion == o.cohesion && total_items == o.total_items;
}

std::vector<double> domain_similarity(const CategoryLayer& layer) {
    const std::size_t n = layer.size();
    const SpatialQuality& q = layer.spatial_quality;
    std::vector<double> sim(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            double s = q.is_voronoi_neighbor(i, j) ? 0.5 : 0.0;
            const double ai = i < q.cap_areas.size() ? q.cap_areas[i] : 0.0;
            const double aj = j < q.cap_areas.size() ? q.cap_areas[j] : 0.0;
            const double smaller = std::min(ai, aj);
            if (smaller > kMinArea) s += 0.5 * std::min(1.0, q.overlap_area(i, j) / smaller);
            sim[i * n + j] = s;
            sim[j * n + i] = s;
        }
    }
    return sim;
}

namespace {

// The clusters being merged. Slot a holds the cluster whose first category is a (a
// merge keeps the earlier slot), so active slots in index order are the clusters
// in list order. sums[a·n + b] is the similarity summed over the pairs of the two
// clusters' members; best[a] is the first active slot b > a of greatest linkage.
class Agglomeration {
public:
    // Every cluster starts as a singleton of size 1, so the raw similarities are already the pair
    // sums. The diagonal is never read.
    Agglomeration(std::vector<double> similarity, std::size_t n)
        : n_(n), sums_(std::move(similarity)), members_(n), size_(n, 1), active_(n, 1), best_(n, kNone),
          best_linkage_(n, 0.0) {
        for (std::size_t i = 0; i < n; ++i) members_[i] = {i};
        for (std::size_t a = 0; a < n; ++a) refresh(a);
    }

    // Merges the first pair of greatest linkage (in the order of the cluster list).
    void merge_best() {
        std::size_t a = kNone;
        for (std::size_t c = 0; c < n_; ++c) {
            if (!active_[c] || best_[c] == kNone) continue;
            // Strict > means ties go to the earliest slot. Together with refresh's own tie rule,
            // this makes the first pair of greatest linkage win.
            if (a == kNone || best_linkage_[c] > best_linkage_[a]) a = c;
        }
        // While two or more slots are active, the first active slot has a later active partner.
        // This assertion therefore holds whenever clusters > count ≥ 1.
        KORVALEN_ASSERT(a != kNone, "domain groups: no pair left to merge");
        merge(a, best_[a]);
    }

    // Rvalue-qualified because it moves the member lists out. Clusters come out in slot order,
    // each led by its lowest category.
    std::vector<std::vector<std::size_t>> clusters() && {
        std::vector<std::vector<std::size_t>> out;
        for (std::size_t a = 0; a < n_; ++a)
            if (active_[a]) out.push_back(std::move(members_[a]));
        return out;
    }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    double linkage(std::size_t a, std::size_t b) const noexcept {
        // The mean similarity over member pairs. For example, a sum of 1.2 between clusters of
        // sizes 2 and 3 gives 0.2.
        return sums_[a * n_ + b] / static_cast<double>(size_[a] * size_[b]);
    }

    // Recomputes best[a] over the active slots after a.
    void refresh(std::size_t a) {
        best_[a] = kNone;
        for (std::size_t b = a + 1; b < n_; ++b) {
            if (!active_[b]) continue;
            const double l = linkage(a, b);
            // Strict > keeps the first b on ties.
            if (best_[a] == kNone || l > best_linkage_[a]) {
                best_[a] = b;
                best_linkage_[a] = l;
            }
        }
    }

    // b = best_[a] is always greater than a, so the merged cluster stays in the earlier slot.
    void merge(std::size_t a, std::size_t b) {
        members_[a].insert(members_[a].end(), members_[b].begin(), members_[b].end());
        members_[b].clear();
        size_[a] += size_[b];
        active_[b] = 0;
        // Average linkage: the pair sums of the merged cluster are the sums of its parts.
        for (std::size_t c = 0; c < n_; ++c) {
            if (!active_[c] || c == a) continue;
            const double sum = sums_[a * n_ + c] + sums_[b * n_ + c];
            sums_[a * n_ + c] = sum;
            // Both orientations are written, so linkage reads the same value whichever slot comes
            // first.
            sums_[c * n_ + a] = sum;
        }
        refresh(a);
        // Only pairs with a or b changed: rows before b whose best was b, or which
        // now see a different linkage to a, are brought up to date.
        for (std::size_t c = 0; c < b; ++c) {
            if (!active_[c] || c == a) continue;
            // Slots whose best was the removed b must rescan.
            if (best_[c] == b) {
                refresh(c);
            } else if (c < a) {
                const double l = linkage(c, a);
                if (best_[c] == a) {
                    // If the linkage to a did not drop, a stays best, since nothing else changed.
                    // If it dropped, another slot may now lead, so the slot rescans.
                    if (l >= best_linkage_[c]) best_linkage_[c] = l;
                    else refresh(c);
                } else if (best_[c] == kNone || l > best_linkage_[c] || (l == best_linkage_[c] && a < best_[c])) {
                    best_[c] = a;
                    best_linkage_[c] = l;
                }
            }
        }
    }

    std::size_t n_;
    std::vector<double> sums_;
    std::vector<std::vector<std::size_t>> members_;
    std::vector<std::size_t> size_;
    std::vector<char> active_;
    std::vector<std::size_t> best_;
    std::vector<double> best_linkage_;
};

}  // namespace

std::vector<std::vector<std::size_t>> average_linkage_clusters(std::vector<double> similarity, std::size_t n,
                                                               std::size_t count) {
    KORVALEN_ASSERT(similarity.size() == n * n, "average linkage: one similarity per pair");
    // A count of 0 is treated as 1. When n ≤ count, every category is returned as its own cluster
    // without merging.
    count = std::max<std::size_t>(count, 1);
    if (n <= count) {
        std::vector<std::vector<std::size_t>> singletons(n);
        for (std::size_t i = 0; i < n; ++i) singletons[i] = {i};
        return singletons;
    }
    Agglomeration merging(std::move(similarity), n);
    // Each merge removes one cluster, so exactly n − count merges run. For example, n = 5 and
    // count = 2 give 3 merges.
    for (std::size_t clusters = n; clusters > count; --clusters) merging.merge_best();
    return std::move(merging).clusters();
}

std::vector<double> centroid_cosine_similarity(const CategoryLayer& layer) {
    const std::size_t n = layer.size();
    // Norms are computed once, outside the parallel loop.
    std::vector<double> norms(n);
    for (std::size_t c = 0; c < n; ++c) {
        const std::vector<double>& v = layer.summaries[c].centroid_embedding;
        double sq = 0.0;
        for (const double x : v) sq += x * x;
        norms[c] = std::sqrt(sq);
    }
    std::vector<double> out(n * n, 0.0);
    // Each task fills only row a of out, so writes never overlap. The diagonal stays 0.
    parallel::for_each_index(n, 64, [&](std::size_t a) {
        const std::vector<double>& u = layer.summaries[a].centroid_embedding;
        for (std::size_t b = 0; b < n; ++b) {
            if (a == b) continue;
            const std::vector<double>& v = layer.summaries[b].centroid_embedding;
            double dot = 0.0;
            // The dot product runs over the shorter of the two centroids.
            for (std::size_t d = 0; d < u.size() && d < v.size(); ++d) dot += u[d] * v[d];
            const double product = norms[a] * norms[b];
            // Near-zero norms give a similarity of 0. Rounding is clamped into [-1, 1].
            out[a * n + b] = product < kEpsilon ? 0.0 : std::clamp(dot / product, -1.0, 1.0);
        }
    });
    return out;
}

std::vector<DomainGroup> detect_domain_groups(const CategoryLayer& layer, std::uint64_t requested) {
    const std::size_t n = layer.size();
    if (n == 0) return {};
    // requested is clamped to [1, n]. Only a request above n logs a warning, so 0 becomes 1
    // silently. For example, requested 10 with 4 categories gives 4 groups and a warning.
    const std::uint64_t effective = std::min<std::uint64_t>(n, std::max<std::uint64_t>(requested, 1));
    if (requested > n) {
        std::string message = "num_domain_groups clamped to " + std::to_string(effective) + " (corpus has only " +
                              std::to_string(n) + " distinct categories)";
        log::emit(log::Level::Warning, kDomainGroupsLogTarget, message,
                  {{"requested", requested}, {"effective", effective}, {"n_categories", std::uint64_t{n}}});
    }

    const std::vector<std::vector<std::size_t>> clusters =
        average_linkage_clusters(layer.embedding_geometry ? centroid_cosine_similarity(layer) : domain_similarity(layer),
                                 n, static_cast<std::size_t>(effective));
    std::vector<DomainGroup> groups;
    groups.reserve(clusters.size());
    for (const std::vector<std::size_t>& c : clusters) groups.push_back(build_group(layer, c));
    return groups;
}

DomainGroup build_group(const CategoryLayer& layer, std::span<const std::size_t> members) {
    KORVALEN_ASSERT(!members.empty(), "a domain group needs at least one member category");
    DomainGroup g;
    g.member_categories.assign(members.begin(), members.end());
    CartesianPoint sum{0.0, 0.0, 0.0};
    for (const std::size_t m : members) {
        KORVALEN_ASSERT(m < layer.size(), "domain group member " + std::to_string(m) + " out of bounds for " +
                                              std::to_string(layer.size()) + " categories");
        const CategorySummary& s = layer.summaries[m];
        g.category_names.push_back(s.name);
        g.total_items += s.member_count;
        const CartesianPoint u = unit_direction(s.centroid);
        sum.x += u.x;
        sum.y += u.y;
        sum.z += u.z;
    }
    // The centroid is the normalized sum of the members' unit directions, so it lies on the unit
    // sphere.
    const double norm = std::sqrt(sum.x * sum.x + sum.y * sum.y + sum.z * sum.z);
    if (norm > kMinCentroidNorm) {
        g.centroid = cartesian_to_spherical({sum.x / norm, sum.y / norm, sum.z / norm});
    } else {
        // The member directions cancel out: keep the first member's direction, on the unit sphere.
        g.centroid = layer.summaries[members[0]].centroid;
        g.centroid.r = 1.0;
    }
    // A single member leaves angular_spread at its initial value. Otherwise the spread is the mean
    // angle from each member's centroid to the group centroid.
    if (members.size() >= 2) {
        double spread = 0.0;
        for (const std::size_t m : members) spread += angular_distance(layer.summaries[m].centroid, g.centroid);
        g.angular_spread = spread / static_cast<double>(members.size());
    }
    // A spread of 0 gives cohesion 1, and cohesion falls as the spread grows. For example, a
    // spread of 0.5 gives about 0.667.
    g.cohesion = 1.0 / (g.angular_spread + 1.0);
    return g;
}

}  // namespace korvalen
