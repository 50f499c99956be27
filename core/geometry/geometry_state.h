// Saved states of the three point forms, a Voronoi cell and a coverage estimate
// (support/state.h).
// A restored SphericalPoint or GeoPoint passes the same checks as make() ("invalid
// theta ..."), so no state gives a point that make() refuses.
#pragma once

#include <optional>

#include "geometry/caps.h"
#include "geometry/point.h"
#include "geometry/voronoi.h"
#include "support/state.h"

namespace korvalen::state {

KORVALEN_STATE_FIELDS(SphericalPoint, v.r, v.theta, v.phi);
KORVALEN_STATE_FIELDS(CartesianPoint, v.x, v.y, v.z);
KORVALEN_STATE_FIELDS(GeoPoint, v.lat, v.lon, v.alt);
KORVALEN_STATE_FIELDS(VoronoiCell, v.neighbors, v.index, v.area);
KORVALEN_STATE_FIELDS(CoverageEstimate, v.coverage_fraction, v.covered_area, v.overlap_area, v.void_samples,
                      v.total_samples);

template <>
struct Saved<SphericalPoint> {
    static void write(Writer& w, const SphericalPoint& v) { state::write(w, v); }
    static std::optional<SphericalPoint> read(Reader& r) {
        SphericalPoint v;
        if (!state::read(r, v)) return std::nullopt;
        auto checked = SphericalPoint::make(v.r, v.theta, v.phi);
        if (!checked) return r.fail(checked.error().message()), std::nullopt;
        return *checked;
    }
};

template <>
struct Saved<GeoPoint> {
    static void write(Writer& w, const GeoPoint& v) { state::write(w, v); }
    static std::optional<GeoPoint> read(Reader& r) {
        GeoPoint v;
        if (!state::read(r, v)) return std::nullopt;
        auto checked = GeoPoint::make(v.lat, v.lon, v.alt);
        if (!checked) return r.fail(checked.error().message()), std::nullopt;
        return *checked;
    }
};

}  // namespace korvalen::state
