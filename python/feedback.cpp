// FeedbackEvent (immutable) and FeedbackAggregator (guarded per object).
#include <optional>
#include <string>
#include <utility>

#include "pickling_types.h"
#include "config.h"
#include "meta.h"
#include "meta/feedback.h"
#include "support/text.h"
#include "value_class.h"

namespace korvalen::py {
namespace {

using namespace meta_detail;


// ---- FeedbackEvent --------------------------------------------------------------------------

PyObject* event_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The score is stored exactly as given, with no range check here; the class docstring puts
    // clamping to [0, 1] at summarize time, so the raw value stays on the event.
    return guarded([&]() -> PyObject* {
        // Static, so the signature text is parsed once and every later call reuses it.
        static const Signature sig("FeedbackEvent(corpus_id, query_id, score, timestamp=None)");
        std::string corpus_id, query_id;
        double score = 0.0;
        std::optional<std::string> timestamp;
        if (!sig.read_tuple(args, kwargs, corpus_id, query_id, score, timestamp)) return nullptr;
        // An explicit timestamp is kept as the given text; without one, FeedbackEvent::now fills
        // it in, which the timestamp field describes as decimal seconds since the Unix epoch.
        if (timestamp)
            return box_new(type, FeedbackEvent{std::move(corpus_id), std::move(query_id), score, std::move(*timestamp)});
        return box_new(type, FeedbackEvent::now(std::move(corpus_id), std::move(query_id), score));
    });
}

// The dict is built from the event's JSON value, so its keys and value types follow
// feedback_event_to_value rather than the Python attributes.
PyObject* event_to_dict(PyObject* self, PyObject*) {
    return guarded([&] { return from_json_value(feedback_event_to_value(unbox<FeedbackEvent>(self))); });
}

PyObject* event_append_to_default_store(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        auto path = unbox<FeedbackEvent>(self).append_to_default_store();
        // Store failures surface as ValueError carrying the store's own message; on success the
        // returned path becomes a Python object through path_to_python.
        if (!path) return raise_value_error("failed to append event: " + path.error().message);
        return path_to_python(*path);
    });
}

// The two ids are quoted by text::append_quoted and the score goes through text::append_fixed with
// precision 4; the timestamp is left out of the repr.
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

// The all-null entry ends the table; CPython stops reading method definitions there, so it must
// stay last.
PyMethodDef event_methods[] = {
    {"to_dict", event_to_dict, METH_NOARGS, "to_dict($self)\n--\n\nThe event as a dict."},
    {"append_to_default_store", event_append_to_default_store, METH_NOARGS,
     "append_to_default_store($self)\n--\n\n"
     "Append the event to ~/.korvalen/feedback_events.json and return the store's path."},
    KORVALEN_PICKLE_METHODS(FeedbackEvent),
    {nullptr, nullptr, 0, nullptr},
};

// Each KORVALEN_FIELD entry exposes one FeedbackEvent member with the given docstring, and
// KORVALEN_END_FIELDS closes the list.
PyGetSetDef event_getset[] = {
    KORVALEN_FIELD(FeedbackEvent, corpus_id, "The corpus the query ran against."),
    KORVALEN_FIELD(FeedbackEvent, query_id, "The query."),
    KORVALEN_FIELD(FeedbackEvent, score, "The satisfaction score as given."),
    KORVALEN_FIELD(FeedbackEvent, timestamp, "Decimal seconds since the Unix epoch, or the text given."),
    KORVALEN_END_FIELDS,
};

// ---- FeedbackAggregator ---------------------------------------------------------------------

using Held = Guarded<FeedbackAggregator>;

// The signature takes no arguments, so any positional or keyword argument is rejected before an
// empty aggregator is placed in a new guarded instance.
PyObject* aggregator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature sig("FeedbackAggregator()");
        if (!sig.read_tuple(args, kwargs)) return nullptr;
        return guarded_new(type, FeedbackAggregator());
    });
}

// A static method receives no class object, which is why cls is unused; the result is always built
// with the registered FeedbackAggregator type, even when the call is made through a subclass.
PyObject* aggregator_load(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&]() -> PyObject* {
        static const Signature sig("load(path)");
        store::Path path;
        if (!sig.read(args, nargs, kw, with(read_path, path))) return nullptr;
        // Load errors become ValueError with the loader's message; per the method docstring a
        // missing file is not an error and yields an empty aggregator.
        auto loaded = FeedbackAggregator::load(path);
        if (!loaded) return raise_value_error("failed to load: " + loaded.error().message);
        (void)cls;
        return guarded_new(value_type<FeedbackAggregator>, std::move(loaded).value());
    });
}

PyObject* aggregator_load_default(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&]() -> PyObject* {
        static const Signature sig("load_default()");
        if (!sig.read(args, nargs, kw)) return nullptr;
        auto loaded = FeedbackAggregator::load_default_store();
        if (!loaded) return raise_value_error("failed to load default store: " + loaded.error().message);
        return guarded_new(value_type<FeedbackAggregator>, std::move(loaded).value());
    });
}

PyObject* aggregator_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&]() -> PyObject* {
        Held& held = guarded_of<FeedbackAggregator>(self);
        // The borrow is taken before the path argument is read and held until the call returns, so
        // it also covers any Python code that runs while the argument is being read; a failed
        // borrow returns null.
        Borrow borrow = borrow_shared(held.flag);
        if (!borrow) return nullptr;
        static const Signature sig("save(path)");
        store::Path path;
        if (!sig.read(args, nargs, kw, with(read_path, path))) return nullptr;
        // Save failures become ValueError with the store's message; success returns None.
        if (auto saved = held.value.save(path); !saved)
            return raise_value_error("failed to save: " + saved.error().message);
        Py_RETURN_NONE;
    });
}

PyObject* aggregator_record(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&]() -> PyObject* {
        Held& held = guarded_of<FeedbackAggregator>(self);
        // record is the only method here that takes an exclusive borrow, while every other method
        // touching an existing aggregator takes a shared one; the borrow spans both argument
        // reading and the insertion.
        Borrow borrow = borrow_exclusive(held.flag);
        if (!borrow) return nullptr;
        static const Signature sig("record(event)");
        PyObject* raw = nullptr;
        if (!sig.read(args, nargs, kw, raw)) return nullptr;
        // read_instance checks raw against the registered FeedbackEvent type and names the
        // argument event; a null result returns at once, with the exception coming from
        // read_instance.
        const FeedbackEvent* event = read_instance<FeedbackEvent>(raw, value_type<FeedbackEvent>, "event");
        if (event == nullptr) return nullptr;
        // The event is passed by const reference; per the method docstring the aggregator stores
        // its own copy.
        held.value.record(*event);
        Py_RETURN_NONE;
    });
}

PyObject* aggregator_summarize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&]() -> PyObject* {
        Held& held = guarded_of<FeedbackAggregator>(self);
        Borrow borrow = borrow_shared(held.flag);
        if (!borrow) return nullptr;
        static const Signature sig("summarize(corpus_id)");
        std::string corpus_id;
        if (!sig.read(args, nargs, kw, corpus_id)) return nullptr;
        auto summary = held.value.summarize(corpus_id);
        // An empty optional means the corpus has no recorded events, and that is reported as None
        // rather than as an error.
        if (!summary) Py_RETURN_NONE;
        return from_json_value(feedback_summary_to_value(*summary));
    });
}

PyObject* aggregator_summarize_all(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        Held& held = guarded_of<FeedbackAggregator>(self);
        Borrow borrow = borrow_shared(held.flag);
        if (!borrow) return nullptr;
        // The dict is held by a Ref, so every early return below drops the partly filled dict
        // instead of leaking it.
        Ref dict = Ref::steal(PyDict_New());
        if (!dict) return nullptr;
        // Per the method docstring the summaries come in ascending corpus-id order, and because
        // Python dicts keep insertion order, the returned dict iterates in that same order.
        for (const FeedbackSummary& s : held.value.summarize_all()) {
            Ref key = Ref::steal(to_python(s.corpus_id));
            Ref value = Ref::steal(from_json_value(feedback_summary_to_value(s)));
            // PyDict_SetItem does not take the references, so key and value are released by their
            // Refs after each iteration; a null key or value means its conversion already failed.
            if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
        }
        // release hands the new reference to the caller and disarms the Ref's cleanup.
        return dict.release();
    });
}

PyObject* aggregator_corpus_ids(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        Held& held = guarded_of<FeedbackAggregator>(self);
        Borrow borrow = borrow_shared(held.flag);
        if (!borrow) return nullptr;
        // to_object turns the returned ids into a Python object; the method docstring promises
        // they are distinct and sorted.
        return to_object(held.value.corpus_ids());
    });
}

Py_ssize_t aggregator_len(PyObject* self) {
    return guarded([&]() -> Py_ssize_t {
        Held& held = guarded_of<FeedbackAggregator>(self);
        Borrow borrow = borrow_shared(held.flag);
        // -1 is the error value CPython expects from an sq_length slot.
        if (!borrow) return -1;
        return static_cast<Py_ssize_t>(held.value.size());
    });
}

int aggregator_bool(PyObject* self) {
    // Truth testing reuses the length and so takes the same shared borrow: an error stays -1,
    // otherwise 0 events gives 0 (false) and 3 events gives 1.
    const Py_ssize_t n = aggregator_len(self);
    return n < 0 ? -1 : (n > 0 ? 1 : 0);
}

PyObject* aggregator_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        Held& held = guarded_of<FeedbackAggregator>(self);
        Borrow borrow = borrow_shared(held.flag);
        if (!borrow) return nullptr;
        // Only the event count from size() is shown.
        std::string s = "FeedbackAggregator(events=";
        text::append_int(s, held.value.size());
        s += ')';
        return to_python(s);
    });
}

// load and load_default are METH_STATIC and are called on the class; KORVALEN_PICKLE_REFUSED's
// message points users to save() and load() instead.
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

}  // namespace

// Events are registered with Compare::ByIdentity, unlike the geometry points' Compare::ByValue,
// and their method table includes the pickling entries.
int add_feedback_event_class(PyObject* m) {
    return add_value_class<FeedbackEvent, Compare::ByIdentity>(
        m, {"korvalen.FeedbackEvent",
            "FeedbackEvent(corpus_id, query_id, score, timestamp=None)\n--\n\n"
            "One user-supplied satisfaction signal attached to a specific query.\n\n"
            "`score` is a scalar in [0, 1]; the aggregator clamps it at summarize time, so the raw "
            "value stored here is preserved.",
            event_repr, event_getset, event_methods, event_new});
}
int add_feedback_aggregator_class(PyObject* m) {
    // sq_length and nb_bool give the class len() and truth testing; the zero entry ends the slot
    // list.
    static const PyType_Slot protocol[] = {{Py_sq_length, reinterpret_cast<void*>(aggregator_len)},
                                           {Py_nb_bool, reinterpret_cast<void*>(aggregator_bool)},
                                           {0, nullptr}};
    // sizeof(Held) sizes each instance for the guarded wrapper that holds the aggregator and its
    // borrow flag, and guarded_dealloc<FeedbackAggregator> is passed as the instance deallocator.
    return add_value_class<FeedbackAggregator, Compare::ByIdentity>(
        m, {"korvalen.FeedbackAggregator",
            "FeedbackAggregator()\n--\n\n"
            "Accumulates FeedbackEvent objects and summarizes them by corpus_id.",
            aggregator_repr, nullptr, aggregator_methods, aggregator_new, protocol, sizeof(Held),
            guarded_dealloc<FeedbackAggregator>});
}

}  // namespace korvalen::py
