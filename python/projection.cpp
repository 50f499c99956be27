/*
 * Exposes two projection families to Python as value classes. PcaProjection is built only by its
 * fit class method, which parses arguments with the interpreter lock held, fits without it, and
 * boxes the fitted result. RandomProjection is built by its constructor from a dimension, a radial
 * strategy and a seed. Getters and repr read the boxed core object through unbox, and the method
 * tables add the shared projection and pickle methods through macros. The add_ functions register
 * each class on module m, compared by identity.
 */
#include "pickling_types.h"
#include "value_class.h"
#include "projection.h"

#include <string>
#include <utility>

#include "projection/pca.h"
#include "support/memory.h"

namespace korvalen::py {
namespace {

PyObject* get_dimensionality_pca(PyObject* self, void*) {
    // Getters read through unbox, which gives the core projection held by self.
    return PyLong_FromSize_t(unbox<PcaProjection>(self).dimensionality());
}
PyObject* get_evr_pca(PyObject* self, void*) {
    return PyFloat_FromDouble(unbox<PcaProjection>(self).explained_variance_ratio());
}
PyObject* get_dimensionality_random(PyObject* self, void*) {
    return PyLong_FromSize_t(unbox<RandomProjection>(self).dimensionality());
}

// ---- PcaProjection ---------------------------------------------------------------------
PyObject* pca_fit(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&]() -> PyObject* {
        static const Signature sig("fit(embeddings, *, radial=None, volumetric=False)");
        PyObject *raw_embeddings = nullptr, *raw_radial = nullptr, *raw_volumetric = nullptr;
        if (!sig.read(args, nargs, kw, raw_embeddings, raw_radial, raw_volumetric)) return nullptr;
        bool volumetric = false;
        // An omitted volumetric stays false.
        if (raw_volumetric != nullptr && !read_bool(raw_volumetric, "volumetric", volumetric)) return nullptr;
        EmbeddingBatch embeddings;
        if (!extract_embeddings_2d(raw_embeddings, "embeddings", embeddings)) return nullptr;
        RadialStrategy radial;
        if (!parse_radial(raw_radial, radial)) return nullptr;
        // The rows are spans into the storage of embeddings, which must outlive the fit; both live
        // in this frame until box_new.
        const std::vector<std::span<const double>> rows = embeddings.rows();
        auto fitted = without_gil([&] {
            return PcaProjection::fit(std::span<const std::span<const double>>(rows), std::move(radial));
        });
        // A failed fit becomes a ValueError carrying the core error message.
        if (!fitted) return raise_value_error(fitted.error().message());
        // volumetric is set after fitting, so the fit itself never depends on it.
        fitted->set_volumetric(volumetric);
        return box_new(reinterpret_cast<PyTypeObject*>(cls), std::move(*fitted));
    });
}

PyObject* pca_repr(PyObject* self) {
    return guarded([&] {
        const auto& p = unbox<PcaProjection>(self);
        std::string s = "PcaProjection(dim=";
        text::append_int(s, p.dimensionality());
        s += ", explained_variance=";
        append_repr_fixed(s, p.explained_variance_ratio(), 4);
        s += ')';
        return to_python(s);
    });
}

PyMethodDef pca_methods[] = {
    KORVALEN_PROJECTION_METHODS(PcaProjection),
    {"fit", as_cfunction(pca_fit), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "fit($cls, embeddings, *, radial=None, volumetric=False)\n--\n\n"
     "Fit a PCA projection to a corpus.\n\n"
     "embeddings: a 2-D NumPy array (float32 or float64) or a list of lists, at least one row of at "
     "least 3 values, all rows of one length. Rows are normalised before fitting.\n"
     "radial: \"magnitude\" (default: the radius is the input's norm) or a float fixing the radius.\n"
     "volumetric: place points inside the sphere by their three PCA coordinates instead of on it."},
    KORVALEN_PICKLE_METHODS(PcaProjection),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef pca_getset[] = {
    {"dimensionality", get_dimensionality_pca, nullptr, "The input dimension the projection was fitted on.",
     nullptr},
    {"explained_variance_ratio", get_evr_pca, nullptr,
     "Share of the normalised corpus's variance kept by the three axes, in [0, 1].", nullptr},
    KORVALEN_END_FIELDS,
};

// ---- RandomProjection ------------------------------------------------------------------
bool read_seed(PyObject* obj, std::uint64_t& out) {
    // The seed is read as a size_t and then widened, so it takes the range read_size allows.
    std::size_t v = 0;
    if (!read_size(obj, "seed", v)) return false;
    out = v;
    return true;
}

PyObject* random_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature sig("RandomProjection(dim, *, radial=None, seed=42)");
        PyObject *raw_dim = nullptr, *raw_radial = nullptr, *raw_seed = nullptr;
        if (!sig.read_tuple(args, kwargs, raw_dim, raw_radial, raw_seed)) return nullptr;
        std::size_t dim = 0;
        if (!read_size(raw_dim, "dim", dim)) return nullptr;
        // Example: dim=2 raises ValueError "invalid dim 2: must be >= 3".
        if (dim < 3) {
            std::string message = "invalid dim ";
            text::append_int(message, dim);
            message += ": must be >= 3";
            return raise_value_error(message);
        }
        RadialStrategy radial;
        if (!parse_radial(raw_radial, radial)) return nullptr;
        // An omitted seed keeps 42, matching the signature text.
        std::uint64_t seed = 42;
        if (raw_seed != nullptr && !read_seed(raw_seed, seed)) return nullptr;
        // Three axes of dim values each.
        if (!allocation_fits(dim, 3 * sizeof(double))) {
            // Raised when allocation_fits refuses dim elements of three doubles each, before the
            // constructor tries to allocate the axes.
            PyErr_Format(PyExc_MemoryError, "RandomProjection: dim %zu needs three axes of that many values, more "
                         "memory than is available", dim);
            return nullptr;
        }
        // The axes are built from seed alone, so equal dim and seed give the same projection.
        return box_new(type, RandomProjection(dim, std::move(radial), seed));
    });
}

PyObject* random_repr(PyObject* self) {
    return guarded([&] {
        std::string s = "RandomProjection(dim=";
        text::append_int(s, unbox<RandomProjection>(self).dimensionality());
        s += ')';
        return to_python(s);
    });
}

PyMethodDef random_methods[] = {
    KORVALEN_PROJECTION_METHODS(RandomProjection),
    KORVALEN_PICKLE_METHODS(RandomProjection),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef random_getset[] = {
    {"dimensionality", get_dimensionality_random, nullptr, "The input dimension.", nullptr},
    KORVALEN_END_FIELDS,
};

}  // namespace

int add_pca_projection_class(PyObject* m) {
    // PcaProjection is given no constructor function, so Python code can create it only through
    // fit.
    return add_value_class<PcaProjection, Compare::ByIdentity>(
        m, {"korvalen.PcaProjection",
            "A fitted PCA projection onto the sphere. Create it with PcaProjection.fit.",
            pca_repr, pca_getset, pca_methods});
}
// RandomProjection passes random_new as its constructor, so the class is created directly from
// dim, radial and seed.
int add_random_projection_class(PyObject* m) {
    return add_value_class<RandomProjection, Compare::ByIdentity>(
        m, {"korvalen.RandomProjection",
            "RandomProjection(dim, *, radial=None, seed=42)\n--\n\n"
            "A Gaussian random projection of dim-dimensional embeddings onto the sphere: three axes "
            "of independent standard normal entries drawn from the seed. dim must be at least 3.",
            random_repr, random_getset, random_methods, random_new});
}

}  // namespace korvalen::py
