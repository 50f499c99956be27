// corpus_features, the training-record store functions and the two meta-models.
#include "pickling.h"
#include "meta.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "convert.h"
#include "meta/corpus_features.h"
#include "meta/meta_model.h"
#include "pipeline.h"
#include "support/text.h"
#include "value_class.h"

namespace korvalen::py {

namespace meta_detail {

// Uses the path's native byte string and the interpreter's file-system encoding and error handler,
// the same pair PyUnicode_FSConverter uses in read_path, so a path read there comes back as an
// equal str.
PyObject* path_to_python(const store::Path& path) {
    const std::string& s = path.native();
    return PyUnicode_DecodeFSDefaultAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// PyUnicode_FSConverter returns 0 with a Python error already set, which wrap_argument_error then
// ties to the argument name; on success it hands over a new bytes reference that this function
// must release.
bool read_path(PyObject* obj, const char* name, store::Path& out) {
    PyObject* bytes = nullptr;
    if (PyUnicode_FSConverter(obj, &bytes) == 0) {
        wrap_argument_error(name);
        return false;
    }
    // Owns the new bytes object so it is released on every exit; the next line copies its contents
    // into the std::string first, so out never refers to the freed buffer.
    Ref held = Ref::steal(bytes);
    out = store::Path(std::string(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))));
    return true;
}

}  // namespace meta_detail

namespace {

using namespace meta_detail;

// Reads a record from a Python object through the value model; ValueError
// "{prefix}{reader's message}" on a malformed one.
template <typename T, typename ReadFn>
bool read_record(PyObject* obj, ReadFn read, std::string_view prefix, T& out) {
    // The object goes through to_json_value first, so a conversion failure keeps its own error
    // without the prefix; only a value that converts but that the reader rejects gets the
    // ValueError with the prefix.
    json::Value value;
    if (!to_json_value(obj, value)) return false;
    auto record = read(value);
    if (!record) {
        raise_value_error(std::string(prefix) + record.error().message);
        return false;
    }
    // Moving from the rvalue result hands its record to out without a copy.
    out = std::move(record).value();
    return true;
}

// ---- module functions ----------------------------------------------------------------------

PyObject* corpus_features_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    // Steps run in order: signature, categories, embeddings, count check, then the core
    // extraction, so every argument error is raised before any core work starts.
    return guarded([&]() -> PyObject* {
        static const Signature sig("corpus_features(categories, embeddings)");
        PyObject *raw_categories = nullptr, *raw_embeddings = nullptr;
        if (!sig.read(args, nargs, kw, raw_categories, raw_embeddings)) return nullptr;
        std::vector<std::string> categories;
        if (!read_categories(raw_categories, "categories", categories)) return nullptr;
        EmbeddingBatch embeddings;
        if (!extract_embeddings_2d(raw_embeddings, "embeddings", embeddings)) return nullptr;
        // Three categories against two embedding rows, for example, raise ValueError here and the
        // core is never called.
        if (categories.size() != embeddings.size())
            return raise_value_error(count_mismatch(categories.size(), embeddings.size()));
        // The spans view the buffer owned by embeddings; they are built while the GIL is held and
        // stay valid because embeddings lives until the function returns.
        const std::vector<std::span<const double>> rows = embeddings.rows();
        // The extraction touches only C++ data (categories and rows), so it runs with the GIL
        // released; no Python object may be used inside this lambda.
        auto features = without_gil([&] {
            return CorpusFeatures::extract(categories, std::span<const std::span<const double>>(rows));
        });
        if (!features) return raise_value_error(features.error());
        return from_json_value(corpus_features_to_value(*features));
    });
}

// Takes no arguments, but the signature is still read so that any positional or keyword argument
// is rejected.
PyObject* load_default_store_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&]() -> PyObject* {
        static const Signature sig("load_default_store()");
        if (!sig.read(args, nargs, kw)) return nullptr;
        auto records = MetaTrainingRecord::load_default_store();
        if (!records) return raise_value_error("failed to load default store: " + records.error().message);
        // Pre-sized list whose slots PyList_SET_ITEM fills by stealing each new dict's reference;
        // on an early return the Ref drops the partly filled list, and list deallocation accepts
        // its still-null slots.
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(records->size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < records->size(); ++i) {
            PyObject* d = from_json_value(meta_training_record_to_value((*records)[i]));
            if (d == nullptr) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d);
        }
        // release passes the list's one reference to the caller, so the Ref does not drop it.
        return list.release();
    });
}

// The dict is fully read and validated before append_to_default_store runs, so a malformed record
// never reaches the store file.
PyObject* append_to_default_store_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&]() -> PyObject* {
        static const Signature sig("append_to_default_store(record)");
        PyObject *raw_record = nullptr;
        if (!sig.read(args, nargs, kw, raw_record)) return nullptr;
        MetaTrainingRecord record;
        if (!read_record(raw_record, read_meta_training_record, "invalid record dict: ", record)) return nullptr;
        auto path = MetaTrainingRecord::append_to_default_store(record);
        if (!path) return raise_value_error("failed to append record: " + path.error().message);
        return path_to_python(*path);
    });
}

// A first docstring line followed by "--" and a blank line is CPython's text-signature form, from
// which inspect.signature takes the parameter list; the same form is used in every table below.
PyMethodDef corpus_features_def = {
    "corpus_features", as_cfunction(corpus_features_fn), kFast,
    "corpus_features(categories, embeddings)\n--\n\n"
    "The corpus profile of labelled embeddings (activity threshold 0.05), as a dict with the eleven "
    "CorpusFeatures keys."};
PyMethodDef load_default_store_def = {
    "load_default_store", as_cfunction(load_default_store_fn), kFast,
    "load_default_store()\n--\n\n"
    "Every training record of ~/.korvalen/meta_records.json as a dict, in store order (none when the "
    "store does not exist yet)."};
PyMethodDef append_to_default_store_def = {
    "append_to_default_store", as_cfunction(append_to_default_store_fn), kFast,
    "append_to_default_store(record)\n--\n\n"
    "Append one training-record dict to ~/.korvalen/meta_records.json and return the store's path."};

// ---- meta-models ----------------------------------------------------------------------------

template <typename Model>
struct ModelFace;

// Each specialisation gives one model its Python short name and class name for the name getter and
// repr; the primary template is only declared, so a model without a specialisation does not
// compile.
template <>
struct ModelFace<NearestNeighborMetaModel> {
    static constexpr const char* kName = "nearest_neighbor";
    static constexpr const char* kClass = "NearestNeighborMetaModel";
};
template <>
struct ModelFace<DistanceWeightedMetaModel> {
    static constexpr const char* kName = "distance_weighted";
    static constexpr const char* kClass = "DistanceWeightedMetaModel";
};

// Only a list or a tuple is accepted, and the check comes before conversion; passing a dict gives
// TypeError "'dict' object is not a list of record dicts" under the argument name records. An
// empty list yields no records and no error.
bool read_records_list(PyObject* obj, std::vector<MetaTrainingRecord>& out) {
    if (!PyList_Check(obj) && !PyTuple_Check(obj)) {
        std::string msg = "'";
        // _PyType_Name gives the bare type name without its module, such as "dict".
        msg += _PyType_Name(Py_TYPE(obj));
        msg += "' object is not a list of record dicts";
        argument_error("records", msg);
        return false;
    }
    json::Value value;
    if (!to_json_value(obj, value)) return false;
    // Cleared first so that out holds only this call's records; the first item the reader rejects
    // stops the loop with a ValueError.
    out.clear();
    out.reserve(value.size());
    for (const json::Value& item : value) {
        auto record = read_meta_training_record(item);
        if (!record) {
            raise_value_error("invalid training records: " + record.error().message);
            return false;
        }
        out.push_back(std::move(record).value());
    }
    return true;
}

// The whole records list is parsed before fit is called, so a malformed list leaves the model's
// earlier fit untouched.
template <typename Model>
PyObject* model_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&]() -> PyObject* {
        auto& held = guarded_of<Model>(self);
        // Held from the start, so a call that runs while the arguments are read
        // (from another thread or from a conversion hook) is refused.
        Borrow borrow = borrow_exclusive(held.flag);
        if (!borrow) return nullptr;
        static const Signature sig("fit(records)");
        PyObject *raw_records = nullptr;
        if (!sig.read(args, nargs, kw, raw_records)) return nullptr;
        std::vector<MetaTrainingRecord> records;
        if (!read_records_list(raw_records, records)) return nullptr;
        // Reached only when every record parsed; any failed read above returns before this line.
        held.value.fit(records);
        Py_RETURN_NONE;
    });
}

// Takes only the shared borrow, so several predict calls may share the object while fit, which
// needs it alone, is refused.
template <typename Model>
PyObject* model_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&]() -> PyObject* {
        auto& held = guarded_of<Model>(self);
        Borrow borrow = borrow_shared(held.flag);
        if (!borrow) return nullptr;
        static const Signature sig("predict(features)");
        PyObject *raw_features = nullptr;
        if (!sig.read(args, nargs, kw, raw_features)) return nullptr;
        CorpusFeatures features;
        if (!read_record(raw_features, read_corpus_features, "invalid CorpusFeatures dict: ", features)) return nullptr;
        // Checked after the features dict is read, so a malformed dict reports its own error
        // first; a model whose fit kept no record is treated the same as one never fitted.
        if (held.value.records().empty()) return raise_value_error("model is not fitted");
        const PipelineConfig config = held.value.predict(features);
        return pipeline_config_to_dict(config);
    });
}

// Takes the shared borrow like every other reader, although it returns only a fixed string.
template <typename Model>
PyObject* model_name(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        Borrow borrow = borrow_shared(guarded_of<Model>(self).flag);
        if (!borrow) return nullptr;
        return to_python(ModelFace<Model>::kName);
    });
}

// A NearestNeighborMetaModel holding four kept records, for example, gives
// "NearestNeighborMetaModel(records=4)".
template <typename Model>
PyObject* model_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        auto& held = guarded_of<Model>(self);
        Borrow borrow = borrow_shared(held.flag);
        if (!borrow) return nullptr;
        std::string s = ModelFace<Model>::kClass;
        s += "(records=";
        text::append_int(s, held.value.records().size());
        s += ')';
        return to_python(s);
    });
}

// read_tuple with no outputs rejects any positional or keyword argument.
PyObject* nearest_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature sig("NearestNeighborMetaModel()");
        if (!sig.read_tuple(args, kwargs)) return nullptr;
        return guarded_new(type, NearestNeighborMetaModel());
    });
}

PyObject* weighted_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature sig("DistanceWeightedMetaModel(*, epsilon=0.1)");
        PyObject *raw_epsilon = nullptr;
        if (!sig.read_tuple(args, kwargs, raw_epsilon)) return nullptr;
        // The 0.1 default applies only when the keyword is omitted; read_double reports a value of
        // the wrong type under the name epsilon.
        double epsilon = 0.1;
        if (raw_epsilon != nullptr && !read_double(raw_epsilon, "epsilon", epsilon)) return nullptr;
        // Below 1e-12, or NaN: 1e-12, so an exact match never divides by zero.
        if (!(epsilon >= 1e-12)) epsilon = 1e-12;
        // With epsilon=0 or epsilon=-3 the model gets 1e-12; epsilon=0.5 is kept as given.
        return guarded_new(type, DistanceWeightedMetaModel(epsilon));
    });
}

// One table per model type, sharing the fit and predict templates; pickling is refused with a
// message that points to refitting, and the all-null entry ends the table.
template <typename Model>
PyMethodDef model_methods[] = {
    {"fit", as_cfunction(model_fit<Model>), kFast,
     "fit($self, records)\n--\n\n"
     "Keep the training-record dicts of the most frequent metric_name and their feature statistics "
     "(replaces any earlier fit)."},
    {"predict", as_cfunction(model_predict<Model>), kFast,
     "predict($self, features)\n--\n\n"
     "The predicted configuration for a corpus-features dict, as a dict ready for "
     "Pipeline(..., config=...). Raises ValueError (\"model is not fitted\") until a fit kept at least "
     "one record."},
    KORVALEN_PICKLE_REFUSED("fit a new model from the same records instead"),
    {nullptr, nullptr, 0, nullptr},
};

// name has a getter and a null setter, so assigning to it raises AttributeError.
template <typename Model>
PyGetSetDef model_getset[] = {
    {"name", model_name<Model>, nullptr, "The model's short name.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};


}  // namespace

// Thin wrappers called by the module's registration table, one per Python name.
int add_corpus_features(PyObject* m) { return add_function(m, &corpus_features_def); }
int add_load_default_store(PyObject* m) { return add_function(m, &load_default_store_def); }
int add_append_to_default_store(PyObject* m) { return add_function(m, &append_to_default_store_def); }
// The object size is that of Guarded<Model>, so tp_alloc reserves room for the borrow flag and the
// model that guarded_new constructs in place and guarded_dealloc destroys.
int add_nearest_neighbor_meta_model_class(PyObject* m) {
    return add_value_class<NearestNeighborMetaModel, Compare::ByIdentity>(
        m, {"korvalen.NearestNeighborMetaModel",
            "NearestNeighborMetaModel()\n--\n\n"
            "Predicts the best configuration of the training record whose corpus profile "
            "is nearest (z-scored features) to a new corpus.",
            model_repr<NearestNeighborMetaModel>, model_getset<NearestNeighborMetaModel>,
            model_methods<NearestNeighborMetaModel>,             nearest_new, nullptr,
            sizeof(Guarded<NearestNeighborMetaModel>), guarded_dealloc<NearestNeighborMetaModel>});
}
// Differs from the nearest-neighbour class only in its constructor, which reads and clamps
// epsilon, and in its ModelFace names; repr, getters and methods come from the same templates.
int add_distance_weighted_meta_model_class(PyObject* m) {
    return add_value_class<DistanceWeightedMetaModel, Compare::ByIdentity>(
        m, {"korvalen.DistanceWeightedMetaModel",
            "DistanceWeightedMetaModel(*, epsilon=0.1)\n--\n\n"
            "Predicts the configuration of the training record with the highest "
            "score / (distance + epsilon), the score being score_lift when present, "
            "else best_score. epsilon below 1e-12 is raised to 1e-12.",
            model_repr<DistanceWeightedMetaModel>, model_getset<DistanceWeightedMetaModel>,
            model_methods<DistanceWeightedMetaModel>,             weighted_new, nullptr,
            sizeof(Guarded<DistanceWeightedMetaModel>), guarded_dealloc<DistanceWeightedMetaModel>});
}

}  // namespace korvalen::py
