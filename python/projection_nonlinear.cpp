/*
 * Builds the Python classes KernelPcaProjection and LaplacianEigenmap, each boxing one fitted core
 * projection that is never changed after boxing. Each `fit` classmethod converts its Python
 * arguments in a fixed order and runs the core fit without the interpreter lock. A failed fit
 * becomes a ValueError; a successful one is moved into a new instance of the class `fit` was
 * called on. Repr and getters only read the boxed value. Projection and pickling come from the
 * shared method rows; the two specialisations above send kernel PCA batches through its own batch
 * call and let the Laplacian eigenmap take vectors shorter than its fitted dimension.
 */
#include "pickling_types.h"
#include "value_class.h"
#include "projection_nonlinear.h"

#include <array>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert.h"
#include "projection.h"
#include "projection/kernel_pca.h"
#include "projection/laplacian.h"
#include "support/text.h"

namespace korvalen::py {

// Kernel PCA projects a batch in tiles over its training rows (and its own training
// rows from the coordinates a fit kept).
template <>
inline constexpr bool kOwnBatch<KernelPcaProjection> = true;

// The Laplacian eigenmap reads only a vector's active axes and fits rows of several
// lengths, so a shorter vector is one with zeros on the missing axes.
template <>
inline constexpr bool kShorterAccepted<LaplacianEigenmapProjection> = true;

namespace {

using Kernel = KernelPcaProjection;
using Laplace = LaplacianEigenmapProjection;

// Neighbour count used when k_neighbors is absent or None; it matches the default of 15 that the
// fit docstring documents.
constexpr std::size_t kDefaultNeighbors = 15;
// Active-axis cutoff used when active_threshold is absent or None; it matches the documented
// default of 0.05.
constexpr double kDefaultActiveThreshold = 0.05;

// ---- KernelPcaProjection ---------------------------------------------------------------
// "power" or "lanczos" (exact, case-sensitive).
bool parse_kernel_solver(PyObject* obj, Kernel::Solver& out) {
    // An explicit None or any other non-string gets the same ValueError as an unknown name, not a
    // TypeError; an absent argument never reaches here because kernel_fit skips a null pointer.
    if (!PyUnicode_Check(obj)) {
        raise_value_error("solver must be 'power' or 'lanczos'");
        return false;
    }
    Py_ssize_t size = 0;
    // The UTF-8 conversion returns null with a Python exception already set, so returning false
    // passes that exception on unchanged.
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (data == nullptr) return false;
    const std::string_view s(data, static_cast<std::size_t>(size));
    // The solver value is the index of the matching entry in kSolverNames, so a match at index i
    // yields Solver(i); the enum order must follow that array.
    for (std::size_t i = 0; i < std::size(Kernel::kSolverNames); ++i) {
        if (s == Kernel::kSolverNames[i]) {
            out = static_cast<Kernel::Solver>(i);
            return true;
        }
    }
    // The message quotes the text the caller gave, so a near miss such as a wrong capitalisation
    // shows what was received.
    std::string msg = "unknown solver '";
    msg += s;
    msg += "': expected 'power' or 'lanczos'";
    raise_value_error(msg);
    return false;
}

PyObject* kernel_fit(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&]() -> PyObject* {
        // Only embeddings is positional; sig.read leaves the pointer of each option that was not
        // given as null, and every step below treats null as "use the default".
        static const Signature sig("fit(embeddings, *, sigma=None, radial=None, volumetric=False, solver='power')");
        PyObject *raw_embeddings = nullptr, *raw_sigma = nullptr, *raw_radial = nullptr, *raw_volumetric = nullptr,
                 *raw_solver = nullptr;
        if (!sig.read(args, nargs, kw, raw_embeddings, raw_sigma, raw_radial, raw_volumetric, raw_solver)) return nullptr;
        // Arguments are read in this order: sigma, volumetric, solver, embeddings, radial.
        std::optional<double> sigma;
        // Absence and None both leave sigma empty, which selects Kernel::fit and its bandwidth
        // heuristic instead of fit_with_sigma.
        if (raw_sigma != nullptr && raw_sigma != Py_None) {
            double s = 0.0;
            if (!read_double(raw_sigma, "sigma", s)) return nullptr;
            sigma = s;
        }
        bool volumetric = false;
        // Without a volumetric argument the points stay on a shell.
        if (raw_volumetric != nullptr && !read_bool(raw_volumetric, "volumetric", volumetric)) return nullptr;
        Kernel::Solver solver = Kernel::Solver::Power;
        if (raw_solver != nullptr && !parse_kernel_solver(raw_solver, solver)) return nullptr;
        std::vector<Embedding> rows;
        // The scalar options are converted first, so a bad sigma, volumetric or solver raises
        // before the possibly large embedding array is copied.
        if (!extract_embeddings_2d(raw_embeddings, "embeddings", rows)) return nullptr;
        RadialStrategy radial;
        if (!parse_radial(raw_radial, radial)) return nullptr;

        // Only C++ values from this frame are used inside the lambda, which is what lets it run
        // without the lock. Without sigma, the fit keeps no training coordinates and gets a
        // default StopCheck.
        auto fitted = without_gil([&] {
            return sigma ? Kernel::fit_with_sigma(rows, *sigma, std::move(radial), solver)
                         : Kernel::fit(rows, std::move(radial), Kernel::KeepTrainingCoordinates::No, StopCheck(),
                                       solver);
        });
        // fitted carries either the projection or an error whose message becomes the ValueError
        // text.
        if (!fitted) return raise_value_error(fitted.error().message());
        // Volumetric placement is set on the fitted value before boxing; after box_new the object
        // is never mutated.
        fitted->set_volumetric(volumetric);
        return box_new(reinterpret_cast<PyTypeObject*>(cls), std::move(fitted).value());
    });
}

// With dim 384, sigma 0.81234 and ratio 0.45678 this builds "KernelPcaProjection(dim=384,
// sigma=0.8123, explained_variance=0.4568)", each float with four fixed digits.
PyObject* kernel_repr(PyObject* self) {
    return guarded([&] {
        const Kernel& p = unbox<Kernel>(self);
        std::string s = "KernelPcaProjection(dim=";
        text::append_int(s, p.dimensionality());
        s += ", sigma=";
        append_repr_fixed(s, p.sigma(), 4);
        s += ", explained_variance=";
        append_repr_fixed(s, p.explained_variance_ratio(), 4);
        s += ')';
        return to_python(s);
    });
}

// The getters read the boxed value directly, without the guarded wrapper that fit and repr use.
PyObject* kernel_sigma(PyObject* self, void*) { return to_python(unbox<Kernel>(self).sigma()); }
PyObject* kernel_dimensionality(PyObject* self, void*) {
    return PyLong_FromSize_t(unbox<Kernel>(self).dimensionality());
}
PyObject* kernel_num_training_points(PyObject* self, void*) {
    return PyLong_FromSize_t(unbox<Kernel>(self).num_training_points());
}
PyObject* kernel_explained_variance_ratio(PyObject* self, void*) {
    return to_python(unbox<Kernel>(self).explained_variance_ratio());
}

PyObject* kernel_eigenvalues(PyObject* self, void*) {
    const auto& lambda = unbox<Kernel>(self).eigenvalues();
    // Returns a 3-tuple of floats; indices 0 to 2 are read, so eigenvalues() must hold at least
    // three entries.
    return Py_BuildValue("(ddd)", lambda[0], lambda[1], lambda[2]);
}

// fit is a classmethod, so cls is the type it was called on. The shared projection and pickle rows
// follow, and the all-null row ends the table.
PyMethodDef kernel_methods[] = {
    {"fit", as_cfunction(kernel_fit), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "fit($cls, embeddings, *, sigma=None, radial=None, volumetric=False, solver=\"power\")\n--\n\n"
     "Fit a kernel-PCA projection (Gaussian RBF kernel) to a corpus.\n\n"
     "embeddings\n"
     "    A 2-D NumPy array (float32 or float64) or a list of lists; at least one row of\n"
     "    dimension 3 or more. The rows are normalised before fitting.\n"
     "sigma\n"
     "    The kernel bandwidth (a positive float); None (default) chooses it by the median\n"
     "    heuristic over pairwise distances (every pair up to 100 rows, 5000 sampled pairs above).\n"
     "radial\n"
     "    \"magnitude\" (default) or a float fixing the radial coordinate.\n"
     "volumetric\n"
     "    Place points inside the sphere at their projected coordinates instead of on\n"
     "    a shell (default False).\n"
     "solver\n"
     "    How the three leading eigenvectors of the centred kernel matrix are found:\n"
     "    \"power\" (default), deflated power iteration; \"lanczos\", thick-restart Lanczos,\n"
     "    usually several times fewer passes over the kernel matrix, each component\n"
     "    with the sign the power iteration gives it.\n\n"
     "Returns the fitted KernelPcaProjection; raises ValueError when the corpus cannot be fitted\n"
     "or the solver is unknown.\n"
     "Fitting costs O(n²·d) time and O(n²) memory; from 2000 rows a warning is logged."},
    KORVALEN_PROJECTION_METHODS(Kernel),
    KORVALEN_PICKLE_METHODS(Kernel),
    {nullptr, nullptr, 0, nullptr},
};

// Every setter slot is null, so each attribute is read-only and assigning to it raises.
PyGetSetDef kernel_getset[] = {
    {"sigma", kernel_sigma, nullptr, "The kernel bandwidth used (given or chosen by the heuristic).", nullptr},
    {"dimensionality", kernel_dimensionality, nullptr, "The input dimension the projection was fitted on.",
     nullptr},
    {"num_training_points", kernel_num_training_points, nullptr, "The number of training embeddings.", nullptr},
    {"explained_variance_ratio", kernel_explained_variance_ratio, nullptr,
     "Share of the centred kernel trace held by the three components, in [0, 1].", nullptr},
    {"eigenvalues", kernel_eigenvalues, nullptr,
     "Eigenvalues of the centred n × n kernel matrix for the three components, in the\n"
     "order found (0.0 where none was found).",
     nullptr},
    KORVALEN_END_FIELDS,
};

// ---- LaplacianEigenmap -------------------------------------------------------------------
PyObject* laplacian_fit(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&]() -> PyObject* {
        // Options are keyword-only; an absent one leaves its pointer null and keeps its default.
        static const Signature sig("fit(embeddings, *, radial=None, k_neighbors=None, active_threshold=None)");
        PyObject *raw_embeddings = nullptr, *raw_radial = nullptr, *raw_k_neighbors = nullptr,
                 *raw_active_threshold = nullptr;
        if (!sig.read(args, nargs, kw, raw_embeddings, raw_radial, raw_k_neighbors, raw_active_threshold)) return nullptr;
        // Arguments are read in this order: k_neighbors, active_threshold, embeddings, radial.
        std::size_t k_neighbors = kDefaultNeighbors;
        // read_size runs only for a value that is neither absent nor None, and it reports a bad
        // k_neighbors under that name.
        if (raw_k_neighbors != nullptr && raw_k_neighbors != Py_None && !read_size(raw_k_neighbors, "k_neighbors", k_neighbors))
            return nullptr;
        double active_threshold = kDefaultActiveThreshold;
        if (raw_active_threshold != nullptr && raw_active_threshold != Py_None &&
            !read_double(raw_active_threshold, "active_threshold", active_threshold))
            return nullptr;
        std::vector<Embedding> rows;
        // The embeddings are converted after the two scalars, so bad scalars raise before the
        // array is copied.
        if (!extract_embeddings_2d(raw_embeddings, "embeddings", rows)) return nullptr;
        RadialStrategy radial;
        if (!parse_radial(raw_radial, radial)) return nullptr;

        auto fitted = without_gil([&] {
            // Unlike the kernel fit there is no sigma or solver to choose, and no option is
            // applied after fitting.
            return Laplace::fit_with_params(rows, k_neighbors, std::move(radial), active_threshold);
        });
        if (!fitted) return raise_value_error(fitted.error().message());
        return box_new(reinterpret_cast<PyTypeObject*>(cls), std::move(fitted).value());
    });
}

PyObject* laplacian_repr(PyObject* self) {
    return guarded([&] {
        const Laplace& p = unbox<Laplace>(self);
        // With dim 300, connectivity 0.12345 and eigenvalues 0.9123, 0.8754, 0.8011 this yields
        // "LaplacianEigenmap(dim=300, connectivity=0.1235, eigenvalues=[0.912, 0.875, 0.801])".
        std::string s = "LaplacianEigenmap(dim=";
        text::append_int(s, p.dimensionality());
        s += ", connectivity=";
        append_repr_fixed(s, p.connectivity_ratio(), 4);
        s += ", eigenvalues=[";
        for (std::size_t k = 0; k < 3; ++k) {
            // The separator goes before every entry except the first, so no trailing comma is
            // left.
            if (k > 0) s += ", ";
            append_repr_fixed(s, p.eigenvalues()[k], 3);
        }
        s += "])";
        return to_python(s);
    });
}

PyObject* laplacian_dimensionality(PyObject* self, void*) {
    return PyLong_FromSize_t(unbox<Laplace>(self).dimensionality());
}
PyObject* laplacian_eigenvalues(PyObject* self, void*) {
    const auto& mu = unbox<Laplace>(self).eigenvalues();
    return Py_BuildValue("(ddd)", mu[0], mu[1], mu[2]);
}
PyObject* laplacian_connectivity_ratio(PyObject* self, void*) {
    return to_python(unbox<Laplace>(self).connectivity_ratio());
}

PyMethodDef laplacian_methods[] = {
    {"fit", as_cfunction(laplacian_fit), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "fit($cls, embeddings, *, radial=None, k_neighbors=None, active_threshold=None)\n--\n\n"
     "Fit a Laplacian-eigenmap projection to a corpus.\n\n"
     "embeddings\n"
     "    A 2-D NumPy array (float32 or float64) or a list of lists; needs at least 4 rows\n"
     "    and any positive dimensionality.\n"
     "radial\n"
     "    \"magnitude\" (default) or a finite float fixing the radial coordinate.\n"
     "k_neighbors\n"
     "    Density of the sparsified k-NN graph. Higher means a smoother embedding and\n"
     "    less noise sensitivity, but more blurred category boundaries; typical range 10–30;\n"
     "    default 15.\n"
     "active_threshold\n"
     "    Absolute-weight cutoff of the active-axis filter: axes with abs(v) ≤ threshold\n"
     "    are dropped before the Jaccard similarity; default 0.05.\n\n"
     "Returns the fitted LaplacianEigenmap; raises ValueError when the corpus cannot be fitted."},
    KORVALEN_PROJECTION_METHODS(Laplace),
    KORVALEN_PICKLE_METHODS(Laplace),
    {nullptr, nullptr, 0, nullptr},
};

// explained_variance_ratio and connectivity_ratio share one getter, so they always return the same
// number.
PyGetSetDef laplacian_getset[] = {
    {"dimensionality", laplacian_dimensionality, nullptr,
     "The length of the first training vector.", nullptr},
    {"eigenvalues", laplacian_eigenvalues, nullptr,
     "The three retained non-trivial eigenvalues, in descending order.", nullptr},
    {"connectivity_ratio", laplacian_connectivity_ratio, nullptr,
     "Same scalar as `explained_variance_ratio`, but under the spectrally-accurate name.", nullptr},
    {"explained_variance_ratio", laplacian_connectivity_ratio, nullptr,
     "Mean of `|μ_k|` across the three retained eigenvalues, in `[0, 1]`.\n\n"
     "Exposed under the same name as PCA's EVR for adaptive-threshold compatibility — but the two "
     "quantities have distinct meaning.",
     nullptr},
    KORVALEN_END_FIELDS,
};

}  // namespace

// The int result of add_value_class is returned to the module table unchanged; the class name,
// docstring, repr, getset and method tables are handed over together.
int add_kernel_pca_class(PyObject* m) {
    return add_value_class<Kernel, Compare::ByIdentity>(
        m, {"korvalen.KernelPcaProjection",
            "Kernel PCA projection onto the sphere (Gaussian RBF kernel, three components).\n\n"
            "Created by KernelPcaProjection.fit(embeddings, ...); immutable.",
            kernel_repr, kernel_getset, kernel_methods});
}
// Same registration as the kernel class, with the Laplacian repr, getset and method tables.
int add_laplacian_eigenmap_class(PyObject* m) {
    return add_value_class<Laplace, Compare::ByIdentity>(
        m, {"korvalen.LaplacianEigenmap",
            "Laplacian-eigenmap projection onto the sphere: items placed by the overlap of their\n"
            "active axes (Jaccard k-NN graph, three leading non-trivial eigenvectors).\n\n"
            "Created by LaplacianEigenmap.fit(embeddings, ...); immutable.",
            laplacian_repr, laplacian_getset, laplacian_methods});
}

}  // namespace korvalen::py
