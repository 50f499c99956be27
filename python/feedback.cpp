// FeedbackEvent (immutable) and FeedbackAggregator (guarded per object).
#include <array>
#include <string>
#include <utility>

#include "pickling_types.h"
#include "config.h"
#include "meta.h"
#include "meta/feedback.h"
#include "support/text.h"

namespace korvalen::py {
namespace {

using namespace meta_detail;

PyTypeObject* g_event = nullptr;
PyTypeObject* g_aggregator = nullptr;

// ---- FeedbackEvent --------------------------------------------------------------------------

PyObject* event_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<const char*, 4> names{"corpus_id", "query_id", "score", "timestamp"};
        PyObject* raw[4];
        if (!parse_args_tuple("FeedbackEvent", names, 3, args, kwargs, raw)) return nullptr;
        std::string corpus_id, query_id;
        double score = 0.0;
        if (!read_string(raw[0], "corpus_id", corpus_id)) return nullptr;
        if (!read_string(raw[1], "query_id", query_id)) return nullptr;
        if (!read_double(raw[2], "score", score)) return nullptr;
        if (raw[3] != nullptr && raw[3] != Py_None) {
            std::string timestamp;
            if (!read_string(raw[3], "timestamp", timestamp)) return nullptr;
            return box_new(type, FeedbackEvent{std::move(corpus_id), std::move(query_id), score, std::move(timestamp)});
        }
        return box_new(type, FeedbackEvent::now(std::move(corpus_id), std::move(query_id), score));
    });
}

PyObject* event_get_corpus_id(PyObject* self, void*) { return to_python(unbox<FeedbackEvent>(self).corpus_id); }
PyObject* event_get_query_id(PyObject* self, void*) { return to_python(unbox<FeedbackEvent>(self).query_id); }
PyObject* event_get_timestamp(PyObject* self, void*) { return to_python(unbox<FeedbackEvent>(self).timestamp); }

PyObject* event_to_dict(PyObject* self, PyObject*) {
    return guarded([&] { return from_json_value(feedback_event_to_value(unbox<FeedbackEvent>(self))); });
}

PyObject* event_append_to_default_store(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        auto path = unbox<FeedbackEvent>(self).append_to_default_store();
        if (!path) return raise_value_error("failed to append event: " + path.error().message);
        return path_to_python(*path);
    });
}

PyObject* event_repr(PyObject* self) {
    return guarded([&] {
        const FeedbackEvent& e = unbox<FeedbackEvent>(self);
        std::string s = "FeedbackEvent(corpus_id=";
        text::append_quoted(s, e.corpus_id);
        s += ", query_id=";
        text::append_quoted(s, e.query_id);
        s += ", score=";
        text::append_fixed(s, e.score, 4);
        s += ')';
        return to_python(s);
    });
}

PyMethodDef event_methods[] = {
    {"to_dict", event_to_dict, METH_NOARGS, "to_dict($self)\n--\n\nThe event as a dict."},
    {"append_to_default_store", event_append_to_default_store, METH_NOARGS,
     "append_to_default_store($self)\n--\n\n"
     "Append the event to ~/.korvalen/feedback_events.json and return the store's path."},
    KORVALEN_PICKLE_METHODS(FeedbackEvent),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef event_getset[] = {
    {"corpus_id", event_get_corpus_id, nullptr, "The corpus the query ran against.", nullptr},
    {"query_id", event_get_query_id, nullptr, "The query.", nullptr},
    {"score", get_double<FeedbackEvent, &FeedbackEvent::score>, nullptr, "The satisfaction score as given.",
     nullptr},
    {"timestamp", event_get_timestamp, nullptr, "Decimal seconds since the Unix epoch, or the text given.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot event_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "FeedbackEvent(corpus_id, query_id, score, timestamp=None)\n--\n\n"
                    "One user-supplied satisfaction signal attached to a specific query.\n\n"
                    "`score` is a scalar in [0, 1]; the aggregator clamps it at summarize time, so the raw "
                    "value stored here is preserved.")},
    {Py_tp_new, reinterpret_cast<void*>(event_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<FeedbackEvent>)},
    {Py_tp_repr, reinterpret_cast<void*>(event_repr)},
    {Py_tp_methods, event_methods},
    {Py_tp_getset, event_getset},
    {0, nullptr},
};

PyType_Spec event_spec = {"korvalen.FeedbackEvent", sizeof(Box<FeedbackEvent>), 0, kImmutableFlags, event_slots};

// ---- FeedbackAggregator ---------------------------------------------------------------------

using Held = Guarded<FeedbackAggregator>;

PyObject* aggregator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        if (!parse_args_tuple("FeedbackAggregator", std::span<const char* const>(), 0, args, kwargs, nullptr))
            return nullptr;
        return guarded_new(type, FeedbackAggregator());
    });
}

PyObject* aggregator_load(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<const char*, 1> names{"path"};
        PyObject* raw[1];
        if (!parse_args("load", names, 1, args, nargs, kw, raw)) return nullptr;
        store::Path path;
        if (!read_path(raw[0], "path", path)) return nullptr;
        auto loaded = FeedbackAggregator::load(path);
        if (!loaded) return raise_value_error("failed to load: " + loaded.error().message);
        (void)cls;
        return guarded_new(g_aggregator, std::move(loaded).value());
    });
}

PyObject* aggregator_load_default(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&]() -> PyObject* {
        if (!parse_args("load_default", std::span<const char* const>(), 0, args, nargs, kw, nullptr)) return nullptr;
        auto loaded = FeedbackAggregator::load_default_store();
        if (!loaded) return raise_value_error("failed to load default store: " + loaded.error().message);
        return guarded_new(g_aggregator, std::move(loaded).value());
    });
}

PyObject* aggregator_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&]() -> PyObject* {
        Held& held = guarded_of<FeedbackAggregator>(self);
        Borrow borrow = borrow_shared(held.flag);
        if (!borrow) return nullptr;
        static constexpr std::array<const char*, 1> names{"path"};
        PyObject* raw[1];
        if (!parse_args("save", names, 1, args, nargs, kw, raw)) return nullptr;
        store::Path path;
        if (!read_path(raw[0], "path", path)) return nullptr;
        if (auto saved = held.value.save(path); !saved)
            return raise_value_error("failed to save: " + saved.error().message);
        Py_RETURN_NONE;
    });
}

PyObject* aggregator_record(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&]() -> PyObject* {
        Held& held = guarded_of<FeedbackAggregator>(self);
        Borrow borrow = borrow_exclusive(held.flag);
        if (!borrow) return nullptr;
        static constexpr std::array<const char*, 1> names{"event"};
        PyObject* raw[1];
        if (!parse_args("record", names, 1, args, nargs, kw, raw)) return nullptr;
        const FeedbackEvent* event = read_instance<FeedbackEvent>(raw[0], g_event, "event");
        if (event == nullptr) return nullptr;
        held.value.record(*event);
        Py_RETURN_NONE;
    });
}

PyObject* aggregator_summarize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&]() -> PyObject* {
        Held& held = guarded_of<FeedbackAggregator>(self);
        Borrow borrow = borrow_shared(held.flag);
        if (!borrow) return nullptr;
        static constexpr std::array<const char*, 1> names{"corpus_id"};
        PyObject* raw[1];
        if (!parse_args("summarize", names, 1, args, nargs, kw, raw)) return nullptr;
        std::string corpus_id;
        if (!read_string(raw[0], "corpus_id", corpus_id)) return nullptr;
        auto summary = held.value.summarize(corpus_id);
        if (!summary) Py_RETURN_NONE;
        return from_json_value(feedback_summary_to_value(*summary));
    });
}

PyObject* aggregator_summarize_all(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        Held& held = guarded_of<FeedbackAggregator>(self);
        Borrow borrow = borrow_shared(held.flag);
        if (!borrow) return nullptr;
        Ref dict = Ref::steal(PyDict_New());
        if (!dict) return nullptr;
        for (const FeedbackSummary& s : held.value.summarize_all()) {
            Ref key = Ref::steal(to_python(s.corpus_id));
            Ref value = Ref::steal(from_json_value(feedback_summary_to_value(s)));
            if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
        }
        return dict.release();
    });
}

PyObject* aggregator_corpus_ids(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        Held& held = guarded_of<FeedbackAggregator>(self);
        Borrow borrow = borrow_shared(held.flag);
        if (!borrow) return nullptr;
        const std::vector<std::string> ids = held.value.corpus_ids();
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            PyObject* s = to_python(ids[i]);
            if (s == nullptr) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
        }
        return list.release();
    });
}

Py_ssize_t aggregator_len(PyObject* self) {
    return guarded([&]() -> Py_ssize_t {
        Held& held = guarded_of<FeedbackAggregator>(self);
        Borrow borrow = borrow_shared(held.flag);
        if (!borrow) return -1;
        return static_cast<Py_ssize_t>(held.value.size());
    });
}

int aggregator_bool(PyObject* self) {
    const Py_ssize_t n = aggregator_len(self);
    return n < 0 ? -1 : (n > 0 ? 1 : 0);
}

PyObject* aggregator_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        Held& held = guarded_of<FeedbackAggregator>(self);
        Borrow borrow = borrow_shared(held.flag);
        if (!borrow) return nullptr;
        std::string s = "FeedbackAggregator(events=";
        text::append_int(s, held.value.size());
        s += ')';
        return to_python(s);
    });
}

PyMethodDef aggregator_methods[] = {
    {"load", as_cfunction(aggregator_load), kFast | METH_STATIC,
     "load(path)\n--\n\nAn aggregator with the events of the file at path (JSON array or one event per "
     "line); empty when the file does not exist."},
    {"load_default", as_cfunction(aggregator_load_default), kFast | METH_STATIC,
     "load_default()\n--\n\nAn aggregator with the events of ~/.korvalen/feedback_events.json."},
    {"save", as_cfunction(aggregator_save), kFast,
     "save($self, path)\n--\n\nWrite the events as one JSON array (two-space indent), replacing the file "
     "atomically."},
    {"record", as_cfunction(aggregator_record), kFast, "record($self, event)\n--\n\nAdd a copy of a FeedbackEvent."},
    {"summarize", as_cfunction(aggregator_summarize), kFast,
     "summarize($self, corpus_id)\n--\n\nThe summary dict of one corpus (scores clamped to [0, 1]), or None "
     "when it has no events."},
    {"summarize_all", aggregator_summarize_all, METH_NOARGS,
     "summarize_all($self)\n--\n\nA dict from corpus id to summary dict, in ascending corpus-id order."},
    {"corpus_ids", aggregator_corpus_ids, METH_NOARGS,
     "corpus_ids($self)\n--\n\nThe distinct corpus ids, sorted."},
    KORVALEN_PICKLE_REFUSED("save() it to a file and load() it instead"),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot aggregator_slots[] = {
    {Py_tp_doc, const_cast<char*>("FeedbackAggregator()\n--\n\n"
                                  "Accumulates FeedbackEvent objects and summarizes them by corpus_id.")},
    {Py_tp_new, reinterpret_cast<void*>(aggregator_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(guarded_dealloc<FeedbackAggregator>)},
    {Py_tp_repr, reinterpret_cast<void*>(aggregator_repr)},
    {Py_sq_length, reinterpret_cast<void*>(aggregator_len)},
    {Py_nb_bool, reinterpret_cast<void*>(aggregator_bool)},
    {Py_tp_methods, aggregator_methods},
    {0, nullptr},
};

PyType_Spec aggregator_spec = {"korvalen.FeedbackAggregator", sizeof(Held), 0, kImmutableFlags, aggregator_slots};

}  // namespace

int add_feedback_event_class(PyObject* m) { return add_type(m, &event_spec, &g_event); }
int add_feedback_aggregator_class(PyObject* m) { return add_type(m, &aggregator_spec, &g_aggregator); }

}  // namespace korvalen::py
