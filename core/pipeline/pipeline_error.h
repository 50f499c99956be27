// PipelineError: the error value of building a pipeline and of its queries (and of
// the tuner that builds pipelines). `message()` is the user-visible display text.
#pragma once

#include <cstddef>
#include <string>

#include "projection/projection_error.h"

namespace korvalen {

struct PipelineError {
    enum class Kind {
        LengthMismatch,       // count_a = categories length, count_b = embeddings length
        NotEnoughEmbeddings,  // count_a = n
        ProjectionFailed,     // projection
        UnknownCategory,      // text = the name
        UnknownId,            // text = the id
        NoSuccessfulTrials,   // count_a = failure count
        InvalidSearchSpace,   // text = message
        InvalidInput,         // text = message
        Interrupted,          // the caller asked the build or query to stop
        TooLarge,             // text = what, count_a = estimated bytes
    };

    Kind kind = Kind::InvalidInput;
    std::size_t count_a = 0;
    std::size_t count_b = 0;
    ProjectionError projection;
    std::string text;

    static PipelineError length_mismatch(std::size_t categories, std::size_t embeddings) {
        return {Kind::LengthMismatch, categories, embeddings, {}, {}};
    }
    static PipelineError not_enough_embeddings(std::size_t n) { return {Kind::NotEnoughEmbeddings, n, 0, {}, {}}; }
    static PipelineError projection_failed(ProjectionError e) {
        return {Kind::ProjectionFailed, 0, 0, std::move(e), {}};
    }
    static PipelineError unknown_category(std::string name) {
        return {Kind::UnknownCategory, 0, 0, {}, std::move(name)};
    }
    static PipelineError unknown_id(std::string id) { return {Kind::UnknownId, 0, 0, {}, std::move(id)}; }
    static PipelineError no_successful_trials(std::size_t failures) {
        return {Kind::NoSuccessfulTrials, failures, 0, {}, {}};
    }
    static PipelineError invalid_search_space(std::string message) {
        return {Kind::InvalidSearchSpace, 0, 0, {}, std::move(message)};
    }
    static PipelineError invalid_input(std::string message) {
        return {Kind::InvalidInput, 0, 0, {}, std::move(message)};
    }

    static PipelineError interrupted() { return {Kind::Interrupted, 0, 0, {}, {}}; }
    static PipelineError too_large(std::string what, std::size_t bytes) {
        return {Kind::TooLarge, bytes, 0, {}, std::move(what)};
    }

    // "categories length (3) must equal embeddings length (4)", "need at least 3
    // embeddings, got 2", "projection fit failed: {projection message}", "unknown
    // category: \"name\"" and "unknown id: \"id\"" (quoted, escaped), "auto_tune
    // produced no successful trials (5 failures)", "invalid search space: {text}",
    // "invalid input: {text}", "interrupted", "{text}: needs about {m} MB, more
    // memory than is available".
    std::string message() const;
    bool operator==(const PipelineError&) const = default;
};

}  // namespace korvalen
