#include "pipeline/category_queries.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <queue>
#include <utility>

#include "geometry/direction_table.h"
#include "geometry/distance.h"
#include "geometry/total_order.h"
#include "geometry/vec3.h"

namespace korvalen {

namespace {

constexpr std::size_t kNoPredecessor = std::numeric_limits<std::size_t>::max();

std::optional<std::size_t> lookup(const CategoryLayer& layer, std::string_view name) {
    const auto it = layer.name_index.find(name);
    if (it == layer.name_index.end() || it->second >= layer.summaries.size()) return std::nullopt;
    return it->second;
}

// Dijkstra from `source` over the layer's adjacency lists, stopping once `target` is
// settled. Returns the tentative costs and predecessors.
struct ShortestPaths {
    std::vector<double> cost;
    std::vector<std::size_t> previous;
};

ShortestPaths dijkstra(const CategoryGraph& graph, std::size_t n, std::size_t source, std::size_t target) {
    ShortestPaths sp{std::vector<double>(n, std::numeric_limits<double>::infinity()),
                     std::vector<std::size_t>(n, kNoPredecessor)};
    // Min-heap on (cost in IEEE total order, category index): equal costs pop by the
    // lower index, so the route chosen among equal-cost ones is fixed.
    using Entry = std::pair<std::int64_t, std::size_t>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
    std::vector<bool> settled(n, false);
    sp.cost[source] = 0.0;
    heap.emplace(total_order_key(0.0), source);
    while (!heap.empty()) {
        const auto [key, c] = heap.top();
        heap.pop();
        const double cost = from_total_order_key(key);
        if (settled[c] || total_order_less(sp.cost[c], cost)) continue;  // a stale entry
        settled[c] = true;
        if (c == target) break;
        if (c >= graph.adjacency.size()) continue;
        for (const CategoryEdge& e : graph.adjacency[c]) {
            // A settled category keeps its cost: with the layer's non-negative weights no
            // later route is cheaper anyway, and a negative weight cannot loop the search.
            if (e.target >= n || settled[e.target]) continue;
            const double next = cost + e.weight;
            // Only a strictly smaller cost replaces (a NaN weight never does).
            if (next < sp.cost[e.target]) {
                sp.cost[e.target] = next;
                sp.previous[e.target] = c;
                heap.emplace(total_order_key(next), e.target);
            }
        }
    }
    return sp;
}

// angular_distance(query, p) with the query's direction computed once by the caller
// (the same operations, so the same bits).
double angle_from(const CartesianPoint& query_direction, SphericalPoint p) noexcept {
    return direction_angle(query_direction, unit_direction(p));
}

// Ascending by distance with every NaN after every number; a strict weak order.
bool distance_less(double a, double b) noexcept {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// The k nearest of the candidates (distance, position in member order): the same
// list as a stable sort by distance cut to k.
std::vector<DrillDownHit> nearest_k(std::vector<std::pair<double, std::size_t>> candidates,
                                    std::span<const std::size_t> item_indices, std::size_t k, bool inner) {
    const auto less = [](const std::pair<double, std::size_t>& a, const std::pair<double, std::size_t>& b) {
        if (distance_less(a.first, b.first)) return true;
        if (distance_less(b.first, a.first)) return false;
        return a.second < b.second;
    };
    const std::size_t keep = std::min(k, candidates.size());
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep), candidates.end(),
                      less);
    std::vector<DrillDownHit> hits;
    hits.reserve(keep);
    for (std::size_t i = 0; i < keep; ++i)
        hits.push_back({item_indices[candidates[i].second], candidates[i].first, inner});
    return hits;
}

// Every member's distance, its direction rebuilt from its stored position: the
// reference the indexed route must match, and the route when directions are not
// indexed or the query direction is not usable.
std::vector<std::pair<double, std::size_t>> scan_inner(const InnerSphere& sphere, const CartesianPoint& q) {
    const std::size_t m = std::min(sphere.projected_members.size(), sphere.member_indices.size());
    std::vector<std::pair<double, std::size_t>> candidates;
    candidates.reserve(m);
    for (std::size_t j = 0; j < m; ++j) candidates.emplace_back(angle_from(q, sphere.projected_members[j]), j);
    return candidates;
}

std::vector<std::pair<double, std::size_t>> scan_members(const CategoryLayer& layer,
                                                         std::span<const std::size_t> members,
                                                         const CartesianPoint& q) {
    std::vector<std::pair<double, std::size_t>> candidates;
    candidates.reserve(members.size());
    for (std::size_t j = 0; j < members.size(); ++j) {
        // Every member has a stored position in a built layer; one without is skipped.
        if (members[j] >= layer.item_positions.size()) continue;
        candidates.emplace_back(angle_from(q, layer.item_positions[members[j]]), j);
    }
    return candidates;
}

std::vector<DrillDownHit> drill_down_inner(const InnerSphere& sphere, std::span<const double> query,
                                           std::size_t k) {
    if (k == 0) return {};
    const CartesianPoint q = unit_direction(sphere.projection.project(query));
    const DirectionTable& table = sphere.member_directions;
    std::optional<std::vector<std::pair<double, std::size_t>>> candidates;
    if (table.size() == sphere.projected_members.size() && table.size() == sphere.member_indices.size())
        candidates = table.nearest_candidates(q, k);
    if (!candidates) candidates = scan_inner(sphere, q);
    return nearest_k(std::move(*candidates), sphere.member_indices, k, true);
}

}  // namespace

std::optional<CategoryPath> category_path(const CategoryLayer& layer, std::string_view source,
                                          std::string_view target) {
    const std::optional<std::size_t> s = lookup(layer, source);
    const std::optional<std::size_t> t = lookup(layer, target);
    if (!s || !t) return std::nullopt;

    CategoryPath path;
    if (*s == *t) {
        path.steps.push_back({*s, layer.summaries[*s].name, 0.0, {}, 0.0});
        path.total_distance = 0.0;
        path.path_confidence = 1.0;
        return path;
    }

    const std::size_t n = layer.summaries.size();
    const ShortestPaths sp = dijkstra(layer.graph, n, *s, *t);
    if (std::isinf(sp.cost[*t])) return std::nullopt;

    std::vector<std::size_t> route;
    for (std::size_t c = *t; c != kNoPredecessor; c = sp.previous[c]) route.push_back(c);
    std::reverse(route.begin(), route.end());

    path.steps.reserve(route.size());
    path.path_confidence = 1.0;
    for (std::size_t i = 0; i < route.size(); ++i) {
        const std::size_t c = route[i];
        CategoryPathStep step{c, layer.summaries[c].name, sp.cost[c], {}, 0.0};
        if (i + 1 < route.size()) {
            const std::size_t d = route[i + 1];
            const std::span<const BridgeItem> bridges = layer.graph.bridges_between(c, d);
            const std::size_t take = std::min(bridges.size(), kMaxBridgesPerStep);
            step.bridges_to_next.assign(bridges.begin(), bridges.begin() + static_cast<std::ptrdiff_t>(take));
            const CategoryEdge* edge = layer.graph.edge(c, d);
            const double strongest = edge != nullptr ? edge->max_bridge_strength : 0.0;
            if (layer.embedding_geometry) {
                // The strongest bridge's smaller cosine to the two centroids.
                step.hop_confidence = std::clamp(strongest, 0.0, 1.0);
            } else {
                const double boost = layer.spatial_quality.is_voronoi_neighbor(c, d) ? kVoronoiHopBoost : 1.0;
                step.hop_confidence = std::min(1.0, strongest * layer.territorial_factor(c, d) * boost);
            }
            path.path_confidence *= std::max(kHopConfidenceFloor, step.hop_confidence);
        }
        path.steps.push_back(std::move(step));
    }
    path.total_distance = sp.cost[*t];
    return path;
}

std::vector<CategorySummary> category_neighbors(const CategoryLayer& layer, std::string_view category,
                                                std::size_t k) {
    const std::optional<std::size_t> c = lookup(layer, category);
    if (!c || *c >= layer.graph.adjacency.size()) return {};
    const std::vector<CategoryEdge>& edges = layer.graph.adjacency[*c];
    std::vector<CategorySummary> out;
    out.reserve(std::min(k, edges.size()));
    for (std::size_t i = 0; i < edges.size() && out.size() < k; ++i)
        if (edges[i].target < layer.summaries.size()) out.push_back(layer.summaries[edges[i].target]);
    return out;
}

std::vector<DrillDownHit> drill_down_with_projection(const CategoryLayer& layer, std::string_view category,
                                                     std::span<const double> query,
                                                     const Projection& global_projection, std::size_t k) {
    const std::optional<std::size_t> c = lookup(layer, category);
    if (!c || k == 0) return {};
    if (const auto inner = layer.inner_spheres.find(*c); inner != layer.inner_spheres.end())
        return drill_down_inner(inner->second, query, k);

    const CartesianPoint q = unit_direction(global_projection.project(query));
    const std::vector<std::size_t>& members = layer.summaries[*c].member_indices;
    std::optional<std::vector<std::pair<double, std::size_t>>> candidates;
    if (layer.item_directions.size() == layer.item_positions.size())
        candidates = layer.item_directions.nearest_candidates(q, k, members);
    if (!candidates) candidates = scan_members(layer, members, q);
    return nearest_k(std::move(*candidates), members, k, false);
}

std::vector<DrillDownHit> drill_down_group(const CategoryLayer& layer, std::size_t group_index,
                                           std::span<const double> query, std::size_t k) {
    const auto it = layer.group_inner_spheres.find(group_index);
    if (it == layer.group_inner_spheres.end()) return {};
    return drill_down_inner(it->second, query, k);
}

std::vector<InnerSphereReport> inner_sphere_stats(const CategoryLayer& layer) {
    std::vector<InnerSphereReport> reports;
    reports.reserve(layer.inner_spheres.size());
    // The map iterates by category index ascending.
    for (const auto& [index, sphere] : layer.inner_spheres) {
        InnerSphereReport r;
        r.category_name = index < layer.summaries.size() ? layer.summaries[index].name : std::string();
        r.category_index = index;
        r.member_count = sphere.member_indices.size();
        r.projection_type = std::string(sphere.projection.type_name());
        r.inner_evr = sphere.inner_evr;
        r.global_subset_evr = sphere.global_subset_evr;
        r.evr_improvement = sphere.evr_improvement;
        reports.push_back(std::move(r));
    }
    return reports;
}

}  // namespace korvalen
