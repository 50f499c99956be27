#include "vectordb/in_memory_store.h"

#include <algorithm>
#include <cfloat>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "geometry/total_order.h"
#include "support/norm.h"
#include "support/parallel.h"
#include "support/target_clones.h"
#include "support/text.h"
#include "support/top_k.h"

namespace korvalen {
namespace {

constexpr double kEpsilon = 2.220446049250313e-16;
// The scan is spread over the worker pool from this many records on.
constexpr std::size_t kParallelRecords = 256;
// Rows per block at least, and at most this many blocks: each block keeps its own
// top k, so the merge stays small whatever the store's size.
constexpr std::size_t kMinBlockRows = 128;
constexpr std::size_t kMaxBlocks = 64;

typedef double v4d __attribute__((vector_size(32)));

// Dot products of `query` with R consecutive rows (row r at rows + r·dim). Each row
// keeps eight partial sums (lanes [0, 4) and [4, 8) of every 8-wide step), reduced
// as ((s0 + s1) + (s2 + s3)) + tail with s = low + high lanes, so a row gets the
// same bits whether it is scored alone or in a group. Scoring four rows per pass
// loads each query element once for all four.
template <std::size_t R>
[[gnu::always_inline]] inline void dot_rows(const double* query, const double* rows, std::size_t dim,
                                            double* out) noexcept {
    v4d lo[R], hi[R];
    for (std::size_t r = 0; r < R; ++r) lo[r] = hi[r] = v4d{0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 8 <= dim; i += 8) {
        v4d q0, q1;
        std::memcpy(&q0, query + i, sizeof q0);
        std::memcpy(&q1, query + i + 4, sizeof q1);
        for (std::size_t r = 0; r < R; ++r) {
            const double* p = rows + r * dim + i;
            v4d a, b;
            std::memcpy(&a, p, sizeof a);
            std::memcpy(&b, p + 4, sizeof b);
            lo[r] += a * q0;
            hi[r] += b * q1;
        }
    }
    for (std::size_t r = 0; r < R; ++r) {
        const v4d s = lo[r] + hi[r];
        double tail = 0.0;
        for (std::size_t j = i; j < dim; ++j) tail += rows[r * dim + j] * query[j];
        out[r] = ((s[0] + s[1]) + (s[2] + s[3])) + tail;
    }
}

// The kernels are compiled for the x86-64 baseline and for x86-64-v3 (AVX2 with
// fused multiply-add) and picked at load time. Both sum in the same order; the v3
// clone may fuse a multiply and an add, so a machine without AVX2 can differ from
// one with it in the last bits. On one machine scores are bit-identical from run
// to run and for any number of threads.
KORVALEN_VECTOR_CLONES
double dot_kernel(const double* a, const double* b, std::size_t n) noexcept {
    double out;
    dot_rows<1>(a, b, n, &out);
    return out;
}

KORVALEN_VECTOR_CLONES
void dot4_kernel(const double* query, const double* rows, std::size_t dim, double* out) noexcept {
    dot_rows<4>(query, rows, dim, out);
}

// ‖v‖ and whether its plain sum of squares overflowed. Ordinary vectors keep the
// norm of the vector kernel's sum; a vector with components from about 1e154 on
// gets its norm from the values rescaled (support/norm.h) and is scored through
// scaled_cosine (vector_store.h), since dot products with it can overflow too.
struct RowNorm {
    double norm;
    bool wide;
};

RowNorm norm_of(std::span<const double> v) noexcept {
    const double plain = dot_kernel(v.data(), v.data(), v.size());
    return {norm_from_plain(plain, v.data(), v.size()), plain > DBL_MAX};
}

// key: the IEEE total order of the score (total_order_key), so every score, NaN
// included, has one place.
struct Candidate {
    std::int64_t key;
    double score;
    std::size_t slot;
};

// Best first: higher score, then earlier insertion.
bool better(const Candidate& a, const Candidate& b) noexcept {
    return a.key > b.key || (a.key == b.key && a.slot < b.slot);
}

// Grows `v`'s capacity geometrically to hold `needed` elements, so that repeated
// small upserts stay amortised linear and a failed allocation leaves `v` intact.
template <typename T>
void reserve_for(std::vector<T>& v, std::size_t needed) {
    if (needed <= v.capacity()) return;
    v.reserve(std::max(needed, v.capacity() + v.capacity() / 2));
}

}  // namespace

std::optional<std::size_t> parse_cursor(std::string_view cursor) noexcept {
    if (cursor.empty()) return std::nullopt;
    for (char c : cursor)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(cursor.data(), cursor.data() + cursor.size(), value);
    if (ec != std::errc() || ptr != cursor.data() + cursor.size()) return std::nullopt;
    if (value > std::numeric_limits<std::size_t>::max()) return std::nullopt;
    return static_cast<std::size_t>(value);
}

InMemoryStore::InMemoryStore(std::string collection, std::size_t dimension)
    : collection_(std::move(collection)), dim_(dimension) {}

Status<VectorStoreError> InMemoryStore::upsert(std::vector<VectorRecord> records) {
    // Checked and measured before the lock is taken: nothing is stored unless every
    // record is valid.
    std::vector<RowNorm> norms(records.size());
    for (std::size_t r = 0; r < records.size(); ++r) {
        const VectorRecord& rec = records[r];
        const std::size_t len = rec.vector ? rec.vector->size() : 0;
        if (!rec.vector || len != dim_) return unexpected(VectorStoreError::dimension_mismatch(dim_, len));
        const std::vector<double>& v = *rec.vector;
        for (std::size_t i = 0; i < len; ++i) {
            if (std::isfinite(v[i])) continue;
            std::string detail = "record ";
            text::append_quoted(detail, rec.id);
            detail += " has a non-finite value ";
            text::append_float(detail, v[i]);
            detail += " at index ";
            text::append_int(detail, i);
            return unexpected(VectorStoreError::invalid_configuration(std::move(detail)));
        }
        norms[r] = norm_of(v);
    }

    std::unique_lock lock(mu_);
    const std::size_t most = ids_.size() + records.size();
    reserve_for(values_, most * dim_);
    reserve_for(norms_, most);
    reserve_for(wide_, most);
    reserve_for(metadata_, most);
    reserve_for(ids_, most);
    for (std::size_t r = 0; r < records.size(); ++r) {
        VectorRecord& rec = records[r];
        auto found = slots_.find(std::string_view(rec.id));
        std::size_t slot;
        if (found != slots_.end()) {
            slot = found->second;
            metadata_[slot] = std::move(rec.metadata);
        } else {
            slot = ids_.size();
            slots_.emplace(rec.id, slot);
            ids_.push_back(std::move(rec.id));
            values_.resize(values_.size() + dim_);
            norms_.push_back(0.0);
            wide_.push_back(0);
            metadata_.push_back(std::move(rec.metadata));
        }
        std::copy(rec.vector->begin(), rec.vector->end(), values_.begin() + static_cast<std::ptrdiff_t>(slot * dim_));
        norms_[slot] = norms[r].norm;
        wide_[slot] = norms[r].wide;
    }
    return {};
}

Result<std::vector<SearchResult>, VectorStoreError> InMemoryStore::search(std::span<const double> query,
                                                                          std::size_t k) const {
    if (query.size() != dim_) return unexpected(VectorStoreError::dimension_mismatch(dim_, query.size()));
    std::shared_lock lock(mu_);
    const std::size_t n = ids_.size();
    k = std::min(k, n);
    std::vector<SearchResult> out;
    if (k == 0) return out;

    const RowNorm query_norm = norm_of(query);
    const double q = query_norm.norm;
    const bool zero_query = q < kEpsilon;
    const std::size_t blocks =
        n < kParallelRecords ? 1 : std::min(kMaxBlocks, (n + kMinBlockRows - 1) / kMinBlockRows);
    std::vector<std::vector<Candidate>> tops(blocks);
    parallel::for_each_index(blocks, n < kParallelRecords ? blocks + 1 : 0, [&](std::size_t b) {
        const std::size_t begin = b * n / blocks, end = (b + 1) * n / blocks;
        std::vector<Candidate>& heap = tops[b];  // worst candidate at the front
        heap.reserve(std::min(k, end - begin));
        auto consider = [&](std::size_t i, double dot) {
            const double r = norms_[i];
            double score = 0.0;
            if (!zero_query && !(r < kEpsilon)) {
                const double product = q * r;
                // Beyond the plain formula's range (a wide query scores every row so).
                score = query_norm.wide || wide_[i] || std::isinf(product) || std::isinf(dot)
                            ? scaled_cosine(query, row(i))
                            : dot / product;
            }
            const Candidate c{total_order_key(score), score, i};
            offer_top_k(heap, k, c, better);  // a later row never wins a tie
        };
        std::size_t i = begin;
        if (!zero_query) {
            double dots[4];
            for (; i + 4 <= end; i += 4) {
                dot4_kernel(query.data(), values_.data() + i * dim_, dim_, dots);
                for (std::size_t j = 0; j < 4; ++j) consider(i + j, dots[j]);
            }
        }
        for (; i < end; ++i)
            consider(i, zero_query ? 0.0 : dot_kernel(query.data(), values_.data() + i * dim_, dim_));
    });

    std::vector<Candidate> merged;
    for (const auto& t : tops) merged.insert(merged.end(), t.begin(), t.end());
    std::sort(merged.begin(), merged.end(), better);
    merged.resize(k);

    out.reserve(k);
    for (const Candidate& c : merged) {
        const auto v = row(c.slot);
        out.push_back(SearchResult{ids_[c.slot], c.score, std::vector<double>(v.begin(), v.end()), metadata_[c.slot]});
    }
    return out;
}

Result<ListPage, VectorStoreError> InMemoryStore::list(std::size_t page_size,
                                                       std::optional<std::string_view> cursor) const {
    std::size_t offset = 0;
    if (cursor) {
        const auto parsed = parse_cursor(*cursor);
        if (!parsed) {
            std::string detail = "invalid pagination cursor: ";
            text::append_quoted(detail, *cursor);
            return unexpected(VectorStoreError::invalid_configuration(std::move(detail)));
        }
        offset = *parsed;
    }
    std::shared_lock lock(mu_);
    const std::size_t n = ids_.size();
    ListPage page;
    if (offset >= n) return page;
    const std::size_t end = offset + std::min(page_size, n - offset);
    page.records.reserve(end - offset);
    for (std::size_t i = offset; i < end; ++i) {
        const auto v = row(i);
        page.records.push_back(VectorRecord{ids_[i], std::vector<double>(v.begin(), v.end()), metadata_[i]});
    }
    if (end < n) page.next_cursor = std::to_string(end);
    return page;
}

Result<std::size_t, VectorStoreError> InMemoryStore::count() const {
    std::shared_lock lock(mu_);
    return ids_.size();
}

Status<VectorStoreError> InMemoryStore::set_payload(std::vector<PayloadUpdate> updates) {
    std::unique_lock lock(mu_);
    for (PayloadUpdate& u : updates) {
        const auto found = slots_.find(std::string_view(u.id));
        if (found == slots_.end()) continue;
        Metadata& meta = metadata_[found->second];
        if (!meta.is_object()) meta = Metadata::object();
        if (!u.fields.is_object()) continue;
        for (auto it = u.fields.begin(); it != u.fields.end(); ++it) meta[it.key()] = std::move(it.value());
    }
    return {};
}

}  // namespace korvalen
