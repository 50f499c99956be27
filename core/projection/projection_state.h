// Saved states of the projections (support/state.h): every fitted array, checked on
// restore for sizes that fit together, so a restored projection projects exactly
// as the one saved and does no fitting. Also the projected point, the radial
// strategies and a projection held in a VariantProjection.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "geometry/geometry_state.h"
#include "projection/kernel_pca.h"
#include "projection/laplacian.h"
#include "projection/pca.h"
#include "projection/projected_point.h"
#include "projection/radial.h"
#include "projection/random_projection.h"
#include "projection/umap.h"
#include "projection/variant_projection.h"
#include "support/state.h"

namespace korvalen::state {

KORVALEN_STATE_FIELDS(ProjectedPoint, v.position, v.certainty, v.intensity, v.projection_magnitude);

// A radial strategy: its kind (u8) and carried value (f64). The kinds that hold a
// function have no saved form ("its radial strategy is a function").
template <>
struct Codec<RadialStrategy> {
    static void write(Writer& w, const RadialStrategy& s);
    static bool read(Reader& r, RadialStrategy& out);
};

// The UMAP sphere keeps what its out-of-sample placement reads: the training items'
// positions and normalised vectors, k and whether the neighbour forest answers
// queries; the forest and the exact-match table are rebuilt from the vectors on
// restore exactly as the fit built them (an index, not a fit).
template <>
struct Saved<UmapSphereProjection> {
    static void write(Writer& w, const UmapSphereProjection& v);
    static std::optional<UmapSphereProjection> read(Reader& r);
};

// A projection held in a variant: its alternative's number (u8), then its saved form.
template <typename Kind, typename... Alts>
void write_variant(Writer& w, const VariantProjection<Kind, Alts...>& p) {
    w.u8(static_cast<std::uint8_t>(p.variant().index()));
    std::visit([&w](const auto& alt) { Saved<std::decay_t<decltype(alt)>>::write(w, alt); }, p.variant());
}

template <typename V, std::size_t I = 0>
std::optional<V> read_alternative(Reader& r, std::size_t index) {
    using Variant = typename V::Variant;
    if constexpr (I == std::variant_size_v<Variant>) {
        r.fail("invalid projection kind");
        return std::nullopt;
    } else {
        using Alt = std::variant_alternative_t<I, Variant>;
        if (index != I) return read_alternative<V, I + 1>(r, index);
        std::optional<Alt> alt = Saved<Alt>::read(r);
        if (!alt) return std::nullopt;
        return V(Variant(std::in_place_index<I>, std::move(*alt)));
    }
}

// V: a class built from its VariantProjection's Variant.
template <typename V>
std::optional<V> read_variant(Reader& r) {
    std::uint8_t index;
    if (!r.u8(index)) return std::nullopt;
    return read_alternative<V>(r, index);
}

}  // namespace korvalen::state
