// The vector-store interface: a collection of id-keyed vectors with free-form JSON
// metadata, as RAG systems keep their embeddings. The bridge to the pipeline
// (vectordb/bridge.h) is written against this interface only, so another backend
// is a new class implementing it, not a change to the bridge.
//
// Every operation is synchronous: it runs to completion on the calling thread and
// returns its result or a VectorStoreError. Implementations must be safe to call
// from several threads at once (the in-memory store uses one reader-writer lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_value.h"
#include "support/result.h"

namespace korvalen {

// A record's metadata: a JSON object (keys in insertion order).
using Metadata = json::Value;

struct VectorRecord {
    std::string id;
    // Absent for records read back from a backend that does not store vectors.
    std::optional<std::vector<double>> vector;
    Metadata metadata = Metadata::object();
};

struct SearchResult {
    std::string id;
    double score = 0.0;  // cosine similarity to the query
    std::optional<std::vector<double>> vector;
    Metadata metadata = Metadata::object();
};

// Fields to merge into the metadata of the record `id` (equal keys overwritten).
struct PayloadUpdate {
    std::string id;
    Metadata fields = Metadata::object();
};

// Numeric fields for a batch of records as columns: record ids[i] gets
// columns[f][i] under names[f] (each column as long as ids).
struct PayloadColumns {
    std::vector<std::string_view> ids;  // views valid for the length of the call
    std::vector<std::string> names;
    std::vector<std::vector<double>> columns;
};

// One page of a listing and the cursor of the next page (absent after the last).
struct ListPage {
    std::vector<VectorRecord> records;
    std::optional<std::string> next_cursor;
};

// The error value of every store operation and of the bridge. `message()` is the
// user-visible text (Python raises RuntimeError with it).
struct VectorStoreError {
    enum class Kind {
        ConnectionFailed,      // "connection failed: {detail}"
        Backend,               // "backend error: {detail}"
        DimensionMismatch,     // "dimension mismatch: expected {expected}, got {got}"
        RecordNotFound,        // "record not found: {detail}"
        CollectionNotFound,    // "collection not found: {detail}"
        Serialization,         // "serialization error: {detail}"
        InvalidConfiguration,  // "invalid configuration: {detail}"
        InsufficientData,      // "insufficient data: {detail}"
        PipelineNotBuilt,      // "pipeline not built — call build_pipeline() first"
        RateLimited,           // "rate limited by backend" [+ " (retry after {ms}ms)"]
        ResponseTooLarge,      // "response size {size} exceeds cap of {cap} bytes"
    };

    Kind kind = Kind::Backend;
    std::string detail;
    // DimensionMismatch: expected, got. ResponseTooLarge: size, cap.
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::optional<std::uint64_t> retry_after_ms;  // RateLimited only

    static VectorStoreError connection_failed(std::string detail) { return with(Kind::ConnectionFailed, std::move(detail)); }
    static VectorStoreError backend(std::string detail) { return with(Kind::Backend, std::move(detail)); }
    static VectorStoreError dimension_mismatch(std::uint64_t expected, std::uint64_t got) {
        return {Kind::DimensionMismatch, {}, expected, got, {}};
    }
    static VectorStoreError record_not_found(std::string id) { return with(Kind::RecordNotFound, std::move(id)); }
    static VectorStoreError collection_not_found(std::string name) {
        return with(Kind::CollectionNotFound, std::move(name));
    }
    static VectorStoreError serialization(std::string detail) { return with(Kind::Serialization, std::move(detail)); }
    static VectorStoreError invalid_configuration(std::string detail) {
        return with(Kind::InvalidConfiguration, std::move(detail));
    }
    static VectorStoreError insufficient_data(std::string detail) {
        return with(Kind::InsufficientData, std::move(detail));
    }
    static VectorStoreError pipeline_not_built() { return with(Kind::PipelineNotBuilt, {}); }
    static VectorStoreError rate_limited(std::optional<std::uint64_t> retry_after_ms) {
        return {Kind::RateLimited, {}, 0, 0, retry_after_ms};
    }
    static VectorStoreError response_too_large(std::uint64_t size, std::uint64_t cap) {
        return {Kind::ResponseTooLarge, {}, size, cap, {}};
    }

    std::string message() const;
    bool operator==(const VectorStoreError&) const = default;

private:
    static VectorStoreError with(Kind kind, std::string detail) { return {kind, std::move(detail), 0, 0, {}}; }
};

// The cosine similarity of a and b (same length), each taken times the power of two
// that brings its largest magnitude into [0.5, 1): the directions are exact and no
// square, product or sum overflows or underflows for finite input, whatever the
// vectors' scale. 0 when either vector is zero. For scores the plain formula
// dot / (‖a‖·‖b‖) cannot give (components from about 1e154 on).
double scaled_cosine(std::span<const double> a, std::span<const double> b) noexcept;

class VectorStore {
public:
    virtual ~VectorStore() = default;

    // Inserts or replaces records by id.
    virtual Status<VectorStoreError> upsert(std::vector<VectorRecord> records) = 0;
    // The k records most cosine-similar to `query` (length dimension()), best first,
    // each with its vector and metadata.
    virtual Result<std::vector<SearchResult>, VectorStoreError> search(std::span<const double> query,
                                                                       std::size_t k) const = 0;
    // At most `page_size` records from `cursor` on (absent: from the start), in the
    // store's listing order, and the cursor of the next page.
    virtual Result<ListPage, VectorStoreError> list(std::size_t page_size,
                                                    std::optional<std::string_view> cursor) const = 0;
    virtual Result<std::size_t, VectorStoreError> count() const = 0;
    // Merges each update's fields into the metadata of its record; updates for ids
    // the store does not hold are ignored.
    virtual Status<VectorStoreError> set_payload(std::vector<PayloadUpdate> updates) = 0;
    // The same for numeric fields given as columns; by default one PayloadUpdate per
    // record (fields in column order) through set_payload. A store that takes
    // columns as they are (a Python store: one float array per field) overrides it.
    virtual Status<VectorStoreError> set_payload_columns(const PayloadColumns& batch);
    // The length every stored vector has.
    virtual std::size_t dimension() const = 0;
};

}  // namespace korvalen
