// run_self_tune.
#include "self_tune.h"

#include <array>
#include <cstdint>
#include <string>

#include "config.h"
#include "selftune/self_tune.h"
#include "selftune/synthetic_embed.h"

namespace korvalen::py {
namespace {

using json::Field;
using json::Reader;
using json::Value;

// The four keys a weights dict may carry, one row each; each row's reader stores a double in the
// matching CorpusQualityWeights member. run_self_tune_fn hands this table to Reader::read_record.
constexpr Field<CorpusQualityWeights> kWeightFields[] = {
    {"w_evr", [](Reader& r, const Value& v, CorpusQualityWeights& w) { return r.read_f64(v, w.w_evr); }},
    {"w_bridge", [](Reader& r, const Value& v, CorpusQualityWeights& w) { return r.read_f64(v, w.w_bridge); }},
    {"w_curvature", [](Reader& r, const Value& v, CorpusQualityWeights& w) { return r.read_f64(v, w.w_curvature); }},
    {"w_balance", [](Reader& r, const Value& v, CorpusQualityWeights& w) { return r.read_f64(v, w.w_balance); }},
};

// Accepts only int objects, bool included since it subclasses int; a float or any other type is
// refused here, before any conversion is tried. The accepted range is 0 to 2^64-1: a negative or
// larger int makes PyLong_AsUnsignedLongLong fail, and that error is rewritten to name "seed".
bool read_seed(PyObject* obj, std::uint64_t& out) {
    if (!PyLong_Check(obj)) {
        std::string msg = "'";
        msg += _PyType_Name(Py_TYPE(obj));
        msg += "' object cannot be interpreted as an unsigned 64-bit integer";
        argument_error("seed", msg);
        return false;
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
    // -1 cast to unsigned is also the valid seed 2^64-1, so only a set error tells a failed
    // conversion from that seed.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        wrap_argument_error("seed");
        return false;
    }
    out = v;
    return true;
}


// Takes ownership of `value` even when it fails, so callers can pass fresh conversions inline. A
// nullptr value, from a failed conversion, returns false and leaves that conversion's error set.
// The dict takes its own reference and the Ref drops ours.
bool put(PyObject* dict, const char* key, PyObject* value) {
    Ref v = Ref::steal(value);
    return v && PyDict_SetItemString(dict, key, v.get()) == 0;
}

// Returns a new reference to None for an empty optional, else the string as str.
PyObject* optional_string(const std::optional<std::string>& s) {
    if (!s) Py_RETURN_NONE;
    return to_python(*s);
}

PyObject* concept_dict(const TunableConcept& c) {
    Ref d = Ref::steal(PyDict_New());
    if (!d) return nullptr;
    // The list is sized up front and each slot is filled once. On an early return the Ref frees
    // the list, including any slots still unfilled.
    Ref features = Ref::steal(PyList_New(static_cast<Py_ssize_t>(c.features.size())));
    if (!features) return nullptr;
    for (std::size_t i = 0; i < c.features.size(); ++i) {
        // Each feature becomes an (int, float) tuple; "K" takes the first value as unsigned long
        // long.
        PyObject* pair = Py_BuildValue("(Kd)", static_cast<unsigned long long>(c.features[i].first),
                                       c.features[i].second);
        if (pair == nullptr) return nullptr;
        PyList_SET_ITEM(features.get(), static_cast<Py_ssize_t>(i), pair);
    }
    // The `||` chain stops at the first failed put and leaves its error set. features.release()
    // passes the list's reference to put, which owns it from then on.
    if (!put(d.get(), "label", to_python(c.label)) || !put(d.get(), "category", to_python(c.category)) ||
        !put(d.get(), "features", features.release()) || !put(d.get(), "quality", PyFloat_FromDouble(c.quality)) ||
        !put(d.get(), "axis_coherence", PyFloat_FromDouble(c.axis_coherence)) ||
        !put(d.get(), "bridge_degree", PyLong_FromUnsignedLongLong(c.bridge_degree)) ||
        !put(d.get(), "source_confidence", PyFloat_FromDouble(c.source_confidence)) ||
        !put(d.get(), "home_affinity", PyFloat_FromDouble(c.home_affinity)) ||
        !put(d.get(), "source", optional_string(c.source)) ||
        !put(d.get(), "openalex_id", optional_string(c.openalex_id))) {
        return nullptr;
    }
    return d.release();
}

// The `&&` chain runs left to right and stops at the first failure. The dict is released only when
// every key was set.
PyObject* iteration_dict(const SelfTuneIteration& it) {
    Ref d = Ref::steal(PyDict_New());
    if (!d) return nullptr;
    const bool ok = put(d.get(), "iteration", PyLong_FromUnsignedLongLong(it.iteration)) &&
                    put(d.get(), "n_concepts", PyLong_FromUnsignedLongLong(it.n_concepts)) &&
                    put(d.get(), "composite_score", PyFloat_FromDouble(it.composite_score)) &&
                    put(d.get(), "n_pruned", PyLong_FromUnsignedLongLong(it.n_pruned)) &&
                    put(d.get(), "mean_quality", PyFloat_FromDouble(it.mean_quality)) &&
                    put(d.get(), "mean_quality_delta", PyFloat_FromDouble(it.mean_quality_delta)) &&
                    put(d.get(), "evr", PyFloat_FromDouble(it.evr)) &&
                    put(d.get(), "bridge_coherence", PyFloat_FromDouble(it.bridge_coherence)) &&
                    put(d.get(), "curvature_health", PyFloat_FromDouble(it.curvature_health)) &&
                    put(d.get(), "category_balance", PyFloat_FromDouble(it.category_balance)) &&
                    put(d.get(), "composite", PyFloat_FromDouble(it.composite));
    return ok ? d.release() : nullptr;
}

// Builds {"iterations": [iteration dicts], "stopped_reason": name, "final_composite": float or
// None}.
PyObject* report_dict(const SelfTuneReport& r) {
    Ref d = Ref::steal(PyDict_New());
    if (!d) return nullptr;
    Ref iterations = Ref::steal(PyList_New(static_cast<Py_ssize_t>(r.iterations.size())));
    if (!iterations) return nullptr;
    for (std::size_t i = 0; i < r.iterations.size(); ++i) {
        PyObject* it = iteration_dict(r.iterations[i]);
        if (it == nullptr) return nullptr;
        PyList_SET_ITEM(iterations.get(), static_cast<Py_ssize_t>(i), it);
    }
    // With no final composite the value is None. It gets its own reference because put takes
    // ownership of whatever it is given.
    PyObject* final_composite = nullptr;
    if (r.final_composite) {
        final_composite = PyFloat_FromDouble(*r.final_composite);
    } else {
        final_composite = Py_None;
        Py_INCREF(Py_None);
    }
    if (!put(d.get(), "iterations", iterations.release()) ||
        !put(d.get(), "stopped_reason", to_python(stop_reason_name(r.stopped_reason))) ||
        !put(d.get(), "final_composite", final_composite)) {
        return nullptr;
    }
    return d.release();
}

// Reads and checks every argument while holding the interpreter lock, then runs the loop without
// it, then builds the (concepts, report) tuple with the lock held again.
PyObject* run_self_tune_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature sig("run_self_tune(concepts, base_config=None, cfg=None, weights=None, seed=...)");
        PyObject *raw_concepts = nullptr, *raw_base_config = nullptr, *raw_cfg = nullptr, *raw_weights = nullptr,
                 *raw_seed = nullptr;
        // Parameters the caller omits stay nullptr. For seed this keeps the default set below.
        if (!sig.read(args, nargs, kwnames, raw_concepts, raw_base_config, raw_cfg, raw_weights, raw_seed)) return nullptr;

        json::Value value;
        // The concepts argument is first turned into a JSON value, then parsed by
        // read_tunable_concepts. Parse failures become ValueError with the reader's message after
        // a fixed prefix.
        if (!to_json_value(raw_concepts, value)) return nullptr;
        auto concepts = read_tunable_concepts(value);
        if (!concepts) return raise_value_error("invalid concepts list: " + concepts.error());

        // A default PipelineConfig is used when base_config is omitted or None.
        PipelineConfig base;
        if (raw_base_config != nullptr && raw_base_config != Py_None &&
            !read_pipeline_config(raw_base_config, base, "invalid base_config dict: ")) {
            return nullptr;
        }
        SelfTuneConfig cfg;
        if (raw_cfg != nullptr && raw_cfg != Py_None) {
            json::Value v;
            if (!to_json_value(raw_cfg, v)) return nullptr;
            auto read = read_self_tune_config(v);
            if (!read) return raise_value_error("invalid cfg dict: " + read.error());
            cfg = *read;
        }
        // Default weights are used when the argument is omitted or None. validate runs in both
        // cases, so defaults are checked too.
        CorpusQualityWeights weights;
        if (raw_weights != nullptr && raw_weights != Py_None) {
            json::Value v;
            if (!to_json_value(raw_weights, v)) return nullptr;
            Reader reader;
            if (!reader.read_record(v, "CorpusQualityWeights", kWeightFields, weights)) {
                return raise_value_error("invalid weights dict: " + reader.error().message);
            }
        }
        if (auto valid = weights.validate(); !valid) return raise_value_error("invalid weights: " + valid.error());
        // The default seed, used when seed is not passed; the docstring states the same value.
        std::uint64_t seed = 0xDEADBEEFull;
        if (raw_seed != nullptr && !read_seed(raw_seed, seed)) return nullptr;

        // The stop check polls for pending signals between iterations. When a poll reports a stop,
        // the run returns an interrupted error and raise_pending raises the signal handler's
        // exception.
        SignalWatch signals;
        const StopCheck stop([&signals] { return signals.poll(); });
        // Nothing inside this lambda may touch Python objects, because the lock is released.
        // concepts are moved into the run.
        auto result = without_gil([&] {
            const CorpusQuality quality(weights);
            // Every concept gets the same noise term: computed once for the run.
            const auto noise = synthetic_noise(seed);
            // The embedder captures `noise` by reference. That is sound only while this lambda's
            // frame is alive, which covers the whole run_self_tune call.
            const ConceptEmbedder embed = [&noise](const TunableConcept& c) {
                return synthetic_embed_with_noise(c.features, noise);
            };
            return korvalen::run_self_tune(std::move(concepts).value(), embed, base, quality, cfg, stop);
        });
        // An interrupted run re-raises the pending exception (KeyboardInterrupt for Ctrl-C). Every
        // other failure becomes ValueError.
        if (!result) {
            if (result.error().interrupted) {
                return signals.raise_pending();
            }
            return raise_value_error(result.error().message);
        }
        const SelfTuneReport& report = *result;
        Ref out_concepts = Ref::steal(PyList_New(static_cast<Py_ssize_t>(report.concepts.size())));
        if (!out_concepts) return nullptr;
        for (std::size_t i = 0; i < report.concepts.size(); ++i) {
            PyObject* d = concept_dict(report.concepts[i]);
            if (d == nullptr) return nullptr;
            PyList_SET_ITEM(out_concepts.get(), static_cast<Py_ssize_t>(i), d);
        }
        Ref out_report = Ref::steal(report_dict(report));
        if (!out_report) return nullptr;
        // PyTuple_Pack takes its own references to both items; the Refs release ours when they go
        // out of scope.
        return PyTuple_Pack(2, out_concepts.get(), out_report.get());
    });
}

// The double cast turns the fastcall function into the PyCFunction type the table slot needs. The
// METH_FASTCALL | METH_KEYWORDS flags tell Python how to call it.
PyMethodDef run_self_tune_def = {
    "run_self_tune", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run_self_tune_fn)),
    METH_FASTCALL | METH_KEYWORDS,
    "run_self_tune(concepts, base_config=None, cfg=None, weights=None, seed=...)\n--\n\n"
    "Embed concept dicts with the deterministic synthetic embedder (seed defaults to\n"
    "0xDEADBEEF), then repeatedly build a pipeline, score it and prune or reweight concepts.\n"
    "Returns (remaining concept dicts, report dict with iterations, stopped_reason and\n"
    "final_composite). Raises ValueError for an unreadable argument; Ctrl-C stops it."};

}  // namespace

// Adds run_self_tune to the module.
int add_run_self_tune(PyObject* module) { return add_function(module, &run_self_tune_def); }

}  // namespace korvalen::py
