#include "geometry/caps.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "geometry/cap_set.h"
#include "geometry/constants.h"
#include "geometry/distance.h"
#include "geometry/sampling.h"
#include "geometry/vec3.h"
#include "support/parallel.h"

namespace korvalen {

namespace {

inline double angle_between(CartesianPoint u, CartesianPoint v) noexcept {
    return std::atan2(vec3::norm(vec3::cross(u, v)), vec3::dot(u, v));
}

// Angular slack of the pruning tests below. Containment is decided on a rounded
// dot product (error ~3e-16), which near cos h = 1 can admit a direction up to
// ~2.5e-8 rad beyond the half-angle; 1e-6 rad keeps every pruned test certain.
constexpr double kSlack = 1e-6;

// The half-angle the containment rule really uses: p · c >= cos h depends on h
// only through cos h, so h and −h, or h and 2π − h, are the same cap.
inline double effective_half_angle(double h) noexcept { return std::acos(std::clamp(std::cos(h), -1.0, 1.0)); }

inline double cap_area(double h) noexcept { return 2.0 * kPi * (1.0 - std::cos(h)); }

double intersection_area(CartesianPoint u, CartesianPoint v, double ra, double rb) noexcept {
    const double d = angle_between(u, v);
    if (d >= ra + rb) return 0.0;
    if (ra >= rb + d) return cap_area(rb);
    if (rb >= ra + d) return cap_area(ra);
    // The complements (caps of π − ra and π − rb round the antipodes) are disjoint:
    // together the caps cover the sphere and the boundary circles never cross, so
    // the lens below does not exist; the intersection is everything the two caps
    // cover twice.
    if (d >= (kPi - ra) + (kPi - rb)) return std::max(0.0, cap_area(ra) + cap_area(rb) - 4.0 * kPi);
    const double cos_d = std::cos(d), sin_d = std::sin(d);
    // Centres (nearly) equal: the smaller cap. Centres (nearly) opposite: the band
    // between the two boundary circles, which is empty here (ra + rb <= π up to
    // rounding); the lens below divides by sin d.
    if (std::abs(sin_d) < 1e-15) {
        return cos_d > 0.0 ? cap_area(std::min(ra, rb)) : std::max(0.0, cap_area(ra) + cap_area(rb) - 4.0 * kPi);
    }
    const double cos_a = std::cos(ra), cos_b = std::cos(rb);
    const double angle_a = std::acos(std::clamp((cos_b - cos_d * cos_a) / (sin_d * std::sin(ra)), -1.0, 1.0));
    const double angle_b = std::acos(std::clamp((cos_a - cos_d * cos_b) / (sin_d * std::sin(rb)), -1.0, 1.0));
    const double s = (ra + rb + d) / 2.0;
    const double p = std::tan(s / 2.0) * std::tan((s - ra) / 2.0) * std::tan((s - rb) / 2.0) * std::tan((s - d) / 2.0);
    return 2.0 * angle_a * (1.0 - cos_a) + 2.0 * angle_b * (1.0 - cos_b) - 8.0 * std::atan(std::sqrt(std::max(p, 0.0)));
}

}  // namespace

double cap_intersection_area(SphericalPoint a, SphericalPoint b, double ra, double rb) noexcept {
    return intersection_area(unit_direction(a), unit_direction(b), ra, rb);
}

std::vector<PairwiseOverlap> pairwise_overlaps(std::span<const SphericalPoint> centres,
                                               std::span<const double> half_angles) {
    KORVALEN_ASSERT(centres.size() == half_angles.size(), "caps need one half-angle per centre");
    const std::size_t n = centres.size();
    if (n < 2) return {};
    std::vector<CartesianPoint> dirs(n);
    for (std::size_t i = 0; i < n; ++i) dirs[i] = unit_direction(centres[i]);
    std::vector<std::vector<PairwiseOverlap>> rows(n);
    parallel::for_each_index(n, 128, [&](std::size_t i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            const double area = intersection_area(dirs[i], dirs[j], half_angles[i], half_angles[j]);
            if (area > 1e-15) rows[i].push_back({i, j, area});
        }
    });
    std::vector<PairwiseOverlap> out;
    for (auto& row : rows) out.insert(out.end(), row.begin(), row.end());
    std::stable_sort(out.begin(), out.end(),
                     [](const PairwiseOverlap& a, const PairwiseOverlap& b) { return a.area > b.area; });
    return out;
}

CoverageEstimate estimate_coverage(std::span<const SphericalPoint> centres, std::span<const double> half_angles,
                                   std::size_t samples, const StopCheck& stop) {
    const CapSet caps(centres, half_angles);
    if (samples == 0) return {};
    struct Counts {
        std::size_t covered = 0, doubly = 0;
    };
    Counts total;
    stream_sample_blocks(
        kCoverageSeed, samples, stop, [] { return Counts{}; },
        [&](std::size_t begin, std::size_t end, LcgSampler& sampler, Counts& c) {
            for (std::size_t i = begin; i < end; ++i) {
                const std::size_t hits = caps.count_containing(sampler.next_direction());
                c.covered += hits >= 1;
                c.doubly += hits >= 2;
            }
        },
        [&](const Counts& c) {
            total.covered += c.covered;
            total.doubly += c.doubly;
        });
    const auto n = static_cast<double>(samples);
    CoverageEstimate est;
    est.coverage_fraction = static_cast<double>(total.covered) / n;
    est.covered_area = 4.0 * kPi * static_cast<double>(total.covered) / n;
    est.overlap_area = 4.0 * kPi * static_cast<double>(total.doubly) / n;
    est.void_samples = samples - total.covered;
    est.total_samples = samples;
    return est;
}

double cap_exclusivity(std::size_t cap_index, std::span<const SphericalPoint> centres,
                       std::span<const double> half_angles, std::size_t samples, const StopCheck& stop) {
    KORVALEN_ASSERT(cap_index < centres.size(), "cap_index " + std::to_string(cap_index) + " out of bounds for " +
                                                    std::to_string(centres.size()) + " caps");
    const CapSet caps(centres, half_angles);
    const std::size_t n = caps.size();
    const CartesianPoint own{caps.x[cap_index], caps.y[cap_index], caps.z[cap_index]};
    const double own_cos = caps.cos_half[cap_index];
    const double own_h = effective_half_angle(half_angles[cap_index]);

    // Caps that could contain a direction of cap i. A NaN centre or half-angle
    // contains nothing, so it is left out too (its test is never true).
    std::vector<double> ox, oy, oz, oc;
    for (std::size_t j = 0; j < n; ++j) {
        if (j == cap_index) continue;
        const CartesianPoint c{caps.x[j], caps.y[j], caps.z[j]};
        const double reach = own_h + effective_half_angle(half_angles[j]) + kSlack;
        if (!(angle_between(own, c) <= reach)) continue;
        ox.push_back(c.x);
        oy.push_back(c.y);
        oz.push_back(c.z);
        oc.push_back(caps.cos_half[j]);
    }
    const std::size_t m = ox.size();

    // Heights a direction of cap i can have: its polar angle is within own_h of the
    // centre's (the drawn z is the direction's exact height).
    const double polar = std::acos(std::clamp(own.z, -1.0, 1.0));
    const double z_low = std::cos(std::min(kPi, polar + own_h + kSlack));
    const double z_high = std::cos(std::max(0.0, polar - own_h - kSlack));
    const bool nan_cap = std::isnan(own_cos) || std::isnan(polar);

    struct Counts {
        std::size_t inside = 0, exclusive = 0;
    };
    Counts total;
    if (!nan_cap) {
        stream_sample_blocks(
            kExclusivitySeed + cap_index, samples, stop, [] { return Counts{}; },
            [&](std::size_t begin, std::size_t end, LcgSampler& sampler, Counts& c) {
                for (std::size_t i = begin; i < end; ++i) {
                    // The two draws of LcgSampler::next_direction, evaluated the same way.
                    const double u1 = sampler.next_uniform();
                    const double z = 2.0 * sampler.next_uniform() - 1.0;
                    if (z < z_low || z > z_high) continue;
                    const double alpha = kTwoPi * u1;
                    const double rho = std::sqrt(1.0 - z * z);
                    const CartesianPoint p{rho * std::cos(alpha), rho * std::sin(alpha), z};
                    if (!(p.x * own.x + p.y * own.y + p.z * own.z >= own_cos)) continue;
                    ++c.inside;
                    bool alone = true;
                    for (std::size_t j = 0; j < m && alone; ++j) {
                        alone = !(p.x * ox[j] + p.y * oy[j] + p.z * oz[j] >= oc[j]);
                    }
                    c.exclusive += alone;
                }
            },
            [&](const Counts& c) {
                total.inside += c.inside;
                total.exclusive += c.exclusive;
            });
    }
    if (total.inside == 0) return 1.0;
    return static_cast<double>(total.exclusive) / static_cast<double>(total.inside);
}

double region_coherence(SphericalPoint centre, std::span<const SphericalPoint> points, double half_angle) noexcept {
    if (half_angle <= 0.0 || points.empty()) return 0.0;
    std::size_t count = 0;
    for (const SphericalPoint& p : points) count += angular_distance(centre, p) <= half_angle;
    const double share = 2.0 * kPi * (1.0 - std::cos(half_angle)) / (4.0 * kPi);
    if (share < kEpsilon) return 0.0;
    return (static_cast<double>(count) / static_cast<double>(points.size())) / share;
}

}  // namespace korvalen
