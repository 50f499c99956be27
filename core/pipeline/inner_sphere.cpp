#include "pipeline/inner_sphere.h"

#include <atomic>
#include <utility>

#include "projection/radial.h"
#include "support/contract.h"

namespace korvalen {

namespace {
std::atomic<bool> early_rejection{true};
}  // namespace

void set_inner_sphere_early_rejection(bool on) noexcept { early_rejection.store(on, std::memory_order_relaxed); }

bool inner_sphere_early_rejection() noexcept { return early_rejection.load(std::memory_order_relaxed); }

std::string_view InnerProjection::type_name() const noexcept {
    return kind() == Kind::LinearPca ? "LinearPca" : "KernelPca";
}

std::optional<InnerSphere> fit_inner_sphere(std::span<const Embedding> embeddings,
                                            std::span<const std::size_t> members,
                                            std::span<const double> global_certainties,
                                            const InnerSphereConfig& config) {
    KORVALEN_ASSERT(global_certainties.size() == members.size(), "inner sphere needs one global certainty per member");
    if (members.empty()) return std::nullopt;  // nothing to fit (the PCA fit would refuse it too)
    double certainty_sum = 0.0;
    for (const double c : global_certainties) certainty_sum += c;
    const double global_subset_evr = certainty_sum / static_cast<double>(global_certainties.size());

    std::vector<std::span<const double>> rows;
    rows.reserve(members.size());
    for (const std::size_t m : members) rows.push_back(embeddings[m].span());
    // The rejection rule below, applied first to an upper bound of r_lin that the
    // fit offers before it searches any axis: a sphere rejected there is one the
    // rule rejects (r_lin <= bound, and the subtraction is monotone).
    PcaProjection::FitGate gate;
    if (inner_sphere_early_rejection())
        gate = [&](double bound) { return !(bound - global_subset_evr < config.min_evr_improvement); };
    auto fitted = PcaProjection::fit_gated(std::span<const std::span<const double>>(rows), RadialStrategy::fixed(1.0),
                                           gate);
    if (!fitted || !*fitted) return std::nullopt;
    std::optional<PcaProjection>& linear = *fitted;
    const double r_lin = linear->explained_variance_ratio();
    if (r_lin - global_subset_evr < config.min_evr_improvement) return std::nullopt;

    std::optional<InnerProjection> chosen;
    double inner_evr = r_lin;
    // A kernel ratio is at most 1, so when r_lin + min_kernel_improvement >= 1 the
    // kernel fit could never be chosen and is skipped (same result, no O(n²) fit).
    // Kernel PCA holds an n × n kernel matrix: from kMaxKernelMembers members an
    // inner sphere stays linear, so a large category or group cannot exhaust memory
    // (100,000 members would need tens of gigabytes) or dominate the build.
    if (members.size() >= config.kernel_pca_min_size && members.size() < kMaxKernelMembers &&
        r_lin + config.min_kernel_improvement < 1.0) {
        std::vector<Embedding> subset;
        subset.reserve(members.size());
        for (const std::size_t m : members) subset.push_back(embeddings[m]);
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
    sphere.projected_members.reserve(members.size());
    for (const std::size_t m : members)
        sphere.projected_members.push_back(sphere.projection.project_rich(embeddings[m].span()).position);
    sphere.index_directions();
    return sphere;
}

}  // namespace korvalen
