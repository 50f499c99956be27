// Export of a built pipeline's projected corpus: one record per item, as records,
// as compact JSON text and as CSV text, always in corpus order.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "geometry/point.h"
#include "pipeline/pipeline.h"

namespace korvalen {

// One item; fields in the JSON key and CSV column order.
struct ExportedPoint {
    std::string id;
    std::string category;  // "unknown" when the item has no category entry
    // The position the embedding index stores for the item (its rich projection);
    // 0, 0, 0 when the index does not know the id.
    double r = 0.0;
    double theta = 0.0;  // radians
    double phi = 0.0;    // radians
    // The item's entry in the pipeline's Cartesian positions (plain projection).
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double certainty = 1.0;  // 1 without a rich projection
    double intensity = 1.0;  // the item's magnitude without a rich projection
    bool operator==(const ExportedPoint&) const = default;
};

// (id, category, Cartesian position) of one item; the strings view into the
// pipeline and stay valid as long as it does.
struct ProjectedPointView {
    std::string_view id;
    std::string_view category;
    CartesianPoint position;
};

std::vector<ExportedPoint> exported_points(const KorvalenPipeline& pipeline);
std::vector<ProjectedPointView> projected_points(const KorvalenPipeline& pipeline);

// A compact JSON array of objects with the keys id, category, r, theta, phi, x, y,
// z, certainty, intensity (in that order); numbers in shortest round-trip form,
// non-finite numbers as null.
std::string to_json(const KorvalenPipeline& pipeline);

// The header "id,category,r,theta,phi,x,y,z,certainty,intensity" and one line per
// item: id and category in double quotes (inner quotes doubled, nothing else
// escaped), then the eight numbers with six digits after the point ("NaN", "inf",
// "-inf" when not finite). Every line ends with "\n".
std::string to_csv(const KorvalenPipeline& pipeline);

// The same two forms for records held by the caller.
std::string to_json(std::span<const ExportedPoint> points);
std::string to_csv(std::span<const ExportedPoint> points);

}  // namespace korvalen
