#include "pipeline/domain_groups.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "geometry/conversions.h"
#include "geometry/distance.h"
#include "pipeline/category_layer.h"
#include "support/contract.h"
#include "support/log.h"

namespace korvalen {

namespace {

constexpr double kMinArea = 1e-15;
constexpr double kMinCentroidNorm = 1e-15;

}  // namespace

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

std::vector<DomainGroup> detect_domain_groups(const CategoryLayer& layer, std::uint64_t requested) {
    const std::size_t n = layer.size();
    if (n == 0) return {};
    const std::uint64_t effective = std::min<std::uint64_t>(n, std::max<std::uint64_t>(requested, 1));
    if (requested > n) {
        std::string message = "num_domain_groups clamped to " + std::to_string(effective) + " (corpus has only " +
                              std::to_string(n) + " distinct categories)";
        log::emit(log::Level::Warning, kDomainGroupsLogTarget, message,
                  {{"requested", requested}, {"effective", effective}, {"n_categories", std::uint64_t{n}}});
    }

    const std::vector<double> sim = domain_similarity(layer);
    std::vector<std::vector<std::size_t>> clusters(n);
    for (std::size_t i = 0; i < n; ++i) clusters[i] = {i};

    while (clusters.size() > effective) {
        std::size_t best_a = 0, best_b = 1;
        double best = -std::numeric_limits<double>::infinity();
        bool found = false;
        for (std::size_t a = 0; a < clusters.size(); ++a) {
            for (std::size_t b = a + 1; b < clusters.size(); ++b) {
                const std::vector<std::size_t>& ca = clusters[a];
                const std::vector<std::size_t>& cb = clusters[b];
                double linkage = 0.0;
                if (!ca.empty() && !cb.empty()) {
                    double sum = 0.0;
                    for (const std::size_t i : ca)
                        for (const std::size_t j : cb) sum += sim[i * n + j];
                    linkage = sum / static_cast<double>(ca.size() * cb.size());
                }
                // Only a strictly greater linkage replaces the best: the first maximal pair wins.
                if (!found || linkage > best) {
                    best = linkage;
                    best_a = a;
                    best_b = b;
                    found = true;
                }
            }
        }
        std::vector<std::size_t>& into = clusters[best_a];
        into.insert(into.end(), clusters[best_b].begin(), clusters[best_b].end());
        clusters.erase(clusters.begin() + static_cast<std::ptrdiff_t>(best_b));
    }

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
    const double norm = std::sqrt(sum.x * sum.x + sum.y * sum.y + sum.z * sum.z);
    if (norm > kMinCentroidNorm) {
        g.centroid = cartesian_to_spherical({sum.x / norm, sum.y / norm, sum.z / norm});
    } else {
        // The member directions cancel out: keep the first member's direction, on the unit sphere.
        g.centroid = layer.summaries[members[0]].centroid;
        g.centroid.r = 1.0;
    }
    if (members.size() >= 2) {
        double spread = 0.0;
        for (const std::size_t m : members) spread += angular_distance(layer.summaries[m].centroid, g.centroid);
        g.angular_spread = spread / static_cast<double>(members.size());
    }
    g.cohesion = 1.0 / (g.angular_spread + 1.0);
    return g;
}

}  // namespace korvalen
