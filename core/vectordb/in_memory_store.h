// InMemoryStore: the brute-force cosine vector store, for testing and small
// datasets. Records live in insertion order in one contiguous row-major block
// (n × dimension doubles), each with its Euclidean norm computed at upsert; an id
// that is upserted again is replaced in place, so it keeps its listing position.
// Records are never removed.
//
// One reader-writer lock guards the store: search, list and count share it;
// upsert and set_payload take it exclusively. Operations run on the calling thread
// (search spreads its scan over the data-parallel pool from 256 records upwards).
#pragma once

#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vectordb/vector_store.h"

namespace korvalen {

class InMemoryStore final : public VectorStore {
public:
    InMemoryStore(std::string collection, std::size_t dimension);

    // All or nothing: every record is checked first — its vector present and of
    // length dimension() (DimensionMismatch, got 0 for a missing vector) and
    // finite (InvalidConfiguration "record \"{id}\" has a non-finite value {v} at
    // index {i}") — and only then are the records stored, in order.
    Status<VectorStoreError> upsert(std::vector<VectorRecord> records) override;

    // Score = dot(query, v) / (‖query‖·‖v‖), 0 when either norm is below machine
    // epsilon. Vectors with components from about 1e154 on (whose squares or
    // products overflow) are scored over their values scaled by powers of two, so
    // a scaled copy of a row scores as the row itself. Best first: by score descending in IEEE total order, equal scores
    // in insertion order. The top k of each block of rows is selected during the
    // scan and the blocks are merged in a fixed order, so the result does not
    // depend on the number of threads. DimensionMismatch for a query of another
    // length.
    Result<std::vector<SearchResult>, VectorStoreError> search(std::span<const double> query,
                                                               std::size_t k) const override;

    // The cursor is the decimal offset into the insertion order (digits only: no
    // sign, no blanks, within 64 bits), else InvalidConfiguration
    // "invalid pagination cursor: \"{cursor}\"". The next cursor is offset + page
    // length while that is below the record count.
    Result<ListPage, VectorStoreError> list(std::size_t page_size,
                                            std::optional<std::string_view> cursor) const override;

    Result<std::size_t, VectorStoreError> count() const override;
    Status<VectorStoreError> set_payload(std::vector<PayloadUpdate> updates) override;
    std::size_t dimension() const override { return dim_; }

    const std::string& collection() const noexcept { return collection_; }

private:
    struct IdHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };

    // The stored row of record `slot`.
    std::span<const double> row(std::size_t slot) const noexcept {
        return {values_.data() + slot * dim_, dim_};
    }

    std::string collection_;
    std::size_t dim_ = 0;

    mutable std::shared_mutex mu_;
    std::vector<std::string> ids_;  // insertion order
    std::unordered_map<std::string, std::size_t, IdHash, std::equal_to<>> slots_;
    std::vector<double> values_;  // row-major, ids_.size() × dim_
    std::vector<double> norms_;
    std::vector<unsigned char> wide_;  // 1 where the plain sum of squares overflowed
    std::vector<Metadata> metadata_;
};

// The offset a pagination cursor names: digits only, no sign or blanks, within the
// 64-bit range.
std::optional<std::size_t> parse_cursor(std::string_view cursor) noexcept;

}  // namespace korvalen
