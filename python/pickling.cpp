// The state envelope (header, checksum) and the checked saved forms of the points
// and projections.
#include "pickling.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "pickling_types.h"
#include "support/text.h"

namespace korvalen {

// Reads and writes the fitted arrays of the projection classes (their friend).
struct StateAccess {
    using Writer = py::state::Writer;
    using Reader = py::state::Reader;

    // Radial strategies: the kinds without a function have a saved form.
    static void write_radial(Writer& w, const RadialStrategy& s) {
        using K = RadialStrategy::Kind;
        const K k = s.kind();
        if (k == K::MagnitudeFn || k == K::ContextFn) {
            w.fail("its radial strategy is a function");
            return;
        }
        w.u8(static_cast<std::uint8_t>(k));
        w.f64(s.value());
    }
    static bool read_radial(Reader& r, RadialStrategy& out) {
        using K = RadialStrategy::Kind;
        std::uint8_t k;
        double value;
        if (!r.u8(k) || !r.f64(value)) return false;
        switch (static_cast<K>(k)) {
        case K::Fixed: out = RadialStrategy::fixed(value); return true;
        case K::Magnitude: out = RadialStrategy::magnitude(); return true;
        case K::ProjectionMagnitude: out = RadialStrategy::projection_magnitude(); return true;
        case K::CertaintyScaled: out = RadialStrategy::certainty_scaled(value); return true;
        default: return r.fail("invalid radial strategy");
        }
    }

    static bool sized(Reader& r, const std::vector<double>& v, std::size_t n) {
        return v.size() == n || r.fail("wrong sizes (an array does not match the dimension)");
    }

    // ---- PCA
    static void write(Writer& w, const PcaProjection& p) {
        write_radial(w, p.radial_);
        py::state::write(w, p.components_);
        py::state::write(w, p.mean_);
        py::state::write(w, p.dim_);
        py::state::write(w, p.eigenvalues_);
        py::state::write(w, p.total_variance_);
        py::state::write(w, p.volumetric_);
    }
    static std::optional<PcaProjection> read_pca(Reader& r) {
        PcaProjection p;
        if (!read_radial(r, p.radial_) || !py::state::read(r, p.components_) || !py::state::read(r, p.mean_) ||
            !py::state::read(r, p.dim_) || !py::state::read(r, p.eigenvalues_) ||
            !py::state::read(r, p.total_variance_) || !py::state::read(r, p.volumetric_))
            return std::nullopt;
        if (p.dim_ == 0) return r.fail("wrong sizes (dimension 0)"), std::nullopt;
        if (!sized(r, p.mean_, p.dim_)) return std::nullopt;
        for (const auto& c : p.components_)
            if (!sized(r, c, p.dim_)) return std::nullopt;
        return p;
    }

    // ---- random projection
    static void write(Writer& w, const RandomProjection& p) {
        write_radial(w, p.radial_);
        py::state::write(w, p.axes_);
        py::state::write(w, p.dim_);
    }
    static std::optional<RandomProjection> read_random(Reader& r) {
        RadialStrategy radial;
        std::array<std::vector<double>, 3> axes;
        std::size_t dim = 0;
        if (!read_radial(r, radial) || !py::state::read(r, axes) || !py::state::read(r, dim)) return std::nullopt;
        if (dim < 3) return r.fail("wrong sizes (dimension below 3)"), std::nullopt;
        for (const auto& a : axes)
            if (!sized(r, a, dim)) return std::nullopt;
        // Built with the smallest dimension (cheap), then given the saved axes.
        RandomProjection p(3, radial, 0);
        p.axes_ = std::move(axes);
        p.dim_ = dim;
        return p;
    }

    // ---- kernel PCA
    static void write(Writer& w, const KernelPcaProjection& p) {
        write_radial(w, p.radial_);
        py::state::write(w, p.training_);
        py::state::write(w, p.alphas_);
        py::state::write(w, p.row_means_);
        py::state::write(w, p.sigma_);
        py::state::write(w, p.gamma_);
        py::state::write(w, p.eigenvalues_);
        py::state::write(w, p.grand_mean_);
        py::state::write(w, p.mean_centred_diagonal_);
        py::state::write(w, p.n_);
        py::state::write(w, p.dim_);
        py::state::write(w, p.volumetric_);
    }
    static std::optional<KernelPcaProjection> read_kernel(Reader& r) {
        KernelPcaProjection p;
        if (!read_radial(r, p.radial_) || !py::state::read(r, p.training_) || !py::state::read(r, p.alphas_) ||
            !py::state::read(r, p.row_means_) || !py::state::read(r, p.sigma_) || !py::state::read(r, p.gamma_) ||
            !py::state::read(r, p.eigenvalues_) || !py::state::read(r, p.grand_mean_) ||
            !py::state::read(r, p.mean_centred_diagonal_) || !py::state::read(r, p.n_) ||
            !py::state::read(r, p.dim_) || !py::state::read(r, p.volumetric_))
            return std::nullopt;
        if (p.n_ == 0 || p.dim_ == 0 || p.dim_ > std::numeric_limits<std::size_t>::max() / p.n_)
            return r.fail("wrong sizes (training set)"), std::nullopt;
        if (!sized(r, p.training_, p.n_ * p.dim_) || !sized(r, p.row_means_, p.n_)) return std::nullopt;
        for (const auto& a : p.alphas_)
            if (!sized(r, a, p.n_)) return std::nullopt;
        return p;
    }

    // ---- Laplacian eigenmap
    static void write(Writer& w, const LaplacianEigenmapProjection& p) {
        write_radial(w, p.radial_);
        py::state::write(w, p.active_axes_);
        py::state::write(w, p.active_offsets_);
        py::state::write(w, p.degrees_);
        py::state::write(w, p.coordinates_);
        py::state::write(w, p.active_threshold_);
        py::state::write(w, p.dim_);
        py::state::write(w, p.eigenvalues_);
        py::state::write(w, p.connectivity_ratio_);
    }
    static std::optional<LaplacianEigenmapProjection> read_laplacian(Reader& r) {
        LaplacianEigenmapProjection p;
        if (!read_radial(r, p.radial_) || !py::state::read(r, p.active_axes_) ||
            !py::state::read(r, p.active_offsets_) || !py::state::read(r, p.degrees_) ||
            !py::state::read(r, p.coordinates_) || !py::state::read(r, p.active_threshold_) ||
            !py::state::read(r, p.dim_) || !py::state::read(r, p.eigenvalues_) ||
            !py::state::read(r, p.connectivity_ratio_))
            return std::nullopt;
        const std::size_t n = p.degrees_.size();
        if (p.active_offsets_.size() != n + 1 || p.active_offsets_.front() != 0 ||
            p.active_offsets_.back() != p.active_axes_.size())
            return r.fail("wrong sizes (active sets)"), std::nullopt;
        for (std::size_t j = 0; j < n; ++j)
            if (p.active_offsets_[j] > p.active_offsets_[j + 1])
                return r.fail("wrong sizes (active sets)"), std::nullopt;
        for (std::size_t axis : p.active_axes_)
            if (axis >= p.dim_) return r.fail("wrong sizes (an active axis exceeds the dimension)"), std::nullopt;
        for (const auto& c : p.coordinates_)
            if (!sized(r, c, n)) return std::nullopt;
        p.build_placement_tables();
        return p;
    }
};

}  // namespace korvalen

namespace korvalen::py {

namespace state {

// Slicing by eight: eight tables, eight input bytes per step (the same value as the
// bytewise loop, several times faster on states of tens of megabytes).
std::uint32_t crc32(const unsigned char* data, std::size_t size) noexcept {
    using Tables = std::array<std::array<std::uint32_t, 256>, 8>;
    static const Tables tables = [] {
        Tables t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        for (std::uint32_t i = 0; i < 256; ++i)
            for (std::size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFFu];
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const std::uint32_t lo = c ^ (std::uint32_t{data[i]} | std::uint32_t{data[i + 1]} << 8 |
                                      std::uint32_t{data[i + 2]} << 16 | std::uint32_t{data[i + 3]} << 24);
        c = tables[7][lo & 0xFFu] ^ tables[6][(lo >> 8) & 0xFFu] ^ tables[5][(lo >> 16) & 0xFFu] ^
            tables[4][lo >> 24] ^ tables[3][data[i + 4]] ^ tables[2][data[i + 5]] ^ tables[1][data[i + 6]] ^
            tables[0][data[i + 7]];
    }
    for (; i < size; ++i) c = tables[0][(c ^ data[i]) & 0xFFu] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

bool decode_envelope(PyObject* arg, const char* cls, const std::function<bool(Reader&)>& body) {
    Py_buffer view;
    if (PyObject_GetBuffer(arg, &view, PyBUF_SIMPLE) < 0) {
        PyErr_Clear();
        std::string msg = "argument 'state': a bytes-like object is required, not '";
        msg += _PyType_Name(Py_TYPE(arg));
        msg += "'";
        raise_type_error(msg);
        return false;
    }
    struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    const auto* data = static_cast<const unsigned char*>(view.buf);
    const auto size = static_cast<std::size_t>(view.len);

    auto refuse = [&](std::string_view reason) {
        std::string msg = "invalid ";
        msg += cls;
        msg += " state: ";
        // Reasons may quote damaged bytes: anything but printable ASCII becomes '?'.
        for (char c : reason) msg += (c >= 0x20 && c < 0x7f) ? c : '?';
        raise_value_error(msg);
        return false;
    };
    if (size < 6 || std::memcmp(data, "KVST", 4) != 0) return refuse("not a korvalen state");
    const std::uint16_t version = static_cast<std::uint16_t>(data[4] | (data[5] << 8));
    if (version > kVersion) {
        std::string why = "version ";
        text::append_int(why, version);
        why += " is newer than this build reads (";
        text::append_int(why, kVersion);
        why += ")";
        return refuse(why);
    }
    if (version == 0) return refuse("version 0 is not a state version");
    if (size < 6 + 8 + 4) return refuse("truncated data");
    const std::size_t body_size = size - 4;
    std::uint32_t stored = 0;
    for (int i = 0; i < 4; ++i) stored |= static_cast<std::uint32_t>(data[body_size + i]) << (8 * i);
    if (crc32(data, body_size) != stored) return refuse("checksum mismatch (corrupted or truncated data)");

    Reader r(data + 6, body_size - 6);
    std::string name;
    if (!r.str(name)) return refuse(r.error());
    if (name != cls) {
        // The name is echoed only when it can be a class name (plain ASCII letters).
        bool plain = !name.empty() && name.size() <= 64;
        for (char c : name) plain = plain && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
        return refuse(plain ? "the state is of class '" + name + "'" : std::string("the state is of another class"));
    }
    const bool ok = body(r);
    if (!ok || !r.ok()) {
        if (PyErr_Occurred()) return false;
        return refuse(r.ok() ? std::string("invalid values") : r.error());
    }
    if (r.remaining() != 0) return refuse("wrong sizes (unexpected data after the values)");
    return true;
}

}  // namespace state

PyObject* reduce_with(PyObject* self, PyObject* state) {
    Ref restore = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "_from_state"));
    if (!restore) return nullptr;
    return Py_BuildValue("(O(O))", restore.get(), state);
}

PyObject* refuse_pickle(PyObject* self, const char* reason) {
    std::string msg = "cannot pickle '";
    msg += _PyType_Name(Py_TYPE(self));
    msg += "' object: ";
    msg += reason;
    return raise_type_error(msg);
}

PyObject* reduce_by_attributes(PyObject* self, std::span<const char* const> names) {
    Ref args = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!args) return nullptr;
    for (std::size_t i = 0; i < names.size(); ++i) {
        PyObject* value = PyObject_GetAttrString(self, names[i]);
        if (value == nullptr) return nullptr;
        PyTuple_SET_ITEM(args.get(), static_cast<Py_ssize_t>(i), value);
    }
    return Py_BuildValue("(OO)", reinterpret_cast<PyObject*>(Py_TYPE(self)), args.get());
}

// ---- checked forms ------------------------------------------------------------------------------------

std::optional<SphericalPoint> Pickled<SphericalPoint>::read(state::Reader& r) {
    SphericalPoint v;
    if (!state::read(r, v)) return std::nullopt;
    auto checked = SphericalPoint::make(v.r, v.theta, v.phi);
    if (!checked) return r.fail(checked.error().message()), std::nullopt;
    return *checked;
}

std::optional<GeoPoint> Pickled<GeoPoint>::read(state::Reader& r) {
    GeoPoint v;
    if (!state::read(r, v)) return std::nullopt;
    auto checked = GeoPoint::make(v.lat, v.lon, v.alt);
    if (!checked) return r.fail(checked.error().message()), std::nullopt;
    return *checked;
}

void Pickled<PcaProjection>::write(state::Writer& w, const PcaProjection& v) { StateAccess::write(w, v); }
std::optional<PcaProjection> Pickled<PcaProjection>::read(state::Reader& r) { return StateAccess::read_pca(r); }

void Pickled<RandomProjection>::write(state::Writer& w, const RandomProjection& v) { StateAccess::write(w, v); }
std::optional<RandomProjection> Pickled<RandomProjection>::read(state::Reader& r) {
    return StateAccess::read_random(r);
}

void Pickled<KernelPcaProjection>::write(state::Writer& w, const KernelPcaProjection& v) {
    StateAccess::write(w, v);
}
std::optional<KernelPcaProjection> Pickled<KernelPcaProjection>::read(state::Reader& r) {
    return StateAccess::read_kernel(r);
}

void Pickled<LaplacianEigenmapProjection>::write(state::Writer& w, const LaplacianEigenmapProjection& v) {
    StateAccess::write(w, v);
}
std::optional<LaplacianEigenmapProjection> Pickled<LaplacianEigenmapProjection>::read(state::Reader& r) {
    return StateAccess::read_laplacian(r);
}

// The UMAP sphere keeps what its out-of-sample placement reads: the training
// items' positions and normalised vectors, k and whether the neighbour forest
// answers queries; the forest and the exact-match table are rebuilt from the
// vectors on restore exactly as the fit built them (an index, not a fit).
void Pickled<UmapSphereProjection>::write(state::Writer& w, const UmapSphereProjection& v) {
    StateAccess::write_radial(w, v.radial());
    state::write(w, v.positions());
    state::write(w, v.dimensionality());
    state::write(w, v.k());
    state::write(w, v.knn_preservation());
    state::write(w, v.uses_forest());
    const std::span<const double> vectors = v.training_vectors();
    w.u64(vectors.size());
    for (double x : vectors) w.f64(x);
}

std::optional<UmapSphereProjection> Pickled<UmapSphereProjection>::read(state::Reader& r) {
    RadialStrategy radial;
    std::vector<Vec3> positions;
    std::size_t dim = 0, k = 0;
    double knn_preservation = 0.0;
    bool forest = false;
    std::vector<double> vectors;
    if (!StateAccess::read_radial(r, radial) || !state::read(r, positions) || !state::read(r, dim) ||
        !state::read(r, k) || !state::read(r, knn_preservation) || !state::read(r, forest) ||
        !state::read(r, vectors))
        return std::nullopt;
    const std::size_t n = positions.size();
    if (n == 0 || dim == 0 || dim > std::numeric_limits<std::size_t>::max() / n || vectors.size() != n * dim)
        return r.fail("wrong sizes (training set)"), std::nullopt;
    if (k == 0 || k > std::max<std::size_t>(1, n - 1)) return r.fail("wrong sizes (neighbour count)"), std::nullopt;
    for (const Vec3& p : positions)
        for (double x : p)
            if (!std::isfinite(x)) return r.fail("invalid item position"), std::nullopt;
    for (double x : vectors)
        if (!std::isfinite(x)) return r.fail("invalid training vector"), std::nullopt;
    return UmapSphereProjection::restore(std::move(radial), std::move(positions), std::move(vectors), dim, k,
                                         knn_preservation, forest);
}

}  // namespace korvalen::py
