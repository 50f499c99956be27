// The Python classes InMemoryStore and VectorStoreBridge. Arguments are converted
// with the interpreter lock held; store operations, builds and queries run without
// it; result objects are built with it held again.
#include "vectordb.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "config.h"
#include "convert.h"
#include "pipeline.h"
#include "query_bindings.h"
#include "results.h"
#include "support/text.h"
#include "vectordb/bridge.h"
#include "vectordb/in_memory_store.h"

namespace korvalen::py {
namespace {


// What a Python InMemoryStore holds: a shared handle to its store (bridges made
// from it hold the same store). The store's own lock guards every call.
struct StoreState {
    // Shared so that each bridge built from this store (read_store copies the pointer) keeps the
    // store alive after the Python InMemoryStore is gone.
    std::shared_ptr<InMemoryStore> store;
};

// What a Python VectorStoreBridge holds. The flag admits one build or any number of
// reading calls at a time.
struct BridgeState {
    // Constructed only from an already created bridge; bridge_new builds it in place inside the
    // Python object.
    explicit BridgeState(VectorStoreBridge b) : bridge(std::move(b)) {}
    // build takes this flag exclusively and every reading call takes it shared, so a build never
    // overlaps a query on the same bridge.
    BorrowFlag flag;
    VectorStoreBridge bridge;
};

// Both accessors assume `self` is an instance of the matching class; value_class gives the box
// layout.
StoreState& store_of(PyObject* self) noexcept { return unbox<StoreState>(self); }
BridgeState& bridge_of(PyObject* self) noexcept { return unbox<BridgeState>(self); }

// The exception a Python store raised during the current call on this thread. The
// core sees only a backend error; the binding raises the held exception in its
// place, unchanged. Each call runs on one thread (store calls re-take the lock on
// the thread that released it), so a thread-local slot cannot mix two calls.
struct HeldException {
#if PY_VERSION_HEX >= 0x030C0000
    // A single object holds the whole exception on interpreters that have the raised-exception
    // API.
    Ref exc;
    // Moves the current error into the slot and clears the error indicator.
    void take() { exc = Ref::steal(PyErr_GetRaisedException()); }
    // Returns false when nothing is held. Otherwise it raises the held exception again and empties
    // the slot, so one exception is restored at most once.
    bool restore() {
        if (!exc) return false;
        PyErr_SetRaisedException(exc.release());
        return true;
    }
    // Drops any held exception without raising it.
    void clear() { exc = Ref(); }
#else
    // On older interpreters the exception is kept as its type, value and traceback.
    Ref type, value, traceback;
    void take() {
        PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
        // PyErr_Fetch clears the indicator and hands over three new references, any of which may
        // be null.
        PyErr_Fetch(&t, &v, &tb);
        type = Ref::steal(t);
        value = Ref::steal(v);
        traceback = Ref::steal(tb);
    }
    bool restore() {
        if (!type) return false;
        // PyErr_Restore steals all three references, so each Ref releases without a decrement.
        PyErr_Restore(type.release(), value.release(), traceback.release());
        return true;
    }
    void clear() {
        type = Ref();
        value = Ref();
        traceback = Ref();
    }
#endif
};

// PythonStore::call clears this slot at the start of each store call and fills it on failure.
// store_error empties it again when it restores the exception.
thread_local HeldException t_held;

// A store error as RuntimeError with its message, unless a Python store raised an
// exception during the call: that exception is raised unchanged instead.
std::nullptr_t store_error(const VectorStoreError& e) {
    // A held Python exception takes precedence over the core's generic backend message.
    if (t_held.restore()) return nullptr;
    return raise_runtime_error(e.message());
}

// A bridge query fails either in the store or in the pipeline. Store errors go through
// store_error; pipeline errors become ValueError.
std::nullptr_t query_error(const BridgeQueryError& e) {
    if (const auto* s = std::get_if<VectorStoreError>(&e)) return store_error(*s);
    return raise_value_error(std::get<PipelineError>(e).message());
}

using queries::read_count;

// ---- records ---------------------------------------------------------------------------------

// The interned keys of a record dict.
struct RecordKeys {
    // Interned once per upsert call so the record-dict lookups reuse the same key objects. ok() is
    // false when an intern failed, and then the error is set.
    Ref id = Ref::steal(PyUnicode_InternFromString("id"));
    Ref vector = Ref::steal(PyUnicode_InternFromString("vector"));
    Ref metadata = Ref::steal(PyUnicode_InternFromString("metadata"));
    bool ok() const { return id && vector && metadata; }
};

// One record dict: "id" (str), "vector" (a sequence or array of finite numbers),
// optional "metadata" (dict of JSON-convertible values).
bool parse_record(PyObject* obj, const RecordKeys& keys, VectorRecord& out) {
    // Each record must be a dict; anything else is a TypeError-style argument error naming
    // "records".
    if (!PyDict_Check(obj)) {
        std::string msg = "'";
        msg += _PyType_Name(Py_TYPE(obj));
        msg += "' object cannot be converted to 'PyDict'";
        argument_error("records", msg);
        return false;
    }
    PyObject* raw = nullptr;
    // PyDict_GetItemRef returns -1 on error, 0 with raw null for a missing key, and 1 with a new
    // reference for a found key. The Ref owns that reference.
    if (PyDict_GetItemRef(obj, keys.id.get(), &raw) < 0) return false;
    Ref id = Ref::steal(raw);
    if (!id) {
        raise_value_error("record missing 'id'");
        return false;
    }
    // A str subclass passes this check; read_string then copies the text.
    if (!PyUnicode_Check(id.get())) {
        std::string msg = "record 'id' must be a str, not '";
        msg += _PyType_Name(Py_TYPE(id.get()));
        msg += "'";
        argument_error("records", msg);
        return false;
    }
    if (!read_string(id.get(), "records", out.id)) return false;

    if (PyDict_GetItemRef(obj, keys.vector.get(), &raw) < 0) return false;
    Ref vector = Ref::steal(raw);
    if (!vector) {
        raise_value_error("record missing 'vector'");
        return false;
    }
    // The optional vector is engaged first so extract_embedding can fill it in place. A failure
    // leaves the record partly filled, but the caller discards it.
    out.vector.emplace();
    if (!extract_embedding(vector.get(), "vector", *out.vector)) return false;

    if (PyDict_GetItemRef(obj, keys.metadata.get(), &raw) < 0) return false;
    Ref metadata = Ref::steal(raw);
    // Missing metadata stores an empty JSON object, so every stored record has an object as its
    // metadata.
    out.metadata = json::Value::object();
    if (metadata) {
        if (!PyDict_Check(metadata.get())) {
            raise_value_error("'metadata' must be a dict");
            return false;
        }
        std::string why;
        // In Refuse mode a value with no JSON form is reported through `why` with no Python error;
        // Raised means a Python error is already set.
        const JsonConversion c = to_json_value(metadata.get(), out.metadata, JsonMode::Refuse, why);
        if (c == JsonConversion::Raised) return false;
        if (c == JsonConversion::Refused) {
            raise_value_error("metadata value error: " + why);
            return false;
        }
    }
    return true;
}

// {"id": str, "score": float, "metadata": dict}
PyObject* search_result_to_dict(const SearchResult& r) {
    // All three values are converted before any is inserted, so a failed conversion returns before
    // the dict is half filled.
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    Ref id = Ref::steal(to_python(r.id));
    Ref score = Ref::steal(PyFloat_FromDouble(r.score));
    Ref metadata = Ref::steal(from_json_value(r.metadata));
    if (!id || !score || !metadata) return nullptr;
    if (PyDict_SetItemString(dict.get(), "id", id.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "score", score.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "metadata", metadata.get()) < 0)
        return nullptr;
    return dict.release();
}

// ---- stores written in Python ------------------------------------------------------------------

// The method names of the store protocol, in the order the bridge checks them.
constexpr std::array<const char*, 4> kProtocolMethods{"count", "list_page", "search", "set_payload"};
// Indexes into kProtocolMethods; the two must stay in the same order.
enum Method : std::size_t { kCount, kListPage, kSearch, kSetPayload };

// A float64 NumPy array holding `values` (a list of floats when NumPy is missing),
// made from one block: no Python object per value.
PyObject* float_array(std::span<const double> values) {
    // The lookup runs once per process. If numpy cannot be imported or has no frombuffer, the
    // error is cleared and every later call builds lists instead.
    static PyObject* frombuffer = nullptr;  // numpy.frombuffer, kept for the process
    static bool looked = false;
    if (!looked) {
        looked = true;
        Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
        if (numpy) frombuffer = PyObject_GetAttrString(numpy.get(), "frombuffer");
        if (frombuffer == nullptr) PyErr_Clear();
    }
    if (frombuffer == nullptr) return make_list(values, [](const double& v) { return PyFloat_FromDouble(v); });
    // Copies the doubles into one bytearray. Example: 3 values give 24 bytes and then an array of
    // shape (3,). The array uses the bytearray's buffer, so it is writable and owns its data
    // through it.
    Ref bytes = Ref::steal(PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                                         static_cast<Py_ssize_t>(values.size() * sizeof(double))));
    if (!bytes) return nullptr;
    // Passing the float type as dtype gives float64.
    return PyObject_CallFunctionObjArgs(frombuffer, bytes.get(), reinterpret_cast<PyObject*>(&PyFloat_Type), nullptr);
}

// A protocol violation by the store's return value: TypeError "{method}() {what}".
std::nullptr_t protocol_error(const char* method, std::string_view what) {
    // Example: ("search", "returned 3 scores for 5 ids") raises TypeError "search() returned 3
    // scores for 5 ids". The return value is always nullptr.
    std::string msg = method;
    msg += "() ";
    msg += what;
    return raise_type_error(msg);
}

// The four columns of a page or of search hits, as the store returned them.
struct Columns {
    // Owning the tuple keeps the four borrowed column pointers valid for as long as this Columns
    // lives.
    Ref holder;  // the returned tuple
    PyObject* ids = nullptr;
    PyObject* second = nullptr;  // vectors of a page, scores of hits
    PyObject* third = nullptr;   // metadata of a page, vectors of hits
    PyObject* fourth = nullptr;  // next cursor of a page, metadata of hits
};

bool unpack4(PyObject* result, const char* method, const char* shape, Columns& out) {
    // A str is refused even though it is a sequence. Any other sequence is copied into a tuple,
    // and a non-sequence leaves holder null.
    out.holder = Ref::steal(PySequence_Check(result) && !PyUnicode_Check(result) ? PySequence_Tuple(result) : nullptr);
    // The error from the tuple conversion, if any, is cleared and replaced by a protocol TypeError
    // naming the expected shape and the returned type.
    if (!out.holder || PyTuple_GET_SIZE(out.holder.get()) != 4) {
        PyErr_Clear();
        std::string what = "must return ";
        what += shape;
        what += ", got '";
        what += _PyType_Name(Py_TYPE(result));
        what += "'";
        protocol_error(method, what);
        return false;
    }
    // Borrowed references into holder.
    out.ids = PyTuple_GET_ITEM(out.holder.get(), 0);
    out.second = PyTuple_GET_ITEM(out.holder.get(), 1);
    out.third = PyTuple_GET_ITEM(out.holder.get(), 2);
    out.fourth = PyTuple_GET_ITEM(out.holder.get(), 3);
    return true;
}

// One str per record.
bool read_ids(PyObject* obj, const char* method, std::vector<std::string>& out) {
    // read_sequence gives a fast sequence (list or tuple) or fails with its own error.
    Ref seq = read_sequence(obj, "ids", "str");
    if (!seq) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    out.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* id = PySequence_Fast_GET_ITEM(seq.get(), i);
        // Every id must be a str; the first non-str id gives a TypeError naming the store method
        // and the type it found.
        if (!PyUnicode_Check(id)) {
            std::string what = "returned an id of type '";
            what += _PyType_Name(Py_TYPE(id));
            what += "': ids are str";
            protocol_error(method, what);
            return false;
        }
        if (!read_string(id, "ids", out[static_cast<std::size_t>(i)])) return false;
    }
    return true;
}

// Always returns false, so callers can `return count_mismatch(...)`. Example: ("search", "scores",
// 3, 5) raises "search() returned 3 scores for 5 ids".
bool count_mismatch(const char* method, const char* column, std::size_t got, std::size_t want) {
    std::string what = "returned ";
    text::append_int(what, got);
    what += ' ';
    what += column;
    what += " for ";
    text::append_int(what, want);
    what += " ids";
    protocol_error(method, what);
    return false;
}

// The vectors of n records: a 2-D float array read as one block (or a sequence of
// rows), None for records without vectors, or a list/tuple whose items may be None.
// Values are kept as given (the bridge reports non-finite ones itself).
bool read_vectors(PyObject* obj, const char* method, std::size_t n,
                  std::vector<std::optional<std::vector<double>>>& out) {
    // Every record starts without a vector, so None, or zero records, returns at once with all
    // entries empty.
    out.assign(n, std::nullopt);
    if (obj == Py_None || n == 0) return true;
    bool gaps = false;
    // Only a list or tuple can hold None rows. One None anywhere selects the row-by-row path,
    // otherwise the whole column is read as one 2-D block.
    if (PyList_Check(obj) || PyTuple_Check(obj)) {
        const Py_ssize_t len = PySequence_Fast_GET_SIZE(obj);
        for (Py_ssize_t i = 0; i < len && !gaps; ++i) gaps = PySequence_Fast_GET_ITEM(obj, i) == Py_None;
    }
    if (gaps) {
        // obj is a list or tuple here, so the PySequence_Fast macros apply to it directly.
        Ref seq = Ref::borrow(obj);
        if (static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq.get())) != n)
            return count_mismatch(method, "vectors", static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq.get())), n);
        for (std::size_t i = 0; i < n; ++i) {
            Ref row = Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), static_cast<Py_ssize_t>(i)));
            // A None row leaves that record without a vector.
            if (row.get() == Py_None) continue;
            out[i].emplace();
            if (!extract_embedding(row.get(), "vectors", *out[i])) return false;
        }
        return true;
    }
    EmbeddingBatch batch;
    // The unchecked reader keeps non-finite values; the bridge checks them later.
    if (!extract_embeddings_2d_unchecked(obj, "vectors", batch)) return false;
    // The block must have exactly one row per id.
    if (batch.size() != n) return count_mismatch(method, "vectors", batch.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto row = batch.row(i);
        out[i].emplace(row.begin(), row.end());
    }
    return true;
}

// Metadata of n records: None (all empty), a sequence of dicts (None for empty), or
// a dict of columns {key: sequence of n values} (a value None leaves the key out).
bool read_metadata(PyObject* obj, const char* method, std::size_t n, std::vector<Metadata>& out) {
    // Each record starts with empty metadata. None, or zero records, leaves them all empty.
    out.assign(n, Metadata::object());
    if (obj == Py_None || n == 0) return true;
    std::string why;
    // Raises ValueError only for a refused value; on Raised the Python error is already set. It
    // returns false either way.
    auto refused = [&](JsonConversion c) {
        if (c == JsonConversion::Refused) raise_value_error("metadata value error: " + why);
        return false;
    };
    // The column form. Example with n = 2: {"tag": ["a", None]} gives [{"tag": "a"}, {}]. A later
    // column with the same key cannot occur, since dict keys are unique.
    if (PyDict_Check(obj)) {
        Ref items = Ref::steal(PyDict_Items(obj));
        if (!items) return false;
        // PyDict_Items gives a new list of (key, value) tuples, so the macros below index it
        // without checks.
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(items.get()); ++k) {
            PyObject* pair = PyList_GET_ITEM(items.get(), k);
            std::string key;
            if (!PyUnicode_Check(PyTuple_GET_ITEM(pair, 0))) {
                protocol_error(method, "metadata columns need str keys");
                return false;
            }
            if (!read_string(PyTuple_GET_ITEM(pair, 0), "metadata", key)) return false;
            Ref column = read_sequence(PyTuple_GET_ITEM(pair, 1), "metadata", "values");
            if (!column) return false;
            const auto len = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(column.get()));
            if (len != n) return count_mismatch(method, "metadata values", len, n);
            for (std::size_t i = 0; i < n; ++i) {
                PyObject* v = PySequence_Fast_GET_ITEM(column.get(), static_cast<Py_ssize_t>(i));
                if (v == Py_None) continue;
                json::Value value;
                const JsonConversion c = to_json_value(v, value, JsonMode::Refuse, why);
                if (c != JsonConversion::Ok) return refused(c);
                out[i][key] = std::move(value);
            }
        }
        return true;
    }
    // The row form: one dict or None per record. The number of rows must equal the number of ids.
    Ref seq = read_sequence(obj, "metadata", "dicts");
    if (!seq) return false;
    const auto len = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq.get()));
    if (len != n) return count_mismatch(method, "metadata", len, n);
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* m = PySequence_Fast_GET_ITEM(seq.get(), static_cast<Py_ssize_t>(i));
        if (m == Py_None) continue;
        if (!PyDict_Check(m)) {
            protocol_error(method, "returned metadata that is not a dict");
            return false;
        }
        // Each dict is converted straight into that record's metadata object.
        const JsonConversion c = to_json_value(m, out[i], JsonMode::Refuse, why);
        if (c != JsonConversion::Ok) return refused(c);
    }
    return true;
}

// A VectorStore over a Python object with count(), list_page(limit, cursor),
// search(query, k) and set_payload(ids, fields). Each operation takes the
// interpreter lock for the length of its one Python call and its conversions, and
// releases it again; an exception the object raises (or a malformed return value)
// is held for the binding (t_held) and reported to the core as a backend error.
class PythonStore final : public VectorStore {
public:
    // Keeps its own reference to the Python store object.
    explicit PythonStore(Ref obj) : obj_(std::move(obj)) {}
    // The destructor can run with or without the interpreter lock held. The re-entrant Gil covers
    // both before the Python reference is dropped.
    ~PythonStore() override {
        const Gil gil;
        obj_ = Ref();
    }

    // The protocol has no upsert, so this always fails with a backend error.
    Status<VectorStoreError> upsert(std::vector<VectorRecord>) override {
        return unexpected(VectorStoreError::backend("upsert is not part of the store protocol"));
    }

    // Calls search(query, k) and expects (ids, scores, vectors, metadata). Scores must have one
    // entry per id, and vectors and metadata are checked against the same count.
    Result<std::vector<SearchResult>, VectorStoreError> search(std::span<const double> query,
                                                               std::size_t k) const override {
        return call<std::vector<SearchResult>>([&]() -> std::optional<std::vector<SearchResult>> {
            Ref q = Ref::steal(float_array(query));
            if (!q) return std::nullopt;
            // "(On)" passes the query object and k as a Python int.
            Ref result = call_method(kSearch, "(On)", q.get(), static_cast<Py_ssize_t>(k));
            if (!result) return std::nullopt;
            Columns c;
            if (!unpack4(result.get(), "search", "(ids, scores, vectors, metadata)", c)) return std::nullopt;
            std::vector<std::string> ids;
            if (!read_ids(c.ids, "search", ids)) return std::nullopt;
            const std::size_t n = ids.size();
            std::vector<double> scores;
            // Scores are read as a 1-D sequence of finite numbers.
            if (!extract_embedding(c.second, "scores", scores)) return std::nullopt;
            if (scores.size() != n) {
                count_mismatch("search", "scores", scores.size(), n);
                return std::nullopt;
            }
            std::vector<std::optional<std::vector<double>>> vectors;
            if (!read_vectors(c.third, "search", n, vectors)) return std::nullopt;
            std::vector<Metadata> metadata;
            if (!read_metadata(c.fourth, "search", n, metadata)) return std::nullopt;
            std::vector<SearchResult> out(n);
            for (std::size_t i = 0; i < n; ++i)
                out[i] = SearchResult{std::move(ids[i]), scores[i], std::move(vectors[i]), std::move(metadata[i])};
            return out;
        });
    }

    // Calls list_page(page_size, cursor), with None as the cursor for the first page, and expects
    // (ids, vectors, metadata, next_cursor).
    Result<ListPage, VectorStoreError> list(std::size_t page_size,
                                            std::optional<std::string_view> cursor) const override {
        return call<ListPage>([&]() -> std::optional<ListPage> {
            Ref cur = cursor ? Ref::steal(to_python(*cursor)) : Ref::borrow(Py_None);
            if (!cur) return std::nullopt;
            Ref result = call_method(kListPage, "(nO)", static_cast<Py_ssize_t>(page_size), cur.get());
            if (!result) return std::nullopt;
            Columns c;
            if (!unpack4(result.get(), "list_page", "(ids, vectors, metadata, next_cursor)", c)) return std::nullopt;
            std::vector<std::string> ids;
            if (!read_ids(c.ids, "list_page", ids)) return std::nullopt;
            const std::size_t n = ids.size();
            std::vector<std::optional<std::vector<double>>> vectors;
            if (!read_vectors(c.second, "list_page", n, vectors)) return std::nullopt;
            std::vector<Metadata> metadata;
            if (!read_metadata(c.third, "list_page", n, metadata)) return std::nullopt;
            ListPage page;
            // A None next cursor leaves next_cursor empty and ends the paging. A str continues it,
            // and any other type is a protocol TypeError.
            if (c.fourth != Py_None) {
                if (!PyUnicode_Check(c.fourth)) {
                    protocol_error("list_page", "returned a next cursor that is neither str nor None");
                    return std::nullopt;
                }
                std::string next;
                if (!read_string(c.fourth, "next_cursor", next)) return std::nullopt;
                page.next_cursor = std::move(next);
            }
            page.records.resize(n);
            for (std::size_t i = 0; i < n; ++i)
                page.records[i] = VectorRecord{std::move(ids[i]), std::move(vectors[i]), std::move(metadata[i])};
            return page;
        });
    }

    // The returned count goes through read_size, which rejects non-integers and negative values
    // with its own error.
    Result<std::size_t, VectorStoreError> count() const override {
        return call<std::size_t>([&]() -> std::optional<std::size_t> {
            Ref result = call_method(kCount, "()");
            if (!result) return std::nullopt;
            std::size_t n = 0;
            if (!read_size(result.get(), "count", n)) return std::nullopt;
            return n;
        });
    }

    // Sends the updates as columns: a list of ids and a dict {key: column} built by
    // payload_columns.
    Status<VectorStoreError> set_payload(std::vector<PayloadUpdate> updates) override {
        auto done = call<bool>([&]() -> std::optional<bool> {
            Ref ids = Ref::steal(
                make_list(updates, [](const PayloadUpdate& u) { return to_python(u.id); }));
            Ref fields = Ref::steal(PyDict_New());
            if (!ids || !fields) return std::nullopt;
            if (!payload_columns(updates, fields.get())) return std::nullopt;
            Ref result = call_method(kSetPayload, "(OO)", ids.get(), fields.get());
            if (!result) return std::nullopt;
            return true;
        });
        // The boolean only marks success; a failure passes its VectorStoreError through unchanged.
        if (!done) return unexpected(std::move(done).error());
        return {};
    }

    // The columns as they are: one float64 array per field.
    Status<VectorStoreError> set_payload_columns(const PayloadColumns& batch) override {
        auto done = call<bool>([&]() -> std::optional<bool> {
            Ref ids = Ref::steal(
                make_list(batch.ids, [](const std::string_view& id) { return to_python(id); }));
            Ref fields = Ref::steal(PyDict_New());
            if (!ids || !fields) return std::nullopt;
            for (std::size_t f = 0; f < batch.names.size(); ++f) {
                // The names and columns vectors are parallel: names[f] labels columns[f].
                Ref column = Ref::steal(float_array(batch.columns[f]));
                if (!column || PyDict_SetItemString(fields.get(), batch.names[f].c_str(), column.get()) < 0)
                    return std::nullopt;
            }
            Ref result = call_method(kSetPayload, "(OO)", ids.get(), fields.get());
            if (!result) return std::nullopt;
            return true;
        });
        if (!done) return unexpected(std::move(done).error());
        return {};
    }

    // Always 0 for a Python store: the protocol has no method that reports a width.
    std::size_t dimension() const override { return 0; }

private:
    // Holds the interpreter lock for a scope (re-entrant: also when already held).
    struct Gil {
        // The lock is taken while the member is initialised, so it is held for the whole scope.
        PyGILState_STATE state = PyGILState_Ensure();
        Gil() = default;
        Gil(const Gil&) = delete;
        ~Gil() { PyGILState_Release(state); }
    };

    // Runs `body` with the interpreter lock; a Python exception it leaves is held.
    template <typename T, typename Body>
    Result<T, VectorStoreError> call(Body&& body) const {
        // Runs `body` with the lock held. A nullopt result means failure, and the Python error
        // behind it is moved into t_held.
        std::optional<T> out;
        {
            const Gil gil;
            // Clears whatever an earlier call on this thread left, so store_error cannot raise an
            // unrelated exception.
            t_held.clear();
            out = body();
            if (!out) {
                // A body that failed without setting an error gets a RuntimeError, so there is
                // always an exception to hold.
                if (!PyErr_Occurred()) raise_runtime_error("the store failed without an exception");
                t_held.take();
            }
        }
        // The core sees only this generic backend error. The binding's store_error later replaces
        // it with the held exception.
        if (!out) return unexpected(VectorStoreError::backend("the store raised an exception"));
        return std::move(*out);
    }

    template <typename... Args>
    Ref call_method(Method m, const char* format, Args... args) const {
        // Returns a new reference, or null with the method's exception set.
        return Ref::steal(PyObject_CallMethod(obj_.get(), kProtocolMethods[m], format, args...));
    }

    // The updates as columns {key: values}, keys in first-seen order: a float64
    // array when every update has the key with a number, else a list of values
    // (None where an update lacks the key).
    static bool payload_columns(const std::vector<PayloadUpdate>& updates, PyObject* fields) {
        // Keys are collected in first-seen order across all updates; updates whose fields are not
        // an object add no keys.
        std::vector<std::string> keys;
        for (const PayloadUpdate& u : updates) {
            if (!u.fields.is_object()) continue;
            for (auto it = u.fields.begin(); it != u.fields.end(); ++it)
                if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) keys.emplace_back(it.key());
        }
        for (const std::string& key : keys) {
            std::vector<double> numbers;
            numbers.reserve(updates.size());
            for (const PayloadUpdate& u : updates) {
                const auto found = u.fields.is_object() ? u.fields.find(key) : u.fields.end();
                // Stops at the first update that lacks the key or has a non-number there. Example:
                // [{"a": 1, "b": "x"}, {"a": 2}] gives a as float64 [1, 2] and b as the list ["x",
                // None].
                if (found == u.fields.end() || !found->is_number()) break;
                numbers.push_back(found->get<double>());
            }
            Ref column;
            if (numbers.size() == updates.size()) {
                column = Ref::steal(float_array(numbers));
            } else {
                column = Ref::steal(PyList_New(static_cast<Py_ssize_t>(updates.size())));
                if (!column) return false;
                for (std::size_t i = 0; i < updates.size(); ++i) {
                    const PayloadUpdate& u = updates[i];
                    const auto found = u.fields.is_object() ? u.fields.find(key) : u.fields.end();
                    // An update without the key gets None in its slot.
                    PyObject* v = found == u.fields.end() ? Py_NewRef(Py_None) : from_json_value(*found);
                    if (v == nullptr) return false;
                    PyList_SET_ITEM(column.get(), static_cast<Py_ssize_t>(i), v);
                }
            }
            // The null check also catches a failed float_array.
            if (!column || PyDict_SetItemString(fields, key.c_str(), column.get()) < 0) return false;
        }
        return true;
    }

    Ref obj_;
};

// The store argument of a bridge: an InMemoryStore, used natively, or any object
// with every protocol method, used through the protocol; else a TypeError naming
// the first method it lacks.
bool read_store(PyObject* obj, const char* name, std::shared_ptr<VectorStore>& out) {
    // An InMemoryStore is used natively by sharing its store pointer; no Python calls happen
    // during store operations.
    if (is_instance(obj, value_type<StoreState>)) {
        out = store_of(obj).store;
        return true;
    }
    // Methods are checked in protocol order. The first one that is missing or not callable gives
    // the argument error, and a failing attribute lookup passes its own error through.
    for (const char* protocol : kProtocolMethods) {
        PyObject* attr = nullptr;
        if (PyObject_GetOptionalAttrString(obj, protocol, &attr) < 0) return false;
        Ref method = Ref::steal(attr);
        if (method && PyCallable_Check(method.get())) continue;
        std::string msg = "'";
        msg += _PyType_Name(Py_TYPE(obj));
        msg += "' object is not a vector store: it has no method '";
        msg += protocol;
        msg += "' (a store is an InMemoryStore or implements count, list_page, search and set_payload)";
        argument_error(name, msg);
        return false;
    }
    // The PythonStore keeps its own reference to the object for as long as the bridge holds it.
    out = std::make_shared<PythonStore>(Ref::borrow(obj));
    return true;
}

// ---- InMemoryStore ---------------------------------------------------------------------------

// InMemoryStore(collection, dimension)
PyObject* store_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature sig("InMemoryStore(collection, dimension)");
        std::string collection;
        std::size_t dimension = 0;
        if (!sig.read_tuple(args, kwargs, collection, dimension)) return nullptr;
        // The collection name and dimension are passed through as given; the store keeps them.
        auto store = std::make_shared<InMemoryStore>(std::move(collection), dimension);
        return box_new(type, StoreState{std::move(store)});
    });
}

// upsert(records): every record is converted and checked before any is stored.
PyObject* store_upsert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature sig("upsert(records)");
        PyObject* arg = nullptr;
        if (!sig.read(args, nargs, kwnames, arg)) return nullptr;
        // A str or dict would iterate as characters or keys, so both are refused, as is any object
        // that is neither a sequence nor iterable.
        if (PyUnicode_Check(arg) || PyDict_Check(arg) ||
            (!PySequence_Check(arg) && !PyIter_Check(arg) && Py_TYPE(arg)->tp_iter == nullptr)) {
            std::string msg = "'";
            msg += _PyType_Name(Py_TYPE(arg));
            msg += "' object is not a list of records";
            return argument_error("records", msg);
        }
        // PySequence_Fast turns an iterator or other iterable into a list, so the loop can index
        // it.
        Ref seq = Ref::steal(PySequence_Fast(arg, "expected a list of records"));
        if (!seq) return nullptr;
        const RecordKeys keys;
        if (!keys.ok()) return nullptr;
        std::vector<VectorRecord> records;
        records.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq.get())));
        // Every record is parsed before the store is touched, so one bad record returns here with
        // nothing stored.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
            Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), i));
            if (!parse_record(item.get(), keys, records.emplace_back())) return nullptr;
        }
        const std::shared_ptr<InMemoryStore> store = store_of(self).store;
        // Records are moved into the store without the lock; a store error becomes RuntimeError.
        auto done = without_gil([&] { return store->upsert(std::move(records)); });
        if (!done) return store_error(done.error());
        Py_RETURN_NONE;
    });
}

// Copies the shared pointer so the store stays alive while the lock is released.
std::size_t stored_count(PyObject* self) {
    const std::shared_ptr<InMemoryStore> store = store_of(self).store;
    // The in-memory count cannot fail.
    return without_gil([&] { return *store->count(); });
}

PyObject* store_count(PyObject* self, PyObject*) {
    return guarded([&] { return PyLong_FromSize_t(stored_count(self)); });
}

// Serves len(store) through the Py_sq_length slot.
Py_ssize_t store_len(PyObject* self) {
    return guarded([&] { return static_cast<Py_ssize_t>(stored_count(self)); });
}

// The collection name is inserted unquoted. Example: collection docs, dimension 3 gives
// "InMemoryStore(collection=docs, dimension=3)".
PyObject* store_repr(PyObject* self) {
    return guarded([&] {
        const InMemoryStore& s = *store_of(self).store;
        std::string out = "InMemoryStore(collection=";
        out += s.collection();
        out += ", dimension=";
        text::append_int(out, s.dimension());
        out += ')';
        return to_python(out);
    });
}

PyMethodDef store_methods[] = {
    {"upsert", as_cfunction(store_upsert), kFast,
     "upsert($self, records)\n--\n\n"
     "Insert or update a list of records, each a dict with \"id\" (str), \"vector\"\n"
     "(list of floats) and optionally \"metadata\" (dict). Nothing is stored unless\n"
     "every record is valid."},
    {"count", store_count, METH_NOARGS, "count($self)\n--\n\nNumber of stored records."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- VectorStoreBridge: construction and builds ------------------------------------------------

// VectorStoreBridge(store, *, batch_size=None, max_records=None)
PyObject* bridge_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature sig("VectorStoreBridge(store, *, batch_size=None, max_records=None)");
        std::shared_ptr<VectorStore> store;
        StoreBridgeConfig config;
        // The radial strategy and the volumetric flag are set before the arguments are read; the
        // caller's keywords set only batch_size and max_records.
        config.radial = RadialStrategy::magnitude();
        config.volumetric = true;
        if (!sig.read_tuple(args, kwargs, with(read_store, store), with(read_count, config.batch_size),
                            with(read_count, config.max_records)))
            return nullptr;
        // create can fail with a store error, for example from the store itself; that error goes
        // through store_error.
        auto bridge = VectorStoreBridge::create(std::move(store), std::move(config));
        if (!bridge) return store_error(bridge.error());
        // The object is allocated bare and the bridge is moved into its box with placement new.
        PyObject* obj = type->tp_alloc(type, 0);
        if (obj == nullptr) return nullptr;
        new (&reinterpret_cast<Box<BridgeState>*>(obj)->value) BridgeState(std::move(*bridge));
        return obj;
    });
}

// The two builders: read and check the records, build, warn as the Pipeline
// constructor does of a critical projection answering on the sphere, install; a
// pending signal (Ctrl-C) is honoured between the steps, leaving the bridge as it was. The
// arguments are converted once the exclusive borrow is held, the key first.
PyObject* build(PyObject* self, PyObject* config_obj, PyObject* key_obj) {
    BridgeState& state = bridge_of(self);
    // The exclusive borrow is held until return. If another call holds the flag, it fails at once
    // with RuntimeError.
    Borrow borrow = borrow_exclusive(state.flag);
    if (!borrow) return nullptr;
    // Keeps "category" when category_key is omitted.
    std::string key = "category";
    if (!read_arg(key_obj, "category_key", key)) return nullptr;
    std::optional<PipelineConfig> config;
    // build_pipeline passes nullptr, so no config is used; build_pipeline_with_config always reads
    // one.
    if (config_obj != nullptr && !read_pipeline_config(config_obj, config.emplace())) return nullptr;
    VectorStoreBridge& bridge = state.bridge;
    // Reading the store's records runs without the lock; a Python store takes it back for each of
    // its own calls.
    auto records = without_gil([&] { return bridge.prepare_records(key); });
    if (!records) return store_error(records.error());
    // Each signal check can return before install, so an interrupt at any step leaves the previous
    // pipeline in place.
    if (PyErr_CheckSignals() < 0) return nullptr;
    auto built = without_gil([&] { return bridge.assemble(std::move(*records), config ? &*config : nullptr); });
    if (!built) return store_error(built.error());
    if (PyErr_CheckSignals() < 0) return nullptr;
    // Before the install, so a warning the filter raises also leaves the bridge as it was.
    if (!warn_sphere_answers(built->pipeline)) return nullptr;
    // Installing is the only step that changes the bridge, and it runs only after every check and
    // warning has passed.
    without_gil([&] { bridge.install(std::move(*built)); });
    Py_RETURN_NONE;
}

// build_pipeline(*, category_key="category")
PyObject* build_pipeline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature sig("build_pipeline(*, category_key='category')");
        PyObject* key = nullptr;
        // Argument reading happens under `guarded`; build then takes the borrow itself.
        return sig.read(args, nargs, kwnames, key) ? build(self, nullptr, key) : nullptr;
    });
}

// build_pipeline_with_config(config, *, category_key="category")
PyObject* build_pipeline_with_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature sig("build_pipeline_with_config(config, *, category_key='category')");
        PyObject *config = nullptr, *key = nullptr;
        // Both wrappers share build; only this one passes a config object.
        return sig.read(args, nargs, kwnames, config, key) ? build(self, config, key) : nullptr;
    });
}

// ---- VectorStoreBridge: queries ---------------------------------------------------------------

using queries::Call;

// The bridge as the target of the shared query methods (query_bindings.h): a shared
// borrow for the length of the call, the store's ids in and out, store errors as
// RuntimeError (or the store's own exception) and pipeline errors as ValueError.
class BridgeTarget {
public:
    // These traits are read by the shared query templates. query_name also names the argument in
    // conversion errors from read_query.
    static constexpr const char* query_name = "embedding";
    static constexpr bool query_first = false;
    static constexpr bool query_optional = false;
    static constexpr bool none_keeps_default = true;

    // The shared borrow is taken on construction. operator bool reports whether it succeeded, and
    // a failure leaves the RuntimeError set.
    explicit BridgeTarget(PyObject* self) : state_(bridge_of(self)), borrow_(borrow_shared(state_.flag)) {}
    explicit operator bool() const noexcept { return static_cast<bool>(borrow_); }
    const VectorStoreBridge& bridge() const noexcept { return state_.bridge; }

    // Converted (finite numbers), then, once a pipeline exists, checked against its
    // dimension (before a build the query itself reports the missing pipeline).
    bool read_query(PyObject* obj, std::vector<double>& out, bool) const {
        if (!extract_embedding(obj, query_name, out)) return false;
        // Before a build there is no dimension to check against, so only finiteness is checked and
        // the query reports the missing pipeline.
        return bridge().pipeline() == nullptr || queries::check_query_length(bridge().dimension(), out.size());
    }

    template <typename Query, typename Make>
    PyObject* answer(Query&& query, Make&& make) const {
        // A query that builds the pipeline's graph index polls for signals meanwhile.
        SignalWatch signals;
        // The stop check polls pending signals while the query runs without the lock.
        const StopCheck stop([&signals] { return signals.poll(); });
        auto out = without_gil([&] { return query(bridge(), stop); });
        if (!out) {
            const auto* e = std::get_if<PipelineError>(&out.error());
            // An interrupted query re-raises the pending signal exception. Other pipeline errors
            // become ValueError and store errors RuntimeError.
            if (e != nullptr && e->kind == PipelineError::Kind::Interrupted) return signals.raise_pending();
            return query_error(out.error());
        }
        return make(*out);
    }

private:
    BridgeState& state_;
    Borrow borrow_;
};

// A reading method of the table below: `Body` over the parameters of `Text`.
template <auto Body, const char* Text>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Plugs Body and its signature text into the shared method shell, which builds a BridgeTarget
    // and reads arguments with `Text`.
    return queries::method<BridgeTarget, Body, Text>(self, args, nargs, kwnames);
}

// The methods that are not pipeline queries.

// hybrid_search(embedding, *, final_k=5, recall_k=20) -> list of {"id", "score", "metadata"}
PyObject* hybrid_search_body(const BridgeTarget& t, const Call& call) {
    std::vector<double> embedding;
    // Defaults match kHybrid.
    std::size_t final_k = 5, recall_k = 20;
    if (!call.read(queries::query_arg(t, embedding), with(read_count, final_k), with(read_count, recall_k)))
        return nullptr;
    const VectorStoreBridge& bridge = t.bridge();
    // Recall from the store and re-ranking both run without the lock; a store failure becomes
    // RuntimeError or the store's own exception.
    auto results = without_gil([&] { return bridge.hybrid_search(embedding, final_k, recall_k); });
    if (!results) return store_error(results.error());
    return make_list(*results, search_result_to_dict);
}

// search(embeddings, *, k=10) -> (indices, distances): Pipeline.search through the
// bridge (rows in the bridge's item order; ids_of gives their store ids).
PyObject* search_body(const BridgeTarget& t, const Call& call) {
    PyObject* raw = nullptr;
    std::size_t k = 10;
    if (!call.read(raw, with(read_count, k))) return nullptr;
    const VectorStoreBridge& bridge = t.bridge();
    const KorvalenPipeline* p = bridge.pipeline();
    // Checked here because search_arrays needs a pipeline; before a build the caller gets
    // RuntimeError.
    if (p == nullptr) return store_error(VectorStoreError::pipeline_not_built());
    return search_arrays(*p, bridge.dimension(), raw, k, "embeddings", "VectorStoreBridge.search");
}

// ids_of(indices) -> list of the store ids of those items
PyObject* ids_of_body(const BridgeTarget& t, const Call& call) {
    PyObject* raw = nullptr;
    if (!call.read(raw)) return nullptr;
    if (t.bridge().pipeline() == nullptr) return store_error(VectorStoreError::pipeline_not_built());
    // Row numbers follow the bridge's item order, as search returns them.
    return ids_list(t.bridge().store_ids(), raw, "indices");
}

// sync_projections()
PyObject* sync_projections_body(const BridgeTarget& t, const Call& call) {
    if (!call.read()) return nullptr;
    const VectorStoreBridge& bridge = t.bridge();
    // Writes projected positions back to the store without the lock.
    auto done = without_gil([&] { return bridge.sync_projections(); });
    if (!done) return store_error(done.error());
    Py_RETURN_NONE;
}

// The built pipeline, or RuntimeError "pipeline not built ...".
const KorvalenPipeline* built_pipeline(const VectorStoreBridge& bridge) {
    const KorvalenPipeline* p = bridge.pipeline();
    // Sets the RuntimeError and still returns null, so callers only test the pointer.
    if (p == nullptr) store_error(VectorStoreError::pipeline_not_built());
    return p;
}

// domain_groups() -> list of DomainGroupInfo
PyObject* domain_groups_body(const BridgeTarget& t, const Call& call) {
    if (!call.read()) return nullptr;
    const KorvalenPipeline* p = built_pipeline(t.bridge());
    if (p == nullptr) return nullptr;
    // Each domain group is converted to its value type and then to a list of instances.
    return to_object(values_of<DomainGroupValue>(p->category_layer().domain_groups));
}

// projection_warnings() -> list of ProjectionWarningInfo (empty when EVR is healthy)
PyObject* projection_warnings_body(const BridgeTarget& t, const Call& call) {
    if (!call.read()) return nullptr;
    const KorvalenPipeline* p = built_pipeline(t.bridge());
    if (p == nullptr) return nullptr;
    return to_object(values_of<ProjectionWarningValue>(p->warnings()));
}

// config() -> the built pipeline's PipelineConfig as a dict, or None before a build
PyObject* config_body(const BridgeTarget& t, const Call& call) {
    if (!call.read()) return nullptr;
    const KorvalenPipeline* p = t.bridge().pipeline();
    // Before a build this returns None instead of raising.
    if (p == nullptr) Py_RETURN_NONE;
    return pipeline_config_to_dict(p->config());
}

// Every reading method's parameters; keyword-only past the positional limit (the "*"
// even where none follow). query_concept_path's embedding is required: the
// query reports its absence (see queries::concept_path).
constexpr char kNearest[] = "query_nearest(embedding, *, k=5)";
constexpr char kSimilar[] = "query_similar(embedding, *, min_cosine=0.8)";
constexpr char kPath[] = "query_concept_path(source_id, target_id, *, graph_k=10, embedding=None)";
constexpr char kGlobs[] = "query_detect_globs(embedding, *, k=None, max_k=10)";
constexpr char kManifold[] = "query_local_manifold(embedding, *, neighborhood_k=10)";
constexpr char kHierarchical[] = "hierarchical_nearest(embedding, *, k=5)";
constexpr char kHybrid[] = "hybrid_search(embedding, *, final_k=5, recall_k=20)";
constexpr char kBatchSearch[] = "search(embeddings, *, k=10)";
constexpr char kIdsOf[] = "ids_of(indices)";
constexpr char kSync[] = "sync_projections(*)";
constexpr char kStats[] = "category_stats(*)";
constexpr char kNeighbors[] = "category_neighbors(category, *, k=5)";
constexpr char kCategoryPath[] = "category_concept_path(source_category, target_category, *)";
constexpr char kDrillDown[] = "drill_down(category, embedding, *, k=10)";
constexpr char kGroups[] = "domain_groups(*)";
constexpr char kWarnings[] = "projection_warnings(*)";
constexpr char kConfig[] = "config(*)";

// Takes a shared borrow, so reading the property during a build raises RuntimeError.
PyObject* get_projection_kind(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        BridgeState& state = bridge_of(self);
        Borrow borrow = borrow_shared(state.flag);
        if (!borrow) return nullptr;
        const KorvalenPipeline* p = state.bridge.pipeline();
        if (p == nullptr) Py_RETURN_NONE;
        return to_python(projection_kind_short_name(p->projection().kind()));
    });
}

// Returns -1 with the borrow error set when a build holds the flag.
Py_ssize_t bridge_len(PyObject* self) {
    return guarded([&]() -> Py_ssize_t {
        BridgeState& state = bridge_of(self);
        Borrow borrow = borrow_shared(state.flag);
        if (!borrow) return -1;
        return static_cast<Py_ssize_t>(state.bridge.size());
    });
}

// Shows only the record count; the borrow makes the count consistent with a finished build.
PyObject* bridge_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        BridgeState& state = bridge_of(self);
        Borrow borrow = borrow_shared(state.flag);
        if (!borrow) return nullptr;
        std::string out = "VectorStoreBridge(records=";
        text::append_int(out, state.bridge.size());
        out += ')';
        return to_python(out);
    });
}

// Every reading method goes through `method`, so each takes the shared borrow; the two builders
// take the exclusive one.
PyMethodDef bridge_methods[] = {
    {"build_pipeline", as_cfunction(build_pipeline), kFast,
     "build_pipeline($self, *, category_key='category')\n--\n\n"
     "Read every record of the store and build a pipeline (volumetric PCA); each\n"
     "record's category is its metadata string under `category_key`, else \"unknown\".\n"
     "Warns (UserWarning) as Pipeline() does when the item queries are answered on the\n"
     "sphere and the projection keeps critically little of the variance."},
    {"build_pipeline_with_config", as_cfunction(build_pipeline_with_config), kFast,
     "build_pipeline_with_config($self, config, *, category_key='category')\n--\n\n"
     "As build_pipeline, with the projection and settings of a PipelineConfig dict."},
    {"query_nearest", as_cfunction((method<queries::nearest<false, BridgeTarget>, kNearest>)), kFast, "query_nearest($self, embedding, *, k=5)\n--\n\n"
     "Pipeline.nearest through the bridge: a list of NearestHit carrying the store's ids.\n"
     "Raises ValueError for a wrong dimension, RuntimeError before build_pipeline."},
    {"query_similar", as_cfunction((method<queries::similar_above<false, BridgeTarget>, kSimilar>)), kFast,
     "query_similar($self, embedding, *, min_cosine=0.8)\n--\n\n"
     "Pipeline.similar_above through the bridge: NearestHit within arccos(min_cosine) radians,\n"
     "with the store's ids. RuntimeError before build_pipeline."},
    {"query_concept_path", as_cfunction((method<queries::concept_path<false, BridgeTarget>, kPath>)), kFast,
     "query_concept_path($self, source_id, target_id, *, graph_k=10, embedding)\n--\n\n"
     "Pipeline.concept_path between two store ids: a PathResult with store ids, or None.\n"
     "embedding is checked but not used. RuntimeError before build_pipeline."},
    {"query_detect_globs", as_cfunction((method<queries::detect_globs<false, BridgeTarget>, kGlobs>)), kFast,
     "query_detect_globs($self, embedding, *, k=None, max_k=10)\n--\n\n"
     "Pipeline.detect_globs through the bridge: a list of GlobInfo (embedding is checked, not used). RuntimeError before build_pipeline."},
    {"query_local_manifold", as_cfunction((method<queries::local_manifold<false, BridgeTarget>, kManifold>)), kFast,
     "query_local_manifold($self, embedding, *, neighborhood_k=10)\n--\n\n"
     "Pipeline.local_manifold through the bridge: the ManifoldInfo around embedding. RuntimeError before build_pipeline."},
    {"hierarchical_nearest", as_cfunction((method<queries::hierarchical_nearest<BridgeTarget>, kHierarchical>)), kFast,
     "hierarchical_nearest($self, embedding, *, k=5)\n--\n\n"
     "Pipeline.hierarchical_nearest through the bridge: NearestHit with the store's ids. RuntimeError before build_pipeline."},
    {"search", as_cfunction((method<search_body, kBatchSearch>)), kFast,
     "search($self, embeddings, *, k=10)\n--\n\n"
     "Pipeline.search through the bridge: query_nearest for every row of embeddings in one\n"
     "call, as (indices, distances), two (m, min(k, items)) NumPy arrays (int64 rows in the\n"
     "bridge's item order, padded with -1; float64 radians, padded with inf). ids_of maps\n"
     "rows to the store's ids. RuntimeError before build_pipeline."},
    {"ids_of", as_cfunction((method<ids_of_body, kIdsOf>)), kFast, "ids_of($self, indices)\n--\n\n"
     "The store ids of a 1-D sequence of item rows (as search returns them), as a list of str.\n"
     "RuntimeError before build_pipeline; IndexError for a row out of range."},
    {"hybrid_search", as_cfunction((method<hybrid_search_body, kHybrid>)), kFast,
     "hybrid_search($self, embedding, *, final_k=5, recall_k=20)\n--\n\n"
     "Recall `recall_k` candidates from the store, re-rank them by exact cosine\n"
     "similarity and return the best `final_k` as dicts with \"id\", \"score\" and\n"
     "\"metadata\"."},
    {"sync_projections", as_cfunction((method<sync_projections_body, kSync>)), kFast,
     "sync_projections($self)\n--\n\n"
     "Write each item's projected position into its record's metadata under\n"
     "\"_korvalen_r\", \"_korvalen_theta\" and \"_korvalen_phi\"."},
    {"category_stats", as_cfunction((method<queries::category_stats<BridgeTarget>, kStats>)), kFast, "category_stats($self)\n--\n\n"
     "Pipeline.category_stats of the built pipeline: (list of CategorySummaryInfo, list of InnerSphereInfo). RuntimeError before build_pipeline."},
    {"category_neighbors", as_cfunction((method<queries::category_neighbors<BridgeTarget>, kNeighbors>)), kFast,
     "category_neighbors($self, category, *, k=5)\n--\n\n"
     "Pipeline.category_neighbors of the built pipeline: k CategorySummaryInfo. RuntimeError before build_pipeline."},
    {"category_concept_path", as_cfunction((method<queries::category_concept_path<BridgeTarget>, kCategoryPath>)), kFast,
     "category_concept_path($self, source_category, target_category)\n--\n\n"
     "Pipeline.category_concept_path of the built pipeline: a CategoryPathResult or None. RuntimeError before build_pipeline."},
    {"drill_down", as_cfunction((method<queries::drill_down<BridgeTarget>, kDrillDown>)), kFast, "drill_down($self, category, embedding, *, k=10)\n--\n\n"
     "Pipeline.drill_down of the built pipeline: a list of DrillDownHit (corpus indices). RuntimeError before build_pipeline."},
    {"domain_groups", as_cfunction((method<domain_groups_body, kGroups>)), kFast, "domain_groups($self)\n--\n\n"
     "Pipeline.domain_groups of the built pipeline: a list of DomainGroupInfo. RuntimeError before build_pipeline."},
    {"projection_warnings", as_cfunction((method<projection_warnings_body, kWarnings>)), kFast, "projection_warnings($self)\n--\n\n"
     "Pipeline.projection_warnings of the built pipeline: empty or one ProjectionWarningInfo. RuntimeError before build_pipeline."},
    {"config", as_cfunction((method<config_body, kConfig>)), kFast,
     "config($self)\n--\n\nThe built pipeline's PipelineConfig as a dict, or None before a build."},
    {nullptr, nullptr, 0, nullptr},
};

// The only property; it takes a shared borrow like the reading methods.
PyGetSetDef bridge_getset[] = {
    {"projection_kind", get_projection_kind, nullptr,
     "Short name of the built pipeline's projection family (\"pca\", \"kernel_pca\",\n"
     "\"laplacian_eigenmap\" or \"umap_sphere\"), or None before a build.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

int add_in_memory_store_class(PyObject* module) {
    // Gives len(store) through store_len. The class compares by identity and has no field table,
    // so it exposes no properties.
    static const PyType_Slot protocol[] = {{Py_sq_length, reinterpret_cast<void*>(store_len)}, {0, nullptr}};
    return add_value_class<StoreState, Compare::ByIdentity>(
        module, {"korvalen.InMemoryStore",
            "InMemoryStore(collection, dimension)\n--\n\n"
            "A brute-force cosine vector store, for testing and small datasets.",
            store_repr, nullptr, store_methods, store_new, protocol});
}

int add_vector_store_bridge_class(PyObject* module) {
    // Gives len(bridge) through bridge_len. bridge_new is the constructor, so the class can be
    // instantiated from Python.
    static const PyType_Slot protocol[] = {{Py_sq_length, reinterpret_cast<void*>(bridge_len)}, {0, nullptr}};
    return add_value_class<BridgeState, Compare::ByIdentity>(
        module, {"korvalen.VectorStoreBridge",
            "VectorStoreBridge(store, *, batch_size=None, max_records=None)\n--\n\n"
            "Build a pipeline from the records of a store and query it in the store's ids.\n\n"
            "`store` is an InMemoryStore, or any object with the methods count(),\n"
            "list_page(limit, cursor), search(query, k) and set_payload(ids, fields) (the\n"
            "protocol korvalen_stores.VectorStore describes; korvalen_stores has adapters\n"
            "for Qdrant and LanceDB). Such a store is called with the interpreter lock held\n"
            "for each call only; an exception it raises reaches the caller unchanged, and a\n"
            "failed build leaves the bridge as it was.\n\n"
            "Threads: a bridge admits one build or any number of reading calls at a time and\n"
            "refuses a conflicting call at once with RuntimeError (\"Already borrowed\" for a\n"
            "build while another call runs, \"Already mutably borrowed\" for a reading call\n"
            "during a build). To rebuild while other threads query, pause the readers for\n"
            "the build (one lock in the application: readers share it, the builder takes it\n"
            "alone), or build a new bridge over the same store and hand the readers the new\n"
            "object once its build returns.",
            bridge_repr, bridge_getset, bridge_methods, bridge_new, protocol});
}

}  // namespace korvalen::py
