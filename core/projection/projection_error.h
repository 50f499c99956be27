// ProjectionError: the error value of every projection fit. `message()` is the
// user-visible display text.
#pragma once

#include <cstddef>
#include <string>

namespace korvalen {

// A flat value type: each factory fills only the fields its kind reads and leaves the rest zero,
// so the defaulted == also compares those unused zeros.
struct ProjectionError {
    enum class Kind {
        EmptyInput,               // —
        DimensionTooLow,          // dimension, minimum
        InconsistentDimension,    // index, expected, found
        TooFewEmbeddings,         // minimum, found
        InvalidBandwidth,         // sigma
        AuxiliaryLengthMismatch,  // expected, found
    };

    Kind kind = Kind::EmptyInput;
    std::size_t dimension = 0;
    std::size_t minimum = 0;
    std::size_t index = 0;
    std::size_t expected = 0;
    std::size_t found = 0;
    double sigma = 0.0;

    // The default member values already give kind EmptyInput with every field zero.
    static ProjectionError empty_input() { return {}; }
    static ProjectionError dimension_too_low(std::size_t dimension, std::size_t minimum) {
        return {Kind::DimensionTooLow, dimension, minimum};
    }
    static ProjectionError inconsistent_dimension(std::size_t index, std::size_t expected, std::size_t found) {
        // Aggregate initialisation is positional: the two zeros fill dimension and minimum so that
        // index, expected and found land in their own fields, and reordering the members would
        // shift every factory.
        return {Kind::InconsistentDimension, 0, 0, index, expected, found};
    }
    static ProjectionError too_few_embeddings(std::size_t minimum, std::size_t found) {
        return {Kind::TooFewEmbeddings, 0, minimum, 0, 0, found};
    }
    // sigma is the last member, so five leading zeros are needed to reach it.
    static ProjectionError invalid_bandwidth(double sigma) {
        return {Kind::InvalidBandwidth, 0, 0, 0, 0, 0, sigma};
    }
    static ProjectionError auxiliary_length_mismatch(std::size_t expected, std::size_t found) {
        return {Kind::AuxiliaryLengthMismatch, 0, 0, 0, expected, found};
    }

    std::string message() const;
    bool operator==(const ProjectionError&) const = default;
};

}  // namespace korvalen
