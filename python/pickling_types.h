// The saved forms of the classes that pickle: the fields of each boxed value in
// order (see pickling.h for the layout), and the checked forms of the points and
// projections, whose values must fit together before an object may use them.
#pragma once

#include "meta/feedback.h"
#include "navigator/antipodal.h"
#include "navigator/curvature.h"
#include "navigator/lunes.h"
#include "navigator/voronoi.h"
#include "navigator_detail.h"
#include "pipeline_detail.h"
#include "pickling.h"
#include "projection/kernel_pca.h"
#include "projection/laplacian.h"
#include "projection/pca.h"
#include "projection/projected_point.h"
#include "projection/random_projection.h"
#include "projection/umap.h"
#include "pipeline/result_values.h"

namespace korvalen::py::state {

KORVALEN_STATE_ENUM(BridgeClassification, BridgeClassification::Weak);
KORVALEN_STATE_ENUM(BridgeRelation, BridgeRelation::HistoricalLink);
KORVALEN_STATE_ENUM(WarningSeverity, WarningSeverity::Critical);
KORVALEN_STATE_ENUM(InnerProjectionType, InnerProjectionType::KernelPca);

KORVALEN_STATE_FIELDS(SphericalPoint, v.r, v.theta, v.phi);
KORVALEN_STATE_FIELDS(CartesianPoint, v.x, v.y, v.z);
KORVALEN_STATE_FIELDS(GeoPoint, v.lat, v.lon, v.alt);
KORVALEN_STATE_FIELDS(ProjectedPoint, v.position, v.certainty, v.intensity, v.projection_magnitude);

KORVALEN_STATE_FIELDS(NearestHitValue, v.id, v.category, v.distance, v.certainty, v.intensity);
KORVALEN_STATE_FIELDS(PathStepValue, v.id, v.category, v.cumulative_distance, v.hop_distance, v.bridge_strength);
KORVALEN_STATE_FIELDS(PathResultValue, v.total_distance, v.steps);
KORVALEN_STATE_FIELDS(GlobInfoValue, v.id, v.centroid, v.member_count, v.radius, v.top_categories);
KORVALEN_STATE_FIELDS(ManifoldInfoValue, v.centroid, v.normal, v.variance_ratio);
KORVALEN_STATE_FIELDS(CategorySummaryValue, v.name, v.member_count, v.centroid_theta, v.centroid_phi,
                      v.angular_spread, v.cohesion, v.bridge_quality);
KORVALEN_STATE_FIELDS(BridgeItemValue, v.item_index, v.source_category, v.target_category, v.affinity_to_source,
                      v.affinity_to_target, v.bridge_strength, v.classification, v.relation);
KORVALEN_STATE_FIELDS(CategoryPathStepValue, v.category_index, v.category_name, v.cumulative_distance,
                      v.bridges_to_next, v.hop_confidence);
KORVALEN_STATE_FIELDS(CategoryPathResultValue, v.total_distance, v.steps, v.path_confidence);
KORVALEN_STATE_FIELDS(DrillDownHitValue, v.item_index, v.distance, v.used_inner_sphere);
KORVALEN_STATE_FIELDS(InnerSphereValue, v.category_name, v.category_index, v.member_count, v.projection_type,
                      v.inner_evr, v.global_subset_evr, v.evr_improvement);
KORVALEN_STATE_FIELDS(DomainGroupValue, v.member_categories, v.category_names, v.centroid_theta, v.centroid_phi,
                      v.angular_spread, v.cohesion, v.total_items);
KORVALEN_STATE_FIELDS(ProjectionWarningValue, v.message, v.evr, v.severity);

KORVALEN_STATE_FIELDS(AntipodalItem, v.category, v.item_index, v.distance);
KORVALEN_STATE_FIELDS(AntipodalReport, v.category_name, v.items, v.antipodal_item_count,
                      v.dominant_antipodal_category, v.centroid, v.antipode, v.antipodal_coherence);
KORVALEN_STATE_FIELDS(CoverageEstimate, v.coverage_fraction, v.covered_area, v.overlap_area, v.void_samples,
                      v.total_samples);
KORVALEN_STATE_FIELDS(VoronoiCellReport, v.category_name, v.cell_area, v.item_count, v.territorial_efficiency,
                      v.graph_neighbor_overlap, v.neighbor_indices, v.voronoi_neighbors);
KORVALEN_STATE_FIELDS(CurvatureTriple, v.indices, v.categories, v.excess);
KORVALEN_STATE_FIELDS(LuneReport, v.a, v.b, v.category_a, v.category_b, v.a_leaning_count, v.b_leaning_count,
                      v.on_bisector_count, v.asymmetry);
KORVALEN_STATE_FIELDS(FeedbackEvent, v.corpus_id, v.query_id, v.score, v.timestamp);
KORVALEN_STATE_FIELDS(navigator_detail::ReportValue, v.antipodal, v.coverage, v.voronoi, v.top_curvature_triples,
                      v.lunes, v.num_categories, v.num_items, v.explained_variance_ratio);

}  // namespace korvalen::py::state

namespace korvalen::py {

// The validated points: a restored SphericalPoint or GeoPoint passes the same checks
// as the constructor ("invalid theta ..."), so no state makes a point the
// constructor refuses.
template <>
struct Pickled<SphericalPoint> {
    static void write(state::Writer& w, const SphericalPoint& v) { state::write(w, v); }
    static std::optional<SphericalPoint> read(state::Reader& r);
};
template <>
struct Pickled<GeoPoint> {
    static void write(state::Writer& w, const GeoPoint& v) { state::write(w, v); }
    static std::optional<GeoPoint> read(state::Reader& r);
};

// The projections: every fitted array, checked for sizes that fit together.
#define KORVALEN_PICKLED_DECL(T)                                   \
    template <>                                                    \
    struct Pickled<T> {                                            \
        static void write(state::Writer& w, const T& v);           \
        static std::optional<T> read(state::Reader& r);            \
    }
KORVALEN_PICKLED_DECL(PcaProjection);
KORVALEN_PICKLED_DECL(RandomProjection);
KORVALEN_PICKLED_DECL(KernelPcaProjection);
KORVALEN_PICKLED_DECL(LaplacianEigenmapProjection);
KORVALEN_PICKLED_DECL(UmapSphereProjection);
KORVALEN_PICKLED_DECL(pipeline_detail::PipelineObject);
#undef KORVALEN_PICKLED_DECL

}  // namespace korvalen::py
