#include "geometry/direction_table.h"

#include <algorithm>
#include <functional>
#include <limits>

#include "geometry/distance.h"
#include "support/top_k.h"

namespace korvalen {

// Why the margin is safe. Let q and v be stored directions whose squared lengths are
// within τ = 1e-14 of 1 (checked), so |q|·|v| is within 2.1e-14 of 1, and let θ be
// the exact angle between them. With u = 2^-53:
//  - the computed dot c = q·v (three products, two sums) is within 3.4e-16·|q||v|
//    of the exact dot |q||v|·cos θ, so |c − cos θ| ≤ η = 2.2e-14;
//  - the computed cross product is within √2·γ2·|q||v| ≈ 3.2e-16 of the exact one and
//    its norm adds a relative 2.5u, so the point (|q × v|, q · v) handed to atan2 is
//    within 8e-16 of (R sin θ, R cos θ), R ≈ 1, which moves its angle by at most
//    8e-16; atan2 itself is within a few ulps (≤ 1.8e-15 below π). So the computed
//    angle d is within ξ = 3e-15 of θ.
// For entries i, j with c_i − c_j > δ: cos θ_i − cos θ_j > δ − 2η, and as
// |cos a − cos b| ≤ |a − b|, θ_j − θ_i > δ − 2η, so d_j − d_i > δ − 2η − 2ξ > 0 for
// δ ≥ 5e-14. kDotMargin = 1e-12 leaves a factor of 20 (room for an atan2 hundreds
// of ulps off). Hence an entry whose dot lies more than δ below the k-th largest dot
// has k entries at strictly smaller exact angle and cannot be among the k nearest,
// whatever the position tie-break. An entry with a NaN component has a NaN dot and a
// NaN exact angle, and sorts after every finite one.

namespace {

constexpr std::size_t kBlock = 256;

bool unit_length(double x, double y, double z) noexcept {
    return std::abs((x * x + y * y + z * z) - 1.0) <= DirectionTable::kUnitTolerance;
}

bool has_nan(double x, double y, double z) noexcept { return std::isnan(x) || std::isnan(y) || std::isnan(z); }

}  // namespace

DirectionTable::DirectionTable(std::span<const SphericalPoint> points) : dirs_(points) {
    for (std::size_t i = 0; i < dirs_.size(); ++i) {
        const CartesianPoint c = dirs_.at(i);
        // A NaN entry sorts last by any route; any other entry must be of unit length.
        if (!has_nan(c.x, c.y, c.z) && !unit_length(c.x, c.y, c.z)) near_unit_ = false;
    }
}

template <bool kAll>
std::optional<std::vector<std::pair<double, std::size_t>>> DirectionTable::candidates(
    CartesianPoint query, std::size_t k, std::span<const std::size_t> rows) const {
    if (!near_unit_ || !std::isfinite(query.x) || !std::isfinite(query.y) || !std::isfinite(query.z) ||
        !unit_length(query.x, query.y, query.z))
        return std::nullopt;
    constexpr bool all = kAll;
    const std::size_t m = all ? size() : rows.size();
    const std::size_t n = size();
    std::vector<std::pair<double, std::size_t>> out;
    if (k == 0) return out;

    const auto every_entry = [&] {
        out.clear();
        out.reserve(m);
        for (std::size_t pos = 0; pos < m; ++pos) {
            const std::size_t r = all ? pos : rows[pos];
            if (r < n) out.emplace_back(direction_angle(query, at(r)), pos);
        }
        return out;
    };
    if (k >= m) return every_entry();

    const double qx = query.x, qy = query.y, qz = query.z;
    const double* const xs = dirs_.x.data();
    const double* const ys = dirs_.y.data();
    const double* const zs = dirs_.z.data();
    std::vector<double> best;  // min-heap of the k largest dots seen
    best.reserve(k);
    std::vector<std::pair<double, std::size_t>> kept;  // (dot, position) at or above `lower` when seen
    std::size_t compact_at = std::max<std::size_t>(2 * k, 4096);
    double lower = -std::numeric_limits<double>::infinity();
    double dots[kBlock];
    for (std::size_t start = 0; start < m; start += kBlock) {
        const std::size_t len = std::min(kBlock, m - start);
        if constexpr (all) {
            for (std::size_t i = 0; i < len; ++i)
                dots[i] = xs[start + i] * qx + ys[start + i] * qy + zs[start + i] * qz;
        } else {
            for (std::size_t i = 0; i < len; ++i) {
                const std::size_t r = rows[start + i];
                dots[i] = r < n ? xs[r] * qx + ys[r] * qy + zs[r] * qz : std::numeric_limits<double>::quiet_NaN();
            }
        }
        for (std::size_t i = 0; i < len; ++i) {
            const double c = dots[i];
            if (!(c >= lower)) continue;  // also drops NaN
            kept.emplace_back(c, start + i);
            if (offer_top_k(best, k, c, std::greater<>()) && best.size() == k) lower = best.front() - kDotMargin;
        }
        if (kept.size() >= compact_at) {
            std::erase_if(kept, [lower](const std::pair<double, std::size_t>& e) { return e.first < lower; });
            compact_at = std::max(compact_at, 2 * kept.size());
        }
    }
    // Fewer than k finite entries: every one is in the answer, followed by NaN ones.
    if (best.size() < k) return every_entry();

    out.reserve(kept.size());
    for (const auto& [c, pos] : kept) {
        if (c < lower) continue;
        out.emplace_back(direction_angle(query, at(all ? pos : rows[pos])), pos);
    }
    return out;
}

std::optional<std::vector<std::pair<double, std::size_t>>> DirectionTable::nearest_candidates(CartesianPoint query,
                                                                                              std::size_t k) const {
    return candidates<true>(query, k, {});
}

std::optional<std::vector<std::pair<double, std::size_t>>> DirectionTable::nearest_candidates(
    CartesianPoint query, std::size_t k, std::span<const std::size_t> rows) const {
    return candidates<false>(query, k, rows);
}

}  // namespace korvalen
