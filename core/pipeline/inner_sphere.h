// Inner spheres: a projection fitted on one category's (or one domain group's)
// members alone, kept when it preserves clearly more of their variance than the
// global projection does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "geometry/direction_table.h"
#include "geometry/point.h"
#include "pipeline/config.h"
#include "projection/embedding.h"
#include "projection/kernel_pca.h"
#include "projection/pca.h"
#include "projection/variant_projection.h"

namespace korvalen {

enum class InnerProjectionKind { LinearPca, KernelPca };

// The fitted projection of an inner sphere: linear PCA or kernel PCA, both with the
// Fixed 1.0 radial strategy. Immutable; safe to use from several threads.
class InnerProjection final
    : public VariantProjection<InnerProjectionKind, PcaProjection, KernelPcaProjection> {
public:
    using Kind = InnerProjectionKind;
    using VariantProjection::VariantProjection;

    // "LinearPca" or "KernelPca".
    std::string_view type_name() const noexcept;
};

struct InnerSphere {
    InnerProjection projection;
    // Members' positions under the inner projection (rich projection's position), in
    // member order; member_indices are their corpus indices in the same order.
    std::vector<SphericalPoint> projected_members;
    std::vector<std::size_t> member_indices;
    double inner_evr = 0.0;          // explained-variance ratio of the chosen inner projection
    double global_subset_evr = 0.0;  // mean certainty of the members under the global projection
    double evr_improvement = 0.0;    // inner_evr − global_subset_evr
    // The directions of projected_members, for the nearest-member queries; made by
    // index_directions (a fit and a restored layer do it). Left empty, or no longer
    // matching projected_members in size, the queries rebuild each direction instead.
    DirectionTable member_directions;

    void index_directions() { member_directions = DirectionTable(projected_members); }
};

// Inner spheres with at least this many members are never fitted with kernel PCA
// (the size at which a kernel PCA fit becomes costly enough to warn).
inline constexpr std::size_t kMaxKernelMembers = KernelPcaProjection::kWarnRows;

// The inner-sphere fit for the listed members (corpus indices into `embeddings`).
// `global_certainties` holds each member's certainty under the global projection,
// in member order. Linear PCA is fitted first; no inner sphere when it fails or
// gains less than min_evr_improvement over the mean global certainty. From
// kernel_pca_min_size members kernel PCA (median-heuristic bandwidth) replaces it
// when its ratio exceeds the linear one by more than min_kernel_improvement, for
// fewer than kMaxKernelMembers members.
//
// Before it searches any axis, the linear fit offers an upper bound of r_lin (from
// the Gram matrix it forms); when the bound already fails the rule the fit stops
// there. The outcome is the same either way; set_inner_sphere_early_rejection(false)
// turns the shortcut off process-wide (for tests that compare the two).
std::optional<InnerSphere> fit_inner_sphere(std::span<const Embedding> embeddings,
                                            std::span<const std::size_t> members,
                                            std::span<const double> global_certainties,
                                            const InnerSphereConfig& config);

// The same fit with the linear projection solved on the members' moments (the
// moments of their rows, or pooled from the moments of parts that together hold
// them); `moments.count` must be the member count. When
// PcaProjection::fits_by_moments(members, dim) holds and the moments are those of the
// members' rows, the sphere is fit_inner_sphere's bit for bit; pooled moments give it
// up to rounding.
std::optional<InnerSphere> fit_inner_sphere_from_moments(std::span<const Embedding> embeddings,
                                                         std::span<const std::size_t> members,
                                                         std::span<const double> global_certainties,
                                                         const PcaProjection::Moments& moments,
                                                         const InnerSphereConfig& config);

// The members a fit reads when at most config.max_fit_rows may be read: all of them
// when max_fit_rows is 0 or not exceeded, else a seeded sample of max_fit_rows
// members (the same for the same member list), in member order.
std::vector<std::size_t> inner_sphere_fit_sample(std::span<const std::size_t> members, std::uint64_t max_fit_rows);

// fit_inner_sphere with the linear (and kernel) fit over inner_sphere_fit_sample's
// members; every member is still placed and counted in global_subset_evr. Without a
// sample it is fit_inner_sphere.
std::optional<InnerSphere> fit_inner_sphere_sampled(std::span<const Embedding> embeddings,
                                                    std::span<const std::size_t> members,
                                                    std::span<const double> global_certainties,
                                                    const InnerSphereConfig& config);

// Whether inner-sphere fits stop early when the bound proves a rejection (on by default).
void set_inner_sphere_early_rejection(bool on) noexcept;
bool inner_sphere_early_rejection() noexcept;

}  // namespace korvalen
