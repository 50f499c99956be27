#include "convert.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "support/parallel.h"
#include "support/text.h"

namespace korvalen::py {
namespace {

std::string finite_message(double value) {
    std::string msg = "embedding values must be finite (no NaN or Inf), found ";
    text::append_float(msg, value);
    return msg;
}

// ValueError "... found {value} at index {index}"; for a matrix of `columns`
// columns (non-zero) the flat index is followed by " (row {r}, column {c})".
// Returns false.
bool raise_non_finite(double value, std::size_t index, std::size_t columns = 0) {
    std::string msg = finite_message(value);
    msg += " at index ";
    text::append_int(msg, index);
    if (columns != 0) {
        msg += " (row ";
        text::append_int(msg, index / columns);
        msg += ", column ";
        text::append_int(msg, index % columns);
        msg += ')';
    }
    raise_value_error(msg);
    return false;
}

// A float buffer of the requested rank, exported by the object for the length of
// this value's life.
class FloatBuffer {
public:
    FloatBuffer() = default;
    FloatBuffer(const FloatBuffer&) = delete;
    FloatBuffer& operator=(const FloatBuffer&) = delete;
    ~FloatBuffer() {
        if (held_) PyBuffer_Release(&view_);
    }

    // 1: `obj` is a native float64/float32 buffer of rank `ndim` (now held);
    // 0: it is not (read it as a sequence); -1: error raised.
    int acquire(PyObject* obj, int ndim) {
        if (!PyObject_CheckBuffer(obj)) return 0;
        if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) < 0) {
            PyErr_Clear();  // an exporter that cannot describe itself: use the sequence path
            return 0;
        }
        held_ = true;
        if (view_.ndim != ndim || view_.format == nullptr) return 0;
        const char* f = view_.format;
        if (*f == '@' || *f == '=' || (*f == '<' && native_little())) ++f;
        if (f[0] == '\0' || f[1] != '\0') return 0;
        if (f[0] == 'd' && view_.itemsize == 8) double_ = true;
        else if (f[0] == 'f' && view_.itemsize == 4) double_ = false;
        else return 0;
        return 1;
    }

    bool is_double() const noexcept { return double_; }
    const Py_buffer& view() const noexcept { return view_; }
    // Hands the export over to the caller, who must release it.
    Py_buffer disown() noexcept {
        held_ = false;
        return view_;
    }

    // Contiguous (C order) and aligned to the item size.
    bool usable() const {
        return PyBuffer_IsContiguous(&view_, 'C') &&
               reinterpret_cast<std::uintptr_t>(view_.buf) % static_cast<std::uintptr_t>(view_.itemsize) == 0;
    }

    Py_ssize_t shape(int i) const { return view_.shape != nullptr ? view_.shape[i] : view_.len / view_.itemsize; }
    std::size_t count() const { return static_cast<std::size_t>(view_.len / view_.itemsize); }

    // Copies (and widens) every value into out[0 .. count()).
    void copy_to(double* out) const { copy_range_to(0, count(), out); }

    // Copies (and widens) values [begin, begin + n) into out.
    void copy_range_to(std::size_t begin, std::size_t n, double* out) const {
        if (n == 0) return;  // an empty buffer may have no storage (memcpy takes no null)
        if (double_) {
            std::memcpy(out, static_cast<const double*>(view_.buf) + begin, n * sizeof(double));
        } else {
            const float* src = static_cast<const float*>(view_.buf) + begin;
            for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(src[i]);
        }
    }

    // validate_finite over the buffer's values in place (flat indices; a matrix
    // names the row and column too). Only for a usable() buffer.
    bool validate_finite() const {
        const std::size_t n = count();
        const std::size_t columns = view_.ndim == 2 ? static_cast<std::size_t>(shape(1)) : 0;
        if (double_) {
            const double* src = static_cast<const double*>(view_.buf);
            for (std::size_t i = 0; i < n; ++i)
                if (!std::isfinite(src[i])) return raise_non_finite(src[i], i, columns);
            return true;
        }
        const float* src = static_cast<const float*>(view_.buf);
        for (std::size_t i = 0; i < n; ++i)
            if (!std::isfinite(src[i])) return raise_non_finite(static_cast<double>(src[i]), i, columns);
        return true;
    }

    // The values of a buffer of any strides and alignment in C order, widened:
    // shape(0) × shape(1) values for a matrix, shape(0) for a vector.
    std::vector<double> copy_strided() const {
        const std::size_t rows = static_cast<std::size_t>(shape(0));
        const std::size_t cols = view_.ndim == 2 ? static_cast<std::size_t>(shape(1)) : 1;
        std::vector<double> out(rows * cols);
        if (out.empty()) return out;
        const Py_ssize_t s0 = view_.strides != nullptr ? view_.strides[0] : view_.itemsize * static_cast<Py_ssize_t>(cols);
        const Py_ssize_t s1 = view_.ndim == 2 ? (view_.strides != nullptr ? view_.strides[1] : view_.itemsize) : 0;
        const char* base = static_cast<const char*>(view_.buf);
        for (std::size_t r = 0; r < rows; ++r) {
            const char* row = base + static_cast<Py_ssize_t>(r) * s0;
            for (std::size_t c = 0; c < cols; ++c) {
                const char* cell = row + static_cast<Py_ssize_t>(c) * s1;
                if (double_) {
                    double v;
                    std::memcpy(&v, cell, sizeof v);
                    out[r * cols + c] = v;
                } else {
                    float v;
                    std::memcpy(&v, cell, sizeof v);
                    out[r * cols + c] = static_cast<double>(v);
                }
            }
        }
        return out;
    }

private:
    static bool native_little() {
        const std::uint16_t probe = 1;
        unsigned char first;
        std::memcpy(&first, &probe, 1);
        return first == 1;
    }

    Py_buffer view_{};
    bool held_ = false;
    bool double_ = true;
};

bool reject_str(PyObject* obj, const char* name) {
    if (!PyUnicode_Check(obj)) return true;
    argument_error(name, "a str is not an embedding: expected a sequence of floats or a float array");
    return false;
}

// First non-finite value in values, as the index or values.size().
std::size_t first_non_finite(std::span<const double> values) {
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!std::isfinite(values[i])) return i;
    return values.size();
}

// Reads one vector without the finiteness check.
bool read_vector(PyObject* obj, const char* name, std::vector<double>& out) {
    if (!reject_str(obj, name)) return false;
    {
        FloatBuffer buffer;
        const int kind = buffer.acquire(obj, 1);
        if (kind < 0) return false;
        if (kind == 1) {
            if (!buffer.usable()) {
                // Strided, F-ordered or misaligned: copied in order.
                out = buffer.copy_strided();
                return true;
            }
            out.resize(buffer.count());
            buffer.copy_to(out.data());
            return true;
        }
    }
    Ref seq = read_sequence(obj, name, "floats");
    if (!seq) return false;
    out.clear();
    out.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq.get())));
    // For a list, PySequence_Fast returns the list itself, and an item's __float__
    // may change it: the size is read again on every step and each item is held
    // while it converts.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
        PyObject* borrowed = PySequence_Fast_GET_ITEM(seq.get(), i);
        double v;
        if (PyFloat_CheckExact(borrowed)) {
            v = PyFloat_AS_DOUBLE(borrowed);
        } else {
            Ref item = Ref::borrow(borrowed);
            v = PyFloat_AsDouble(item.get());
            if (v == -1.0 && PyErr_Occurred()) {
                if (PyErr_ExceptionMatches(PyExc_TypeError)) wrap_argument_error(name);
                return false;
            }
        }
        out.push_back(v);
    }
    return true;
}

}  // namespace

bool validate_finite(std::span<const double> values) {
    const std::size_t bad = first_non_finite(values);
    return bad == values.size() || raise_non_finite(values[bad], bad);
}

bool extract_embedding(PyObject* obj, const char* name, std::vector<double>& out) {
    return read_vector(obj, name, out) && validate_finite(out);
}

namespace {

// Where extract_embeddings_2d puts the rows.
struct EmbeddingListSink {
    std::vector<Embedding>& out;
    void clear() { out.clear(); }
    void reserve(std::size_t rows, std::size_t) { out.reserve(rows); }
    // The flat block of a 2-D array: one row at a time.
    void take_array(const FloatBuffer& buffer, std::size_t rows, std::size_t cols) {
        out.resize(rows);
        // One pass over the array, in parallel over blocks of rows for a large one.
        constexpr std::size_t kBlock = 4096;
        const std::size_t blocks = (rows + kBlock - 1) / kBlock;
        parallel::for_each_index(blocks, rows * cols >= (std::size_t{1} << 22) ? 2 : blocks + 1, [&](std::size_t b) {
            for (std::size_t r = b * kBlock; r < std::min(rows, (b + 1) * kBlock); ++r) {
                out[r].values.resize(cols);
                buffer.copy_range_to(r * cols, cols, out[r].values.data());
            }
        });
    }
    void take_values(std::vector<double>&& values, std::size_t rows, std::size_t cols) {
        out.resize(rows);
        for (std::size_t r = 0; r < rows; ++r)
            out[r].values.assign(values.begin() + static_cast<std::ptrdiff_t>(r * cols),
                                 values.begin() + static_cast<std::ptrdiff_t>((r + 1) * cols));
    }
    std::vector<double>& next_row(std::vector<double>&) { return out.emplace_back().values; }
    void row_done(const std::vector<double>&) {}
};

struct EmbeddingRowsSink {
    EmbeddingRows& out;
    void clear() {
        out.values.clear();
        out.offsets.assign(1, 0);
    }
    void reserve(std::size_t rows, std::size_t values) {
        out.offsets.reserve(rows + 1);
        out.values.reserve(values);
    }
    void take_array(const FloatBuffer& buffer, std::size_t rows, std::size_t cols) {
        out.values.resize(rows * cols);
        buffer.copy_to(out.values.data());
        out.offsets.resize(rows + 1);
        for (std::size_t r = 0; r <= rows; ++r) out.offsets[r] = r * cols;
    }
    void take_values(std::vector<double>&& values, std::size_t rows, std::size_t cols) {
        out.values = std::move(values);
        out.offsets.resize(rows + 1);
        for (std::size_t r = 0; r <= rows; ++r) out.offsets[r] = r * cols;
    }
    std::vector<double>& next_row(std::vector<double>& scratch) { return scratch; }
    void row_done(const std::vector<double>& row) {
        out.values.insert(out.values.end(), row.begin(), row.end());
        out.offsets.push_back(out.values.size());
    }
};

// check_finite false keeps non-finite values for a caller that reports them itself.
template <typename Sink>
bool extract_rows(PyObject* obj, const char* name, Sink sink, bool check_finite = true) {
    sink.clear();
    if (!reject_str(obj, name)) return false;
    {
        FloatBuffer buffer;
        const int kind = buffer.acquire(obj, 2);
        if (kind < 0) return false;
        if (kind == 1) {
            const std::size_t rows = static_cast<std::size_t>(buffer.shape(0));
            const std::size_t cols = static_cast<std::size_t>(buffer.shape(1));
            if (!buffer.usable()) {
                // Strided, F-ordered or misaligned: copied once into C order, then
                // checked as the C-ordered array would be.
                std::vector<double> values = buffer.copy_strided();
                if (check_finite) {
                    const std::size_t bad = first_non_finite(values);
                    if (bad != values.size()) return raise_non_finite(values[bad], bad, cols);
                }
                sink.take_values(std::move(values), rows, cols);
                return true;
            }
            // Checked in place as one flat run, then copied once.
            if (check_finite && !buffer.validate_finite()) return false;
            sink.take_array(buffer, rows, cols);
            return true;
        }
    }
    Ref seq = read_sequence(obj, name, "embeddings");
    if (!seq) return false;
    sink.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq.get())), 0);
    std::vector<double> scratch;
    // Reading a row can run the caller's code (__iter__, __float__) that changes the
    // outer list: the size is read again on every step and the row is held.
    for (Py_ssize_t r = 0; r < PySequence_Fast_GET_SIZE(seq.get()); ++r) {
        Ref row = Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), r));
        std::vector<double>& values = sink.next_row(scratch);
        if (!read_vector(row.get(), name, values)) {
            sink.clear();
            return false;
        }
        const std::size_t bad = check_finite ? first_non_finite(values) : values.size();
        if (bad != values.size()) {
            std::string msg = finite_message(values[bad]);
            msg += " at [";
            text::append_int(msg, r);
            msg += "][";
            text::append_int(msg, bad);
            msg += ']';
            sink.clear();
            raise_value_error(msg);
            return false;
        }
        sink.row_done(values);
    }
    return true;
}

}  // namespace

bool extract_embeddings_2d(PyObject* obj, const char* name, std::vector<Embedding>& out) {
    return extract_rows(obj, name, EmbeddingListSink{out});
}

bool extract_embeddings_2d(PyObject* obj, const char* name, EmbeddingRows& out) {
    return extract_rows(obj, name, EmbeddingRowsSink{out});
}

EmbeddingBatch::~EmbeddingBatch() {
    if (held_) PyBuffer_Release(&view_);
}

std::vector<std::span<const double>> EmbeddingBatch::rows() const {
    std::vector<std::span<const double>> out(size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = row(i);
    return out;
}

bool extract_embeddings_2d(PyObject* obj, const char* name, EmbeddingBatch& out) {
    return out.read(obj, name, true);
}

bool extract_embeddings_2d_unchecked(PyObject* obj, const char* name, EmbeddingBatch& out) {
    return out.read(obj, name, false);
}

bool EmbeddingBatch::read(PyObject* obj, const char* name, bool check_finite) {
    EmbeddingBatch& out = *this;
    if (out.held_) PyBuffer_Release(&out.view_);
    out.held_ = false;
    out.flat_ = nullptr;
    out.rows_ = out.cols_ = 0;
    if (!PyUnicode_Check(obj)) {
        FloatBuffer buffer;
        const int kind = buffer.acquire(obj, 2);
        if (kind < 0) return false;
        if (kind == 1 && buffer.is_double() && buffer.usable()) {
            if (check_finite && !buffer.validate_finite()) return false;
            out.rows_ = static_cast<std::size_t>(buffer.shape(0));
            out.cols_ = static_cast<std::size_t>(buffer.shape(1));
            out.view_ = buffer.disown();
            out.held_ = true;
            out.flat_ = static_cast<const double*>(out.view_.buf);
            out.owned_ = EmbeddingRows{};
            return true;
        }
    }
    // Everything else (and every error) as in the owned form.
    return extract_rows(obj, name, EmbeddingRowsSink{out.owned_}, check_finite);
}

bool parse_radial(PyObject* obj, RadialStrategy& out) {
    if (obj == nullptr || obj == Py_None) {
        out = RadialStrategy::magnitude();
        return true;
    }
    if (PyUnicode_Check(obj)) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
        if (data == nullptr) return false;
        const std::string_view s(data, static_cast<std::size_t>(size));
        if (s == "magnitude") {
            out = RadialStrategy::magnitude();
            return true;
        }
        std::string msg = "unknown radial strategy '";
        msg += s;
        msg += "': expected 'magnitude' or a float";
        raise_value_error(msg);
        return false;
    }
    const double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        raise_value_error("radial must be 'magnitude' or a float value");
        return false;
    }
    out = RadialStrategy::fixed(v);
    return true;
}

// ---- Python values as JSON ----------------------------------------------------------

namespace {

std::string type_description(PyObject* obj) {
    std::string d = "Python object of type '";
    d += _PyType_Name(Py_TYPE(obj));
    d += "'";
    return d;
}

// A value without JSON form: an opaque marker, or a refusal saying why.
JsonConversion no_form(std::string description, JsonMode mode, json::Value& out, std::string& why) {
    if (mode == JsonMode::Opaque) {
        out = json::opaque(description);
        return JsonConversion::Ok;
    }
    why = std::move(description);
    return JsonConversion::Refused;
}

// The object's type as a value without JSON form.
JsonConversion no_form_of(PyObject* obj, JsonMode mode, json::Value& out, std::string& why) {
    if (mode == JsonMode::Opaque) return no_form(type_description(obj), mode, out, why);
    return no_form("cannot convert " + type_description(obj) + " to a JSON value", mode, out, why);
}

// An int as a signed or unsigned 64-bit integer.
JsonConversion integer_value(PyObject* num, JsonMode mode, json::Value& out, std::string& why) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(num, &overflow);
    if (v == -1 && PyErr_Occurred()) return JsonConversion::Raised;
    if (overflow == 0) {
        out = static_cast<std::int64_t>(v);
        return JsonConversion::Ok;
    }
    if (overflow > 0) {
        const unsigned long long u = PyLong_AsUnsignedLongLong(num);
        if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
            out = static_cast<std::uint64_t>(u);
            return JsonConversion::Ok;
        }
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return JsonConversion::Raised;
        PyErr_Clear();
    }
    return no_form("integer outside the 64-bit range", mode, out, why);
}

// An object with __index__, as an integer.
JsonConversion index_value(PyObject* obj, JsonMode mode, json::Value& out, std::string& why) {
    Ref index = Ref::steal(PyNumber_Index(obj));
    if (index) return integer_value(index.get(), mode, out, why);
    if (mode == JsonMode::Refuse) return JsonConversion::Raised;
    PyErr_Clear();
    return no_form_of(obj, mode, out, why);
}

// NumPy arrays and scalars (anything with a dtype and tolist()) in their plain
// Python form; nullopt when `obj` is not one (or converts to its own type).
std::optional<JsonConversion> numpy_value(PyObject* obj, JsonMode mode, json::Value& out, std::string& why) {
    PyObject* raw = nullptr;
    if (PyObject_GetOptionalAttrString(obj, "dtype", &raw) < 0) return JsonConversion::Raised;
    Ref dtype = Ref::steal(raw);
    if (!dtype) return std::nullopt;
    if (PyObject_GetOptionalAttrString(obj, "tolist", &raw) < 0) return JsonConversion::Raised;
    Ref tolist = Ref::steal(raw);
    if (!tolist || !PyCallable_Check(tolist.get())) return std::nullopt;
    Ref plain = Ref::steal(PyObject_CallNoArgs(tolist.get()));
    if (!plain) return JsonConversion::Raised;
    if (Py_TYPE(plain.get()) == Py_TYPE(obj)) return std::nullopt;
    if (Py_EnterRecursiveCall(" while converting metadata") != 0) return JsonConversion::Raised;
    const JsonConversion c = to_json_value(plain.get(), out, mode, why);
    Py_LeaveRecursiveCall();
    return c;
}

JsonConversion dict_value(PyObject* obj, JsonMode mode, json::Value& out, std::string& why) {
    // A snapshot of the items: converting a value (__index__) cannot change the
    // iteration.
    Ref items = Ref::steal(PyDict_Items(obj));
    if (!items) return JsonConversion::Raised;
    out = json::Value::object();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        PyObject* key = PyTuple_GET_ITEM(pair, 0);
        if (!PyUnicode_Check(key)) {
            if (mode == JsonMode::Opaque) continue;  // can name no field
            why = "dict key of type '";
            why += _PyType_Name(Py_TYPE(key));
            why += "' is not a str";
            return JsonConversion::Refused;
        }
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(key, &size);
        if (data == nullptr) {
            PyErr_Clear();
            if (mode == JsonMode::Opaque) continue;
            why = "dict key that is not valid Unicode";
            return JsonConversion::Refused;
        }
        json::Value value;
        const JsonConversion c = to_json_value(PyTuple_GET_ITEM(pair, 1), value, mode, why);
        if (c != JsonConversion::Ok) return c;
        out[std::string(data, static_cast<std::size_t>(size))] = std::move(value);
    }
    return JsonConversion::Ok;
}

JsonConversion sequence_value(PyObject* obj, JsonMode mode, json::Value& out, std::string& why) {
    Ref items = Ref::steal(PySequence_Tuple(obj));
    if (!items) return JsonConversion::Raised;
    out = json::Value::array();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
        json::Value value;
        const JsonConversion c = to_json_value(PyTuple_GET_ITEM(items.get(), i), value, mode, why);
        if (c != JsonConversion::Ok) return c;
        out.push_back(std::move(value));
    }
    return JsonConversion::Ok;
}

}  // namespace

JsonConversion to_json_value(PyObject* obj, json::Value& out, JsonMode mode, std::string& why) {
    const bool refuse = mode == JsonMode::Refuse;
    if (obj == Py_None) {
        out = nullptr;
        return JsonConversion::Ok;
    }
    if (PyBool_Check(obj)) {
        out = obj == Py_True;
        return JsonConversion::Ok;
    }
    if (PyFloat_Check(obj)) {
        out = PyFloat_AS_DOUBLE(obj);
        return JsonConversion::Ok;
    }
    const bool container = PyDict_Check(obj) || PyList_Check(obj) || PyTuple_Check(obj);
    if (refuse && !PyLong_Check(obj) && !PyUnicode_Check(obj) && !container) {
        if (const auto c = numpy_value(obj, mode, out, why)) return *c;
    }
    if (PyLong_Check(obj)) return integer_value(obj, mode, out, why);
    PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    const bool has_index = nb != nullptr && nb->nb_index != nullptr && !PyUnicode_Check(obj);
    // Refusing, __index__ decides before the container checks.
    if (refuse && has_index) return index_value(obj, mode, out, why);
    if (PyUnicode_Check(obj)) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
        if (data == nullptr) {
            PyErr_Clear();
            return no_form("string that is not valid Unicode", mode, out, why);
        }
        out = std::string(data, static_cast<std::size_t>(size));
        return JsonConversion::Ok;
    }
    if (container) {
        if (Py_EnterRecursiveCall(refuse ? " while converting metadata" : " while converting a dictionary") != 0)
            return JsonConversion::Raised;
        const JsonConversion c =
            PyDict_Check(obj) ? dict_value(obj, mode, out, why) : sequence_value(obj, mode, out, why);
        Py_LeaveRecursiveCall();
        return c;
    }
    if (has_index) return index_value(obj, mode, out, why);  // NumPy integers
    if (nb != nullptr && nb->nb_float != nullptr) {          // NumPy float32 and the like
        const double v = PyFloat_AsDouble(obj);
        if (v == -1.0 && PyErr_Occurred()) {
            if (refuse) return JsonConversion::Raised;
            PyErr_Clear();
            return no_form_of(obj, mode, out, why);
        }
        out = v;
        return JsonConversion::Ok;
    }
    return no_form_of(obj, mode, out, why);
}

bool to_json_value(PyObject* obj, json::Value& out) {
    std::string why;
    return to_json_value(obj, out, JsonMode::Opaque, why) != JsonConversion::Raised;
}

}  // namespace korvalen::py
