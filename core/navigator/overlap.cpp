#include "navigator/overlap.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "geometry/caps.h"
#include "geometry/cap_set.h"
#include "geometry/constants.h"
#include "geometry/distance.h"
#include "geometry/vec3.h"
#include "navigator/coverage.h"
#include "navigator/sample_stream.h"
#include "pipeline/category_layer.h"
#include "support/contract.h"
#include "support/parallel.h"

namespace korvalen {

namespace {

// Angular slack of the pruning tests below. Containment is decided on a rounded
// dot product (error ~3e-16), which near cos h = 1 can admit a direction up to
// ~2.5e-8 rad beyond the half-angle; 1e-6 rad keeps every pruned test certain.
constexpr double kSlack = 1e-6;

// The half-angle the containment rule really uses: p · c >= cos h depends on h
// only through cos h, so h and −h, or h and 2π − h, are the same cap.
inline double effective_half_angle(double h) noexcept { return std::acos(std::clamp(std::cos(h), -1.0, 1.0)); }

inline double angle_between(CartesianPoint u, CartesianPoint v) noexcept {
    return std::atan2(vec3::norm(vec3::cross(u, v)), vec3::dot(u, v));
}

}  // namespace

double stream_cap_exclusivity(std::size_t cap_index, std::span<const SphericalPoint> centres,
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
        navigator_detail::stream_samples(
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

OverlapReport overlap_analysis(std::span<const CategorySummary> summaries, std::size_t samples,
                               const StopCheck& stop) {
    std::vector<SphericalPoint> centres;
    std::vector<double> half_angles;
    category_caps(summaries, centres, half_angles);
    OverlapReport report;
    for (const PairwiseOverlap& o : pairwise_overlaps(centres, half_angles)) {
        report.pairs.push_back({o.first, o.second, summaries[o.first].name, summaries[o.second].name, o.area});
    }
    const std::size_t n = summaries.size();
    report.exclusivity.resize(n);
    for (std::size_t c = 0; c < n; ++c) report.exclusivity[c].category = summaries[c].name;
    if (samples >= navigator_detail::kBlocksPerBatch * kSampleBlock) {
        // Long streams: one cap at a time, its sample blocks on the pool, and a stop
        // request seen between batches.
        for (std::size_t c = 0; c < n && !stop(); ++c) {
            report.exclusivity[c].exclusivity = stream_cap_exclusivity(c, centres, half_angles, samples, stop);
        }
        return report;
    }
    // Short streams: whole caps on the pool (a parallel region per cap would cost
    // more than its few blocks), a stop request seen between cap batches.
    constexpr std::size_t kCapBatch = 32;
    for (std::size_t first = 0; first < n && !stop(); first += kCapBatch) {
        const std::size_t count = std::min(kCapBatch, n - first);
        parallel::for_each_index(count, 2, [&](std::size_t r) {
            report.exclusivity[first + r].exclusivity =
                stream_cap_exclusivity(first + r, centres, half_angles, samples);
        });
    }
    return report;
}

}  // namespace korvalen
