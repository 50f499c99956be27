#include "pipeline/inner_sphere.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>

#include "projection/radial.h"
#include "projection/rng.h"
#include "support/contract.h"
#include "support/parallel.h"

namespace korvalen {

namespace {
std::atomic<bool> early_rejection{true};
// Members projected per task when a sphere places its members on the workers.
constexpr std::size_t kParallelMembers = 4096;
constexpr std::uint64_t kFitSampleSeed = 0x5EED1A7E5u;
}  // namespace

void set_inner_sphere_early_rejection(bool on) noexcept { early_rejection.store(on, std::memory_order_relaxed); }

bool inner_sphere_early_rejection() noexcept { return early_rejection.load(std::memory_order_relaxed); }

std::string_view InnerProjection::type_name() const noexcept {
    return kind() == Kind::LinearPca ? "LinearPca" : "KernelPca";
}

namespace {

// The inner-sphere fit with the linear projection from `linear_fit(gate)` (nullopt:
// the fit failed or the gate abandoned it) and the kernel fit over `fit_members`.
template <typename LinearFit>
std::optional<InnerSphere> fit_with(std::span<const Embedding> embeddings, std::span<const std::size_t> members,
                                    std::span<const std::size_t> fit_members,
                                    std::span<const double> global_certainties, const InnerSphereConfig& config,
                                    LinearFit&& linear_fit) {
    KORVALEN_ASSERT(global_certainties.size() == members.size(), "inner sphere needs one global certainty per member");
    if (members.empty() || fit_members.empty()) return std::nullopt;  // nothing to fit (the PCA fit would refuse it too)
    double certainty_sum = 0.0;
    for (const double c : global_certainties) certainty_sum += c;
    const double global_subset_evr = certainty_sum / static_cast<double>(global_certainties.size());

    // The rejection rule below, applied first to an upper bound of r_lin that the
    // fit offers before it searches any axis: a sphere rejected there is one the
    // rule rejects (r_lin <= bound, and the subtraction is monotone).
    PcaProjection::FitGate gate;
    if (inner_sphere_early_rejection())
        gate = [&](double bound) { return !(bound - global_subset_evr < config.min_evr_improvement); };
    std::optional<PcaProjection> linear = linear_fit(gate);
    if (!linear) return std::nullopt;
    const double r_lin = linear->explained_variance_ratio();
    if (r_lin - global_subset_evr < config.min_evr_improvement) return std::nullopt;

    std::optional<InnerProjection> chosen;
    double inner_evr = r_lin;
    // A kernel ratio is at most 1, so when r_lin + min_kernel_improvement >= 1 the
    // kernel fit could never be chosen and is skipped (same result, no O(n²) fit).
    // Kernel PCA holds an n × n kernel matrix: from kMaxKernelMembers members an
    // inner sphere stays linear, so a large category or group cannot exhaust memory
    // (100,000 members would need tens of gigabytes) or dominate the build.
    if (fit_members.size() >= config.kernel_pca_min_size && fit_members.size() < kMaxKernelMembers &&
        r_lin + config.min_kernel_improvement < 1.0) {
        std::vector<Embedding> subset;
        subset.reserve(fit_members.size());
        for (const std::size_t m : fit_members) subset.push_back(embeddings[m]);
        auto kernel = KernelPcaProjection::fit(subset, RadialStrategy::fixed(1.0));
        if (kernel) {
            const double r_ker = kernel->explained_variance_ratio();
            if (r_ker > r_lin + config.min_kernel_improvement) {
                chosen.emplace(std::move(*kernel));
                inner_evr = r_ker;
            }
        }
    }
    if (!chosen) chosen.emplace(std::move(*linear));

    InnerSphere sphere{std::move(*chosen), {}, {members.begin(), members.end()}, inner_evr, global_subset_evr,
                       inner_evr - global_subset_evr};
    // Each member's position depends on its row alone: any number of workers gives
    // the same list. project(x) is project_rich(x).position (the Fixed radius needs
    // no certainty, which the plain projection skips).
    sphere.projected_members.resize(members.size());
    parallel::for_each_index(members.size(), kParallelMembers, [&](std::size_t i) {
        sphere.projected_members[i] = sphere.projection.project(embeddings[members[i]].span());
    });
    sphere.index_directions();
    return sphere;
}

std::vector<std::span<const double>> member_rows(std::span<const Embedding> embeddings,
                                                 std::span<const std::size_t> members) {
    std::vector<std::span<const double>> rows;
    rows.reserve(members.size());
    for (const std::size_t m : members) rows.push_back(embeddings[m].span());
    return rows;
}

}  // namespace

std::optional<InnerSphere> fit_inner_sphere(std::span<const Embedding> embeddings,
                                            std::span<const std::size_t> members,
                                            std::span<const double> global_certainties,
                                            const InnerSphereConfig& config) {
    return fit_with(embeddings, members, members, global_certainties, config,
                    [&](const PcaProjection::FitGate& gate) -> std::optional<PcaProjection> {
                        const std::vector<std::span<const double>> rows = member_rows(embeddings, members);
                        auto fitted = PcaProjection::fit_gated(std::span<const std::span<const double>>(rows),
                                                               RadialStrategy::fixed(1.0), gate);
                        if (!fitted || !*fitted) return std::nullopt;
                        return std::move(**fitted);
                    });
}

std::optional<InnerSphere> fit_inner_sphere_from_moments(std::span<const Embedding> embeddings,
                                                         std::span<const std::size_t> members,
                                                         std::span<const double> global_certainties,
                                                         const PcaProjection::Moments& moments,
                                                         const InnerSphereConfig& config) {
    KORVALEN_ASSERT(moments.count == members.size(), "inner sphere moments must cover the members");
    return fit_with(embeddings, members, members, global_certainties, config,
                    [&](const PcaProjection::FitGate& gate) -> std::optional<PcaProjection> {
                        if (moments.count == 0 || moments.dim < 3) return std::nullopt;
                        return PcaProjection::fit_moments_gated(moments, RadialStrategy::fixed(1.0), gate);
                    });
}

std::vector<std::size_t> inner_sphere_fit_sample(std::span<const std::size_t> members, std::uint64_t max_fit_rows) {
    if (max_fit_rows == 0 || members.size() <= max_fit_rows) return {members.begin(), members.end()};
    // A partial Fisher–Yates shuffle of the positions from a fixed seed, mixed with the
    // member count, then the chosen members in member order.
    const std::size_t n = members.size();
    const auto want = static_cast<std::size_t>(max_fit_rows);
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    SplitMix64 rng(kFitSampleSeed ^ static_cast<std::uint64_t>(n));
    for (std::size_t i = 0; i < want; ++i) {
        const std::size_t j = i + static_cast<std::size_t>(rng.next_u64() % static_cast<std::uint64_t>(n - i));
        std::swap(order[i], order[j]);
    }
    order.resize(want);
    std::sort(order.begin(), order.end());
    std::vector<std::size_t> out(want);
    for (std::size_t i = 0; i < want; ++i) out[i] = members[order[i]];
    return out;
}

std::optional<InnerSphere> fit_inner_sphere_sampled(std::span<const Embedding> embeddings,
                                                    std::span<const std::size_t> members,
                                                    std::span<const double> global_certainties,
                                                    const InnerSphereConfig& config) {
    const std::vector<std::size_t> sample = inner_sphere_fit_sample(members, config.max_fit_rows);
    if (sample.size() == members.size()) return fit_inner_sphere(embeddings, members, global_certainties, config);
    return fit_with(embeddings, members, sample, global_certainties, config,
                    [&](const PcaProjection::FitGate& gate) -> std::optional<PcaProjection> {
                        const std::vector<std::span<const double>> rows = member_rows(embeddings, sample);
                        auto fitted = PcaProjection::fit_gated(std::span<const std::span<const double>>(rows),
                                                               RadialStrategy::fixed(1.0), gate);
                        if (!fitted || !*fitted) return std::nullopt;
                        return std::move(**fitted);
                    });
}

}  // namespace korvalen
