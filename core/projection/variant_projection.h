// VariantProjection: one fitted projection out of a closed set of families, held by
// value, forwarding the projection interface to whichever family it holds. `Kind`
// is an enumeration whose values follow the order of the alternatives.
#pragma once

#include <span>
#include <utility>
#include <variant>

#include "projection/projection.h"

namespace korvalen {

template <typename Kind, typename... Alternatives>
class VariantProjection : public Projection {
public:
    using Variant = std::variant<Alternatives...>;

    explicit VariantProjection(Variant v) : v_(std::move(v)) {}

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    const Variant& variant() const noexcept { return v_; }
    const Projection& held() const noexcept {
        return std::visit([](const auto& p) -> const Projection& { return p; }, v_);
    }

    SphericalPoint project(std::span<const double> embedding) const override { return held().project(embedding); }
    ProjectedPoint project_rich(std::span<const double> embedding) const override {
        return held().project_rich(embedding);
    }
    void project_rich_batch(std::span<const Embedding> rows, std::span<ProjectedPoint> out) const override {
        held().project_rich_batch(rows, out);
    }
    std::size_t dimensionality() const override { return held().dimensionality(); }
    double explained_variance_ratio() const override { return held().explained_variance_ratio(); }

private:
    Variant v_;
};

}  // namespace korvalen
