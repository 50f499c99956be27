#include "geometry/curvature.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "geometry/distance.h"
#include "geometry/total_order.h"
#include "geometry/vec3.h"
#include "support/parallel.h"

namespace korvalen {

double spherical_excess(SphericalPoint a, SphericalPoint b, SphericalPoint c) noexcept {
    const CartesianPoint u = unit_direction(a), v = unit_direction(b), w = unit_direction(c);
    return excess_from_sides(angle_between(v, w), angle_between(u, w), angle_between(u, v));
}

std::vector<double> curvature_signature(std::size_t vertex, std::span<const SphericalPoint> points) {
    const std::size_t n = points.size();
    if (vertex >= n || n < 3) return {};
    std::vector<CartesianPoint> dirs(n);
    for (std::size_t i = 0; i < n; ++i) dirs[i] = unit_direction(points[i]);
    // Sides from the vertex are shared by a whole row, so compute them once.
    std::vector<double> from_vertex(n);
    for (std::size_t i = 0; i < n; ++i) from_vertex[i] = angle_between(dirs[vertex], dirs[i]);

    // Row f holds the pairs (f, g), g > f; its offset among all pairs (vertex
    // excluded) is fixed, so rows fill one array in parallel.
    const std::size_t m = n - 1;  // points other than the vertex
    std::vector<std::int64_t> keys(m * (m - 1) / 2);
    auto rank = [&](std::size_t i) { return i < vertex ? i : i - 1; };  // index among the m others
    parallel::for_each_index(n, 128, [&](std::size_t f) {
        if (f == vertex) return;
        const std::size_t rf = rank(f);
        std::size_t at = rf * (2 * m - rf - 1) / 2;
        for (std::size_t g = f + 1; g < n; ++g) {
            if (g == vertex) continue;
            const double e = excess_from_sides(angle_between(dirs[f], dirs[g]), from_vertex[g], from_vertex[f]);
            keys[at++] = total_order_key(e);
        }
    });
    std::sort(keys.begin(), keys.end());
    std::vector<double> out(keys.size());
    std::transform(keys.begin(), keys.end(), out.begin(), from_total_order_key);
    return out;
}

}  // namespace korvalen
