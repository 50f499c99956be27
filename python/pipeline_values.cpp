// Core query records as the plain values behind the Python result classes.
#include <string>

#include "pipeline.h"

namespace korvalen::py {
namespace {

// Copies x, y and z in that order, so centroids and normals reach the value classes as plain
// Triples.
Triple triple(const CartesianPoint& p) { return {p.x, p.y, p.z}; }

}  // namespace

// The brace initializer fills NearestHitValue by member order, as the other aggregate initializers
// below do; reordering members would silently swap same-typed fields such as distance and
// certainty.
NearestHitValue to_value(const pipeline::NearestResult& r) {
    return {r.id, r.category, r.distance, r.certainty, r.intensity};
}

PathResultValue to_value(const PathResult& r) {
    PathResultValue v;
    v.total_distance = r.total_distance;
    // Reserving first means the push_back calls below never reallocate; steps keep the core path's
    // order.
    v.steps.reserve(r.steps.size());
    for (const PipelinePathStep& s : r.steps)
        v.steps.push_back({s.id, s.category, s.cumulative_distance, s.hop_distance, s.bridge_strength});
    return v;
}

GlobInfoValue to_value(const GlobSummary& g) {
    GlobInfoValue v;
    v.id = g.id;
    v.centroid = triple(g.centroid);
    v.member_count = g.member_count;
    v.radius = g.radius;
    v.top_categories.reserve(g.top_categories.size());
    // Pairs are copied in the core order, so any ranking of top categories survives.
    for (const auto& [name, count] : g.top_categories) v.top_categories.emplace_back(name, count);
    return v;
}

ManifoldInfoValue to_value(const SlicingManifold& m) {
    return {triple(m.centroid), triple(m.normal), m.variance_ratio};
}

// The spherical centroid is flattened into separate theta and phi fields.
CategorySummaryValue to_value(const CategorySummary& s) {
    return {s.name,           s.member_count, s.centroid.theta, s.centroid.phi,
            s.angular_spread, s.cohesion,     s.bridge_quality};
}

BridgeItemValue to_value(const BridgeItem& b) {
    BridgeItemValue v;
    v.item_index = b.item_index;
    v.source_category = b.source_category;
    v.target_category = b.target_category;
    v.affinity_to_source = b.affinity_to_source;
    v.affinity_to_target = b.affinity_to_target;
    v.bridge_strength = b.bridge_strength;
    v.classification = b.classification;
    v.relation = b.relation;
    return v;
}

CategoryPathResultValue to_value(const CategoryPath& p) {
    CategoryPathResultValue v;
    v.total_distance = p.total_distance;
    v.path_confidence = p.path_confidence;
    v.steps.reserve(p.steps.size());
    for (const CategoryPathStep& s : p.steps) {
        CategoryPathStepValue step;
        step.category_index = s.category_index;
        step.category_name = s.category_name;
        step.cumulative_distance = s.cumulative_distance;
        step.hop_confidence = s.hop_confidence;
        step.bridges_to_next.reserve(s.bridges_to_next.size());
        for (const BridgeItem& b : s.bridges_to_next) {
            step.bridges_to_next.push_back(to_value(b));
            // The classified flag lives on the whole core path but on each bridge value, so every
            // bridge copies p.bridges_classified.
            step.bridges_to_next.back().classified = p.bridges_classified;
        }
        v.steps.push_back(std::move(step));
    }
    return v;
}

InnerSphereValue to_value(const InnerSphereReport& r) {
    InnerSphereValue v;
    v.category_name = r.category_name;
    v.category_index = r.category_index;
    v.member_count = r.member_count;
    // Any string other than "KernelPca", including an empty or unknown one, maps to LinearPca.
    v.projection_type =
        r.projection_type == "KernelPca" ? InnerProjectionType::KernelPca : InnerProjectionType::LinearPca;
    v.inner_evr = r.inner_evr;
    v.global_subset_evr = r.global_subset_evr;
    v.evr_improvement = r.evr_improvement;
    return v;
}

DomainGroupValue to_value(const DomainGroup& g) {
    DomainGroupValue v;
    // assign copies the indices element by element into the value's own container type.
    v.member_categories.assign(g.member_categories.begin(), g.member_categories.end());
    v.category_names = g.category_names;
    v.centroid_theta = g.centroid.theta;
    v.centroid_phi = g.centroid.phi;
    v.angular_spread = g.angular_spread;
    v.cohesion = g.cohesion;
    v.total_items = g.total_items;
    return v;
}

ProjectionWarningValue to_value(const ProjectionWarning& w) { return {w.message, w.evr, w.severity}; }

}  // namespace korvalen::py
