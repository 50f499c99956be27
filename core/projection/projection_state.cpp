// Restoring the projections from their saved fields, with the checks that make a
// damaged state a refusal rather than a projection reading out of bounds.
#include "projection/projection_state.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvalen {

namespace {

// Checks one restored array against its expected length; on a mismatch it records the reason in r
// and yields r.fail's result, which callers treat as a refusal.
bool sized(state::Reader& r, const std::vector<double>& v, std::size_t n) {
    return v.size() == n || r.fail("wrong sizes (an array does not match the dimension)");
}

}  // namespace

// Restores the fields through the same visit_state list that saving uses, then checks that dim is
// nonzero and that the mean and every component have exactly dim entries.
std::optional<PcaProjection> PcaProjection::read_state(state::Reader& r) {
    PcaProjection p;
    if (!visit_state(p, state::FieldReader{r})) return std::nullopt;
    // The comma expression first records the reason, then returns nullopt from the function.
    if (p.dim_ == 0) return r.fail("wrong sizes (dimension 0)"), std::nullopt;
    if (!sized(r, p.mean_, p.dim_)) return std::nullopt;
    for (const auto& c : p.components_)
        if (!sized(r, c, p.dim_)) return std::nullopt;
    return p;
}

std::optional<RandomProjection> RandomProjection::read_state(state::Reader& r) {
    // Built with the smallest dimension (cheap), then given the saved fields.
    RandomProjection p(3, RadialStrategy{}, 0);
    if (!visit_state(p, state::FieldReader{r})) return std::nullopt;
    // The constructor's dim >= 3 contract is not rerun for the restored dimension, so it is
    // checked here instead.
    if (p.dim_ < 3) return r.fail("wrong sizes (dimension below 3)"), std::nullopt;
    for (const auto& a : p.axes_)
        if (!sized(r, a, p.dim_)) return std::nullopt;
    return p;
}

std::optional<KernelPcaProjection> KernelPcaProjection::read_state(state::Reader& r) {
    KernelPcaProjection p;
    if (!visit_state(p, state::FieldReader{r})) return std::nullopt;
    // n is tested for zero before it is used as a divisor, and the division rejects any n × dim
    // that would wrap; for example, n = 2^33 with dim = 2^32 would wrap to 0 on 64-bit and could
    // match an empty array.
    if (p.n_ == 0 || p.dim_ == 0 || p.dim_ > std::numeric_limits<std::size_t>::max() / p.n_)
        return r.fail("wrong sizes (training set)"), std::nullopt;
    // training_ holds n rows of dim values laid out flat, row_means_ holds one value per row, and
    // each alpha holds one value per training row.
    if (!sized(r, p.training_, p.n_ * p.dim_) || !sized(r, p.row_means_, p.n_)) return std::nullopt;
    for (const auto& a : p.alphas_)
        if (!sized(r, a, p.n_)) return std::nullopt;
    return p;
}

std::optional<LaplacianEigenmapProjection> LaplacianEigenmapProjection::read_state(state::Reader& r) {
    LaplacianEigenmapProjection p;
    if (!visit_state(p, state::FieldReader{r})) return std::nullopt;
    // The number of restored degrees fixes n, the item count that every other array is checked
    // against.
    const std::size_t n = p.degrees_.size();
    // active_offsets_ works as row starts: n + 1 entries that begin at 0 and end at the length of
    // active_axes_. The size test runs first, so front() and back() are never called on an empty
    // vector.
    if (p.active_offsets_.size() != n + 1 || p.active_offsets_.front() != 0 ||
        p.active_offsets_.back() != p.active_axes_.size())
        return r.fail("wrong sizes (active sets)"), std::nullopt;
    // Non-decreasing offsets keep each item's range of active axes inside active_axes_ and of
    // nonnegative length.
    for (std::size_t j = 0; j < n; ++j)
        if (p.active_offsets_[j] > p.active_offsets_[j + 1]) return r.fail("wrong sizes (active sets)"), std::nullopt;
    for (std::size_t axis : p.active_axes_)
        if (axis >= p.dim_) return r.fail("wrong sizes (an active axis exceeds the dimension)"), std::nullopt;
    for (const auto& c : p.coordinates_)
        if (!sized(r, c, n)) return std::nullopt;
    // The placement tables are not saved; they are derived from the checked fields, so they are
    // built only after every check has passed.
    p.build_placement_tables();
    return p;
}

}  // namespace korvalen

namespace korvalen::state {

void Codec<RadialStrategy>::write(Writer& w, const RadialStrategy& s) {
    using K = RadialStrategy::Kind;
    const K k = s.kind();
    // Function-holding kinds cannot be written as data, so the writer is marked failed and nothing
    // is written for this strategy.
    if (k == K::MagnitudeFn || k == K::ContextFn) {
        w.fail("its radial strategy is a function");
        return;
    }
    w.u8(static_cast<std::uint8_t>(k));
    // Magnitude and ProjectionMagnitude also write a value (0 from value()), so every saved
    // strategy takes one u8 and one f64.
    w.f64(s.value());
}

bool Codec<RadialStrategy>::read(Reader& r, RadialStrategy& out) {
    using K = RadialStrategy::Kind;
    std::uint8_t k;
    double value;
    if (!r.u8(k) || !r.f64(value)) return false;
    // The byte is cast before it is validated; any value outside the four data kinds, including
    // the two function kinds, falls to default and is refused.
    switch (static_cast<K>(k)) {
    case K::Fixed: out = RadialStrategy::fixed(value); return true;
    case K::Magnitude: out = RadialStrategy::magnitude(); return true;
    case K::ProjectionMagnitude: out = RadialStrategy::projection_magnitude(); return true;
    case K::CertaintyScaled: out = RadialStrategy::certainty_scaled(value); return true;
    default: return r.fail("invalid radial strategy");
    }
}

// The fields are written in exactly the order read() consumes them, so changing one side requires
// the same change on the other.
void Saved<UmapSphereProjection>::write(Writer& w, const UmapSphereProjection& v) {
    state::write(w, v.radial());
    state::write(w, v.positions());
    state::write(w, v.dimensionality());
    state::write(w, v.k());
    state::write(w, v.knn_preservation());
    state::write(w, v.uses_forest());
    const std::span<const double> vectors = v.training_vectors();
    w.u64(vectors.size());
    w.words(vectors.data(), vectors.size());
}

std::optional<UmapSphereProjection> Saved<UmapSphereProjection>::read(Reader& r) {
    RadialStrategy radial;
    std::vector<Vec3> positions;
    std::size_t dim = 0, k = 0;
    double knn_preservation = 0.0;
    bool forest = false;
    std::vector<double> vectors;
    if (!state::read(r, radial) || !state::read(r, positions) || !state::read(r, dim) || !state::read(r, k) ||
        !state::read(r, knn_preservation) || !state::read(r, forest) || !state::read(r, vectors))
        return std::nullopt;
    const std::size_t n = positions.size();
    // Same guard as the kernel PCA restore: no empty set, and no product n × dim that overflows
    // before it is compared with the vector count.
    if (n == 0 || dim == 0 || dim > std::numeric_limits<std::size_t>::max() / n || vectors.size() != n * dim)
        return r.fail("wrong sizes (training set)"), std::nullopt;
    // k must lie in [1, max(1, n − 1)], the range UmapGraph::build produces; with n = 1 the max
    // keeps k = 1 allowed instead of demanding k <= 0.
    if (k == 0 || k > std::max<std::size_t>(1, n - 1)) return r.fail("wrong sizes (neighbour count)"), std::nullopt;
    // Non-finite positions or vectors are refused before restore builds the forest and the
    // exact-match table from them.
    for (const Vec3& p : positions)
        for (double x : p)
            if (!std::isfinite(x)) return r.fail("invalid item position"), std::nullopt;
    for (double x : vectors)
        if (!std::isfinite(x)) return r.fail("invalid training vector"), std::nullopt;
    return UmapSphereProjection::restore(std::move(radial), std::move(positions), std::move(vectors), dim, k,
                                         knn_preservation, forest);
}

}  // namespace korvalen::state
