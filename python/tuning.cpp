// auto_tune(categories, embeddings, *, metric="default_composite", strategy="random",
//           budget=24, seed=0, warmup=4, gamma=0.25, base_config=None, search_space=None)
#include "tuning.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "convert.h"
#include "pipeline.h"
#include "support/text.h"
#include "tuning/quality_metric.h"
#include "tuning/search_space.h"
#include "tuning/tuner.h"

namespace korvalen::py {
namespace {

// How many trial failures are attached as notes when every trial failed.
constexpr std::size_t kFailureNotes = 5;

// Builds the text of an unknown-name error. Example: ("metric", "foo", "a, b") gives: unknown
// metric, then foo quoted by append_quoted, then "; expected one of: a, b".
std::string unknown_choice(std::string_view what, std::string_view given, std::string_view expected) {
    std::string msg = "unknown ";
    msg += what;
    msg += ' ';
    text::append_quoted(msg, given);
    msg += "; expected one of: ";
    msg += expected;
    return msg;
}

// The strategy names, in the order the errors and the docstring list them.
constexpr std::array<std::string_view, 3> kStrategyNames{"grid", "random", "bayesian"};

// "a, b, c": the accepted names as the errors and the docstring show them.
std::string joined(std::span<const std::string_view> names) {
    // Puts a separator before every name except the first. Example: {"grid", "random", "bayesian"}
    // gives "grid, random, bayesian"; an empty span gives "".
    std::string out;
    for (const std::string_view name : names) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

// The metric names from metric_names(), joined. The error message and the docstring use the same
// text.
std::string metric_choices() { return joined(metric_names()); }

// ValueError(message) carrying one note per listed failure ("{message} ({kind})").
PyObject* raise_with_failure_notes(const std::string& message,
                                   const std::vector<std::pair<PipelineConfig, std::string>>& failures) {
    // The exception object is built here instead of being raised directly, so notes can be added
    // to it before it is set as the current error.
    Ref msg = Ref::steal(to_python(message));
    if (!msg) return nullptr;
    Ref exc = Ref::steal(PyObject_CallOneArg(PyExc_ValueError, msg.get()));
    if (!exc) return nullptr;
    // Shows at most kFailureNotes failures. Example: 8 failures give notes for trials 1 to 5, then
    // "... and 3 more failures".
    const std::size_t shown = std::min(failures.size(), kFailureNotes);
    for (std::size_t i = 0; i < shown; ++i) {
        std::string note = "trial ";
        // Trial numbers are one-based and count failures in list order.
        text::append_int(note, i + 1);
        note += " (";
        note += projection_kind_name(failures[i].first.projection_kind);
        note += "): ";
        note += failures[i].second;
        // Each note is attached through the exception's add_note method. If a call fails, the
        // function returns with that error set and the ValueError is dropped.
        Ref r = Ref::steal(PyObject_CallMethod(exc.get(), "add_note", "s", note.c_str()));
        if (!r) return nullptr;
    }
    if (failures.size() > shown) {
        std::string note = "... and ";
        text::append_int(note, failures.size() - shown);
        note += " more failures";
        Ref r = Ref::steal(PyObject_CallMethod(exc.get(), "add_note", "s", note.c_str()));
        if (!r) return nullptr;
    }
    // Raises the prepared instance. PyErr_SetObject takes its own reference, so the Ref can still
    // release ours.
    PyErr_SetObject(PyExc_ValueError, exc.get());
    return nullptr;
}


// The put lambda takes ownership of each value. Any failed conversion or insertion returns nullptr
// with the error set.
PyObject* report_dict(const TuneReport& report) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    auto put = [&](const char* key, PyObject* value) {
        Ref v = Ref::steal(value);
        return v && PyDict_SetItemString(dict.get(), key, v.get()) == 0;
    };
    if (!put("metric_name", to_python(report.metric_name))) return nullptr;
    if (!put("best_score", PyFloat_FromDouble(report.best_score))) return nullptr;
    if (!put("best_config", pipeline_config_to_dict(report.best_config))) return nullptr;
    if (!put("trials_count", PyLong_FromSize_t(report.trials.size()))) return nullptr;
    if (!put("failures_count", PyLong_FromSize_t(report.failures.size()))) return nullptr;
    // mean_score() is computed by TuneReport from its trials.
    if (!put("mean_score", PyFloat_FromDouble(report.mean_score()))) return nullptr;
    // Only the sampled metrics have an error to report.
    if (report.best_score_error > 0.0 && !put("best_score_error", PyFloat_FromDouble(report.best_score_error)))
        return nullptr;
    return dict.release();
}

// Converts and validates every argument with the lock held, runs the search without it, then
// returns (Pipeline, report dict).
PyObject* auto_tune_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature sig(
            "auto_tune(categories, embeddings, *, metric='default_composite', strategy='random', budget=24, "
            "seed=0, warmup=4, gamma=0.25, base_config=None, search_space=None)");
        std::vector<std::string> categories;
        std::vector<Embedding> embeddings;
        std::string metric_name = "default_composite", strategy_name = "random";
        // These defaults must match the Signature text. They stand when the caller omits the
        // keyword.
        std::size_t budget = 24, warmup = 4;
        StrictU64 seed;
        double gamma = 0.25;
        PyObject *raw_base = nullptr, *raw_space = nullptr;
        // `with(reader, target)` pairs an argument with a custom converter. The remaining targets
        // are filled by their own types, positionally after the two data arguments.
        if (!sig.read(args, nargs, kwnames, with(read_categories, categories), with(extract_embeddings_2d, embeddings),
                      metric_name, strategy_name, budget, seed, warmup, gamma, raw_base, raw_space))
            return nullptr;
        // Each embedding row needs one category; mismatched lengths raise ValueError before any
        // other argument is checked.
        if (categories.size() != embeddings.size())
            return raise_value_error(count_mismatch(categories.size(), embeddings.size()));
        PipelineConfig base;
        if (raw_base && raw_base != Py_None && !read_pipeline_config(raw_base, base, "invalid base_config dict: "))
            return nullptr;
        // The metric is resolved before the strategy, so a bad metric name is reported first even
        // when the strategy name is also wrong.
        std::unique_ptr<QualityMetric> metric = metric_by_name(metric_name);
        if (!metric) return raise_value_error(unknown_choice("metric", metric_name, metric_choices()));
        // Grid search takes no parameters. Random search uses budget and seed, and Bayesian search
        // also uses warmup and gamma. Any other name raises ValueError listing kStrategyNames.
        SearchStrategy strategy;
        if (strategy_name == "grid") strategy = GridSearch{};
        else if (strategy_name == "random") strategy = RandomSearch{budget, seed.value, std::nullopt};
        else if (strategy_name == "bayesian") strategy = BayesianSearch{budget, warmup, gamma, seed.value, std::nullopt};
        else return raise_value_error(unknown_choice("strategy", strategy_name, joined(kStrategyNames)));
        SearchSpace space;
        // A str names a predefined space. Any other non-None object is read as a search-space
        // dict. Omitted or None keeps the default SearchSpace.
        if (raw_space && PyUnicode_Check(raw_space)) {
            std::optional<SearchSpace> named = named_search_space(PyUnicode_AsUTF8(raw_space));
            if (!named)
                return raise_value_error(unknown_choice("search_space", PyUnicode_AsUTF8(raw_space),
                                                        search_space_names()));
            space = std::move(*named);
        } else if (raw_space && raw_space != Py_None) {
            json::Value value;
            if (!to_json_value(raw_space, value)) return nullptr;
            auto read = read_search_space(value);
            if (!read) return raise_value_error("invalid search_space dict: " + read.error());
            space = std::move(read).value();
        }
        // The embedding width handed to make_pipeline. It is 0 for an empty corpus and otherwise
        // taken from the first row.
        const std::size_t dim = embeddings.empty() ? 0 : embeddings.front().values.size();

        // Between trials: take the interpreter lock briefly and run pending signal
        // handlers; an exception they raise (KeyboardInterrupt) stops the run and is
        // re-raised once the lock is back for good.
        SignalWatch signals;
        // should_stop is polled by the tuner between trials; a true result ends the run as
        // interrupted.
        TuneControl control;
        control.should_stop = [&signals] { return signals.poll(); };
        auto result = without_gil([&] {
            return korvalen::auto_tune(categories, embeddings, space, *metric, strategy, base, control);
        });
        // Failures are handled in order: an interrupt re-raises the pending signal exception; no
        // successful trial with recorded failures gets per-trial notes; anything else is a plain
        // ValueError.
        if (!result) {
            const TuneFailure& failure = result.error();
            if (failure.interrupted) {
                return signals.raise_pending();
            }
            if (failure.error.kind == PipelineError::Kind::NoSuccessfulTrials && !failure.failures.empty())
                return raise_with_failure_notes(failure.error.message(), failure.failures);
            return raise_value_error(failure.error.message());
        }
        Ref report = Ref::steal(report_dict(result->report));
        if (!report) return nullptr;
        // The best pipeline is moved out of the result into a Python Pipeline of width `dim`.
        Ref pipeline = Ref::steal(make_pipeline(std::move(result->best), dim));
        if (!pipeline) return nullptr;
        // PyTuple_Pack takes its own references; the two Refs release ours.
        return PyTuple_Pack(2, pipeline.get(), report.get());
    });
}

// ml_doc holds only the base text here. add_auto_tune replaces it with auto_tune_doc() before
// registering.
PyMethodDef auto_tune_def = {
    "auto_tune", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(auto_tune_fn)),
    METH_FASTCALL | METH_KEYWORDS,
    "auto_tune(categories, embeddings, *, metric='default_composite', strategy='random', budget=24, seed=0, "
    "warmup=4, gamma=0.25, base_config=None, search_space=None)\n--\n\n"
    "Searches pipeline configurations for the one whose pipeline scores highest under\n"
    "`metric` and returns (best Pipeline, report dict). Progress is logged at INFO on the\n"
    "logger 'korvalen.embed.tuner'; Ctrl-C stops the run between trials."};

// The docstring above plus the accepted names, taken from the tables the errors use.
const char* auto_tune_doc() {
    // The static is built on the first call and kept for the process, so the c_str() pointer
    // stored in ml_doc stays valid.
    static const std::string doc = std::string(auto_tune_def.ml_doc) +
                                   "\n\n"
                                   "metric: one of " + metric_choices() + ".\n"
                                   "strategy: one of " + joined(kStrategyNames) +
                                   "; budget trials for random and bayesian (TPE,\n"
                                   "steered by warmup and gamma), the whole search space for grid.\n"
                                   "The report dict holds metric_name, best_score, best_config, trials_count,\n"
                                   "failures_count and mean_score; with a sampled metric (neighbor_recall,\n"
                                   "layout_recall, trustworthiness) also best_score_error, the score's standard\n"
                                   "error: a trial replaces the best only when it leads by more than the error of\n"
                                   "the difference.\n"
                                   "search_space: a search-space dict, or the name of one (" + search_space_names() +
                                   "; \"umap\" also\n"
                                   "tries the UMAP sphere); a dict with \"extends\": name takes its absent keys from\n"
                                   "that space. Raises ValueError for an unknown metric, strategy or space name,\n"
                                   "an unreadable base_config or search_space, or when no trial succeeds.";
    return doc.c_str();
}

}  // namespace

// The full docstring must be installed before add_function registers the definition, or the module
// would expose the short one.
int add_auto_tune(PyObject* module) {
    auto_tune_def.ml_doc = auto_tune_doc();
    return add_function(module, &auto_tune_def);
}

}  // namespace korvalen::py
