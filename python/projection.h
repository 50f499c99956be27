// Python faces of the stand-alone projection families, and the method machinery
// every projection class shares.
//
// A projection class boxes one fitted core projection value T (immutable once
// built). ProjectionFace<T> tells the shared methods how to project one vector;
// the default uses T::project / T::project_rich. KORVALEN_PROJECTION_METHODS(T)
// expands to the four PyMethodDef rows:
//   project(embedding)            -> SphericalPoint   (interpreter lock held)
//   project_rich(embedding)       -> ProjectedPoint   (interpreter lock held)
//   project_batch(embeddings)     -> list[SphericalPoint]  (lock released)
//   project_rich_batch(embeddings)-> list[ProjectedPoint]  (lock released)
// Embeddings go through the shared conversions (convert.h). Every method compares
// the vector length with the fitted dimension first and raises ValueError
// ("embedding dimension mismatch: expected D, got N", with "in row R" for a batch),
// so a user's wrong-length vector never reaches the projection; where
// kShorterAccepted<T> is set (a projection over sparse active axes, whose fit takes
// rows of several lengths) any length from 1 to D is accepted ("expected 1 to D").
// In a batch the rows are independent, so
// they are projected in parallel (or, where kOwnBatch<T> is set, in one call of the
// projection's own batch, with the same results); when some rows fail, the first failing row in
// input order is projected again on the calling thread so that the error is the
// one a row-by-row run would raise.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "binding.h"
#include "convert.h"
#include "geometry.h"
#include "projection/embedding.h"
#include "projection/projected_point.h"
#include "projection/random_projection.h"
#include "support/parallel.h"
#include "support/text.h"
#include "value_class.h"

namespace korvalen::py {

int add_pca_projection_class(PyObject* module);
int add_random_projection_class(PyObject* module);

template <typename T>
struct ProjectionFace {
    static SphericalPoint point(const T& p, std::span<const double> v) { return p.project(v); }
    static ProjectedPoint rich(const T& p, std::span<const double> v) { return p.project_rich(v); }
};

// The random projection has no rich form of its own: certainty 1, intensity the
// input's norm, projection magnitude 1, the position of project().
template <>
struct ProjectionFace<RandomProjection> {
    static SphericalPoint point(const RandomProjection& p, std::span<const double> v) { return p.project(v); }
    static ProjectedPoint rich(const RandomProjection& p, std::span<const double> v) {
        ProjectedPoint out;
        out.position = p.project(v);
        out.certainty = 1.0;
        out.intensity = euclidean_norm(v);
        out.projection_magnitude = 1.0;
        return out;
    }
};

// Whether a batch goes through T's own project_rich_batch (one blocked pass over
// the fitted state, the same bits as row by row) instead of rows in parallel. Set
// for the projections whose batch is cheaper than its rows one at a time.
template <typename T>
inline constexpr bool kOwnBatch = false;

// Whether T reads a vector shorter than its fitted dimension (missing axes as zero).
template <typename T>
inline constexpr bool kShorterAccepted = false;

// "{:.N}" of a float appended to a repr.
inline void append_repr_fixed(std::string& out, double v, int digits) { text::append_fixed(out, v, digits); }

namespace projection_detail {

// Raises the ValueError for an embedding whose length T does not take.
template <typename T>
bool check_dimension(std::size_t expected, std::size_t given, const std::size_t* row = nullptr) {
    if (kShorterAccepted<T> ? given >= 1 && given <= expected : given == expected) return true;
    std::string message = "embedding dimension mismatch";
    if (row != nullptr) {
        message += " in row ";
        text::append_int(message, *row);
    }
    message += kShorterAccepted<T> ? ": expected 1 to " : ": expected ";
    text::append_int(message, expected);
    message += ", got ";
    text::append_int(message, given);
    raise_value_error(message);
    return false;
}

template <typename T, bool Rich>
PyObject* project_one(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&]() -> PyObject* {
        static const Signature sig(Rich ? "project_rich(embedding)" : "project(embedding)");
        std::vector<double> v;
        if (!sig.read(args, nargs, kw, with(extract_embedding, v))) return nullptr;
        const T& p = unbox<T>(self);
        if (!check_dimension<T>(p.dimensionality(), v.size())) return nullptr;
        if constexpr (Rich) return to_object(ProjectionFace<T>::rich(p, v));
        else return to_object(ProjectionFace<T>::point(p, v));
    });
}

template <typename T, bool Rich>
PyObject* project_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&]() -> PyObject* {
        static const Signature sig(Rich ? "project_rich_batch(embeddings)" : "project_batch(embeddings)");
        EmbeddingBatch rows;
        if (!sig.read(args, nargs, kw, with(extract_embeddings_2d, rows))) return nullptr;
        const T& p = unbox<T>(self);
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (!check_dimension<T>(p.dimensionality(), rows.row(i).size(), &i)) return nullptr;
        using Point = std::conditional_t<Rich, ProjectedPoint, SphericalPoint>;
        auto one = [&p](std::span<const double> v) {
            if constexpr (Rich) return ProjectionFace<T>::rich(p, v);
            else return ProjectionFace<T>::point(p, v);
        };
        std::vector<Point> out(rows.size());
        if constexpr (kOwnBatch<T>) {
            bool fits = true;
            for (std::size_t i = 0; i < rows.size(); ++i) fits = fits && rows.row(i).size() == p.dimensionality();
            // A row of another length takes the path below, which raises its error.
            if (fits) {
                without_gil([&] {
                    std::vector<Embedding> owned;
                    owned.reserve(rows.size());
                    for (std::size_t i = 0; i < rows.size(); ++i) owned.emplace_back(rows.row(i));
                    std::vector<ProjectedPoint> rich(rows.size());
                    p.project_rich_batch(owned, rich);
                    for (std::size_t i = 0; i < rows.size(); ++i) {
                        if constexpr (Rich) out[i] = rich[i];
                        else out[i] = rich[i].position;
                    }
                });
                return to_object(out);
            }
        }
        without_gil([&] {
            std::vector<unsigned char> failed(rows.size(), 0);
            bool any_failed = false;
            std::size_t work = 0;
            for (std::size_t i = 0; i < rows.size(); ++i) work += rows.row(i).size() + 16;
            parallel::for_each_index(rows.size(), work >= (std::size_t{1} << 16) ? 256 : rows.size() + 1,
                                     [&](std::size_t i) {
                try {
                    out[i] = one(rows.row(i));
                } catch (...) {
                    failed[i] = 1;
                }
            });
            for (unsigned char f : failed) any_failed |= f != 0;
            if (any_failed)
                for (std::size_t i = 0; i < rows.size(); ++i)
                    if (failed[i]) out[i] = one(rows.row(i));  // throws the row's error
        });
        return to_object(out);
    });
}

}  // namespace projection_detail

// The four shared methods, as PyMethodDef rows for a class boxing T.
#define KORVALEN_PROJECTION_METHODS(T)                                                                      \
    {"project", ::korvalen::py::as_cfunction(                                            \
                    &::korvalen::py::projection_detail::project_one<T, false>),                             \
     METH_FASTCALL | METH_KEYWORDS,                                                                         \
     "project($self, embedding)\n--\n\nProject one embedding (a list of floats or a 1-D float32/float64 "   \
     "array) to a SphericalPoint."},                                                                        \
    {"project_rich", ::korvalen::py::as_cfunction(                                       \
                         &::korvalen::py::projection_detail::project_one<T, true>),                         \
     METH_FASTCALL | METH_KEYWORDS,                                                                         \
     "project_rich($self, embedding)\n--\n\nProject one embedding to a ProjectedPoint (position, "          \
     "certainty, intensity, projection_magnitude)."},                                                       \
    {"project_batch", ::korvalen::py::as_cfunction(                                      \
                          &::korvalen::py::projection_detail::project_many<T, false>),                      \
     METH_FASTCALL | METH_KEYWORDS,                                                                         \
     "project_batch($self, embeddings)\n--\n\nProject every row of a 2-D array or list of lists; returns "  \
     "a list of SphericalPoint in input order."},                                                           \
    {"project_rich_batch", ::korvalen::py::as_cfunction(                                 \
                               &::korvalen::py::projection_detail::project_many<T, true>),                  \
     METH_FASTCALL | METH_KEYWORDS,                                                                         \
     "project_rich_batch($self, embeddings)\n--\n\nProject every row; returns a list of ProjectedPoint in " \
     "input order."}

}  // namespace korvalen::py
