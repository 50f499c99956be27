// The module's single contract for embedding input from Python, shared by every
// class and function that takes embeddings (projections, Pipeline, tuning, stores).
//
// * extract_embedding: one vector. A 1-D float64 or float32 array (any object
//   exporting a native-order "d" / "f" buffer, NumPy arrays included) is read
//   through the buffer protocol, float32 widened: in place when C-contiguous and
//   aligned, otherwise (strided, F-ordered, misaligned) copied once in C order.
//   Anything else except str is read as a sequence of numbers (ints, floats, any
//   object with __float__ / __index__), so int and float16 arrays work too.
// * extract_embeddings_2d: a corpus. A 2-D float64 / float32 array (same rules) is
//   checked for finiteness as one flat run in C order (error at "index {row *
//   columns + column} (row {row}, column {column})") and cut into rows; otherwise a
//   sequence of rows, each read as by extract_embedding and checked on its own
//   (error at "[{row}][{column}]"). Rows of different lengths are kept; the
//   fitting code reports them. A 0-row array is empty input at any address.
// * validate_finite: ValueError "embedding values must be finite (no NaN or Inf),
//   found {value} at index {index}" for the first NaN or infinity.
// * parse_radial: None / absent -> Magnitude; "magnitude" -> Magnitude; another str
//   -> ValueError "unknown radial strategy '{s}': expected 'magnitude' or a float";
//   a number -> Fixed; anything else -> ValueError "radial must be 'magnitude' or a
//   float value".
//
// * to_json_value: any Python value as a JSON value (see below).
//
// A str is never read as a sequence of numbers, at any level. Type failures raise
// TypeError "argument '{name}': {message}" with the underlying error as __cause__;
// exceptions raised while iterating the caller's objects propagate unchanged.
// Each returns false with a Python exception set on failure; the interpreter lock
// must be held.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "binding.h"
#include "projection/embedding.h"
#include "projection/radial.h"
#include "support/json_value.h"

namespace korvalen::py {

// A batch of rows kept in one block (no allocation per row): row i is
// values[offsets[i], offsets[i + 1]). Rows may differ in length.
struct EmbeddingRows {
    std::vector<double> values;
    std::vector<std::size_t> offsets{0};

    std::size_t size() const noexcept { return offsets.size() - 1; }
    std::span<const double> row(std::size_t i) const noexcept {
        return {values.data() + offsets[i], offsets[i + 1] - offsets[i]};
    }
};

// A corpus or batch read for the length of one call, with the same acceptance rules
// and messages as extract_embeddings_2d. A C-contiguous float64 array is read in
// place: the batch holds the array's buffer export (so the array cannot be resized
// or freed) and row() points into it, which lets the work run without the
// interpreter lock and without a copy. Float32 arrays are widened and sequences
// read into an owned block. Must be destroyed with the interpreter lock held.
class EmbeddingBatch {
public:
    EmbeddingBatch() = default;
    EmbeddingBatch(const EmbeddingBatch&) = delete;
    EmbeddingBatch& operator=(const EmbeddingBatch&) = delete;
    ~EmbeddingBatch();

    std::size_t size() const noexcept { return held_ ? rows_ : owned_.size(); }
    std::span<const double> row(std::size_t i) const noexcept {
        if (held_) return {flat_ + i * cols_, cols_};
        return owned_.row(i);
    }
    // Every row, in order (a list of views valid while the batch lives).
    std::vector<std::span<const double>> rows() const;

private:
    friend bool extract_embeddings_2d(PyObject* obj, const char* name, EmbeddingBatch& out);
    friend bool extract_embeddings_2d_unchecked(PyObject* obj, const char* name, EmbeddingBatch& out);
    bool read(PyObject* obj, const char* name, bool check_finite);
    Py_buffer view_{};
    bool held_ = false;
    const double* flat_ = nullptr;
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    EmbeddingRows owned_;
};

bool extract_embedding(PyObject* obj, const char* name, std::vector<double>& out);
// Three output forms with identical acceptance rules and messages: one Embedding per
// row (what fitting takes), or one block (what batch projection reads).
bool extract_embeddings_2d(PyObject* obj, const char* name, std::vector<Embedding>& out);
bool extract_embeddings_2d(PyObject* obj, const char* name, EmbeddingRows& out);
bool extract_embeddings_2d(PyObject* obj, const char* name, EmbeddingBatch& out);
// As extract_embeddings_2d with every other rule unchanged, but non-finite values are
// kept: for a caller whose own message names the first one.
bool extract_embeddings_2d_unchecked(PyObject* obj, const char* name, EmbeddingBatch& out);
bool validate_finite(std::span<const double> values);
bool parse_radial(PyObject* obj, RadialStrategy& out);

// ---- Python values as JSON ----------------------------------------------------------

// What a conversion does with what has no JSON form.
enum class JsonMode {
    // Configuration dicts: such a value becomes an opaque marker (json::opaque)
    // that the reader reports by its description ("integer outside the 64-bit
    // range", "string that is not valid Unicode", "Python object of type '{T}'"),
    // a dict key that is not a str (or not valid Unicode) is left out, and a failing
    // __index__ / __float__ counts as no form. Recursion error text: " while
    // converting a dictionary".
    Opaque,
    // Store metadata: such a value stops the conversion with the reason ("integer
    // outside the 64-bit range", "string that is not valid Unicode", "dict key of
    // type '{T}' is not a str", "dict key that is not valid Unicode", "cannot
    // convert Python object of type '{T}' to a JSON value"); NumPy arrays and
    // scalars are read through tolist() (np.arange(3) is [0, 1, 2], np.bool_ a
    // bool); anything with __index__ is an integer; exceptions raised by the
    // object's own conversions propagate. Recursion error text: " while converting
    // metadata".
    Refuse,
};

enum class JsonConversion { Ok, Refused, Raised };

// Converts None, bool, int (signed or unsigned 64-bit), float, str, dict (str keys),
// list and tuple, recursively, and other objects with __index__ (an integer) or
// __float__ (a float). Refused (Refuse mode only) sets `why`; Raised leaves a
// Python exception set (memory, recursion depth, the object's own errors).
JsonConversion to_json_value(PyObject* obj, json::Value& out, JsonMode mode, std::string& why);

// The Opaque mode: false only with a Python exception set.
bool to_json_value(PyObject* obj, json::Value& out);

}  // namespace korvalen::py
