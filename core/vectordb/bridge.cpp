/*
 * Connects a vector store to a KorvalenPipeline. prepare_records pages through the store and
 * checks its records into categories, embeddings and store ids. assemble builds a pipeline from
 * them, either a configured one or a fitted PCA, and install keeps that pipeline together with two
 * maps pairing each item with its store record. The query methods run on the installed pipeline
 * and translate returned item ids back to store ids. sync_projections writes each item's spherical
 * coordinates into the store, and hybrid_search recalls from the store and re-ranks by exact
 * cosine. Each query fails with pipeline_not_built until a build succeeds.
 */
#include "vectordb/bridge.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_map>
#include <utility>

#include "geometry/distance.h"
#include "projection/pca.h"
#include "support/contract.h"
#include "support/log.h"
#include "support/text.h"

namespace korvalen {
namespace {

// Magnitude floor below which prepare_records rejects a record as near-zero.
constexpr double kNearZero = 1e-9;

constexpr std::string_view kDroppedMessage =
    "hybrid_search dropped candidates missing `vector` or with mismatched dimensions; re-rank couldn't score them";
constexpr std::string_view kFewerMessage =
    "hybrid_search returned fewer results than requested; consider raising recall_k or enabling vector storage "
    "on the backend";
constexpr std::string_view kTruncatedMessage =
    "prepare_records stopped at max_records; the store holds more records, which the pipeline leaves out";

// "{:.2e}" in the form 1.00e-12 / 0.00e0: two decimals, the exponent without a
// plus sign or leading zeros.
std::string format_exp2(double v) {
    // Example: 1e-12 prints as "1.00e-12" and is kept as is, 0 prints as "0.00e+00" and becomes
    // "0.00e0", and 1234 becomes "1.23e3". Infinities and NaN go to text::format_float instead.
    if (!std::isfinite(v)) return text::format_float(v);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.2e", v);
    std::string s(buf);
    const std::size_t e = s.find('e');
    if (e == std::string::npos) return s;
    std::string exponent = s.substr(e + 1);
    bool negative = false;
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
        negative = exponent[0] == '-';
        exponent.erase(0, 1);
    }
    const std::size_t nz = exponent.find_first_not_of('0');
    exponent = nz == std::string::npos ? "0" : exponent.substr(nz);
    return s.substr(0, e + 1) + (negative ? "-" : "") + exponent;
}

// Example: id "a7" at index 4 gives "record 'a7' (index 4)".
std::string record_label(const std::string& id, std::size_t index) {
    std::string s = "record '";
    s += id;
    s += "' (index ";
    text::append_int(s, index);
    s += ')';
    return s;
}

// The exact cosine of the re-rank (the geometry's), computed over values scaled by
// powers of two when a vector's sum of squares overflows: there the plain formula
// meets inf / inf (components from about 1e154 on).
std::optional<double> rerank_cosine(std::span<const double> query, std::span<const double> v) {
    // The overflow test runs only when the lengths match, and a finite sum of squares passes
    // DBL_MAX only by becoming +inf. A component of 1e200 therefore sends the pair through
    // scaled_cosine, clamped into [-1, 1]. Otherwise cosine_similarity's optional is passed on,
    // and hybrid_search counts a none as a dimension mismatch.
    if (query.size() == v.size()) {
        double nq = 0.0, nv = 0.0;
        for (std::size_t i = 0; i < v.size(); ++i) {
            nq += query[i] * query[i];
            nv += v[i] * v[i];
        }
        if (nq > DBL_MAX || nv > DBL_MAX) return std::clamp(scaled_cosine(query, v), -1.0, 1.0);
    }
    const auto score = cosine_similarity(query, v);
    if (!score) return std::nullopt;
    return *score;
}

// Gives an integer that orders like the double. Non-negative values keep their bits; negative ones
// have every bit but the sign flipped. So -2.0 keys below -1.0 and -0.0 just below +0.0, a NaN
// with the sign clear ranks above +inf and one with it set below -inf.
std::int64_t order_key(double x) noexcept {
    const auto bits = std::bit_cast<std::int64_t>(x);
    return bits ^ ((bits >> 63) & std::numeric_limits<std::int64_t>::max());
}

}  // namespace

std::string message_of(const BridgeQueryError& error) {
    // Returns the message of whichever error the variant holds.
    return std::visit([](const auto& e) { return e.message(); }, error);
}

Result<VectorStoreBridge, VectorStoreError> VectorStoreBridge::create(std::shared_ptr<VectorStore> store,
                                                                      StoreBridgeConfig config) {
    KORVALEN_ASSERT(store != nullptr, "VectorStoreBridge needs a store");
    // A zero page size would page forever: every empty page hands back its own cursor.
    if (config.batch_size == 0)
        return unexpected(VectorStoreError::invalid_configuration("batch_size must be at least 1"));
    return VectorStoreBridge(std::move(store), std::move(config));
}

Result<PreparedRecords, VectorStoreError> VectorStoreBridge::prepare_records(std::string_view category_key) const {
    std::vector<VectorRecord> records;
    std::optional<std::string> cursor;
    // At least one page is always requested. Each later request passes the cursor the previous
    // page returned.
    do {
        auto page = store_->list(config_.batch_size,
                                 cursor ? std::optional<std::string_view>(*cursor) : std::nullopt);
        if (!page) return unexpected(std::move(page).error());
        // The first page is moved in whole and later pages are appended, so records stays in store
        // order.
        if (records.empty()) records = std::move(page->records);
        else std::move(page->records.begin(), page->records.end(), std::back_inserter(records));
        cursor = std::move(page->next_cursor);
    } while (cursor && records.size() < config_.max_records);
    // Example: max_records 1000 with pages of 300 reads 1200, which counts as truncated and is cut
    // to 1000. Exactly 1000 read with a cursor left also counts as truncated, while exactly 1000
    // with no cursor does not.
    const bool truncated = records.size() > config_.max_records || (cursor && records.size() >= config_.max_records);
    if (records.size() > config_.max_records) records.resize(config_.max_records);
    if (truncated && log::enabled())
        log::emit(log::Level::Warning, kBridgeLogTarget, kTruncatedMessage,
                  {{"max_records", std::uint64_t{config_.max_records}},
                   {"batch_size", std::uint64_t{config_.batch_size}}});

    const std::size_t n = records.size();
    // Checked after truncation, so a max_records below 3 always fails here.
    if (n < 3) {
        std::string detail = "need at least 3 records, got ";
        text::append_int(detail, n);
        return unexpected(VectorStoreError::insufficient_data(std::move(detail)));
    }
    // The first record fixes the dimension. A record without a vector counts as dimension 0, and
    // every record must match the first.
    const std::size_t dim = records.front().vector ? records.front().vector->size() : 0;
    PreparedRecords out;
    out.categories.reserve(n);
    out.embeddings.reserve(n);
    out.store_ids.reserve(n);
    // Views into out.store_ids, which never reallocates (reserved above).
    std::unordered_map<std::string_view, std::size_t> first_index;
    first_index.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        VectorRecord& rec = records[i];
        // The vector is moved out of the page record, since records is discarded after this loop.
        std::vector<double> values = rec.vector ? std::move(*rec.vector) : std::vector<double>{};
        if (values.size() != dim) return unexpected(VectorStoreError::dimension_mismatch(dim, values.size()));
        for (std::size_t j = 0; j < values.size(); ++j) {
            if (std::isfinite(values[j])) continue;
            // A non-finite value would spread NaN through the whole projection.
            std::string detail = record_label(rec.id, i);
            detail += " has a non-finite value ";
            text::append_float(detail, values[j]);
            detail += " at position ";
            text::append_int(detail, j);
            return unexpected(VectorStoreError::invalid_configuration(std::move(detail)));
        }
        Embedding e(std::move(values));
        const double magnitude = e.magnitude();
        // Tested after the finite check, so the magnitude seen here is computed from finite values
        // only.
        if (magnitude < kNearZero) {
            std::string detail = record_label(rec.id, i);
            detail += " is a near-zero vector (magnitude ";
            detail += format_exp2(magnitude);
            detail += ')';
            return unexpected(VectorStoreError::invalid_configuration(std::move(detail)));
        }
        // A repeated id would give two items one store id (a store that lists a record
        // twice, for example while it is being written).
        if (const auto at = first_index.find(std::string_view(rec.id)); at != first_index.end()) {
            std::string detail = record_label(rec.id, i);
            detail += " repeats the id of index ";
            text::append_int(detail, at->second);
            return unexpected(VectorStoreError::invalid_configuration(std::move(detail)));
        }
        // Metadata that is not an object, lacks category_key or holds a non-string there gives
        // "unknown".
        std::string category = "unknown";
        if (rec.metadata.is_object()) {
            const auto found = rec.metadata.find(category_key);
            if (found != rec.metadata.end() && found->is_string()) category = found->get<std::string>();
        }
        out.categories.push_back(std::move(category));
        out.embeddings.push_back(std::move(e));
        out.store_ids.push_back(std::move(rec.id));
        // Every error returns early, so i is both the record's position and the item's position in
        // out.
        first_index.emplace(out.store_ids.back(), i);
    }
    if (log::enabled())
        log::emit(log::Level::Info, kBridgeLogTarget, "read the store's records",
                  {{"records", std::uint64_t{n}}, {"dimension", std::uint64_t{dim}}});
    return out;
}

Result<BuiltPipeline, VectorStoreError> VectorStoreBridge::assemble(PreparedRecords records,
                                                                    const PipelineConfig* config) const {
    // Pipeline and projection errors both become invalid_configuration, keeping only their
    // message.
    auto as_error = [](const auto& e) { return VectorStoreError::invalid_configuration(e.message()); };
    std::optional<KorvalenPipeline> built;
    // With a config, the pipeline builds its own projection. Without one, a PCA is fitted using
    // the bridge's radial setting and then given its volumetric flag.
    if (config != nullptr) {
        auto p = KorvalenPipeline::new_with_config(std::move(records.categories), records.embeddings, *config);
        if (!p) return unexpected(as_error(p.error()));
        built.emplace(std::move(*p));
    } else {
        auto pca = PcaProjection::fit(records.embeddings, config_.radial);
        if (!pca) return unexpected(as_error(pca.error()));
        pca->set_volumetric(config_.volumetric);
        auto p = KorvalenPipeline::with_projection(std::move(records.categories), std::move(*pca), records.embeddings);
        if (!p) return unexpected(as_error(p.error()));
        built.emplace(std::move(*p));
    }
    if (log::enabled())
        log::emit(log::Level::Info, kBridgeLogTarget, "built the pipeline from the store",
                  {{"items", std::uint64_t{built->size()}}});
    // Store ids pass through untouched, still in item order.
    return BuiltPipeline{std::move(*built), std::move(records.store_ids)};
}

void VectorStoreBridge::install(BuiltPipeline built) {
    const auto& ids = built.pipeline.ids();
    KORVALEN_ASSERT(ids.size() == built.store_ids.size(), "one store id per pipeline item");
    // Read before the pipeline is moved into pipeline_.
    const std::size_t dim = built.pipeline.projection().dimensionality();
    // Set before install_id_maps, which asserts against pipeline_ and reads its ids.
    pipeline_.emplace(std::move(built.pipeline));
    dimension_ = dim;
    install_id_maps(std::move(built.store_ids));
}

void VectorStoreBridge::install_id_maps(std::vector<std::string> store_ids) {
    KORVALEN_ASSERT(pipeline_ && pipeline_->ids().size() == store_ids.size(), "one store id per pipeline item");
    // Both maps are built in full before any member changes, and both map to the same index i,
    // which also indexes store_ids_ and pipeline_->ids().
    IdMap by_store, by_pipeline;
    by_store.reserve(store_ids.size());
    by_pipeline.reserve(store_ids.size());
    const auto& ids = pipeline_->ids();
    for (std::size_t i = 0; i < store_ids.size(); ++i) {
        by_store.emplace(store_ids[i], i);  // a repeated store id keeps its first item
        by_pipeline.emplace(ids[i], i);
    }
    store_ids_ = std::move(store_ids);
    by_store_id_ = std::move(by_store);
    by_pipeline_id_ = std::move(by_pipeline);
}

Status<VectorStoreError> VectorStoreBridge::build_pipeline(std::string_view category_key) {
    auto records = prepare_records(category_key);
    // Each error returns before install, so a failed rebuild leaves any previously installed
    // pipeline and maps in place.
    if (!records) return unexpected(std::move(records).error());
    auto built = assemble(std::move(*records), nullptr);
    if (!built) return unexpected(std::move(built).error());
    install(std::move(*built));
    return {};
}

Status<VectorStoreError> VectorStoreBridge::build_pipeline_with_config(std::string_view category_key,
                                                                       const PipelineConfig& config) {
    auto records = prepare_records(category_key);
    if (!records) return unexpected(std::move(records).error());
    auto built = assemble(std::move(*records), &config);
    if (!built) return unexpected(std::move(built).error());
    install(std::move(*built));
    return {};
}

std::optional<std::string_view> VectorStoreBridge::store_id_for(std::string_view pipeline_id) const {
    // The returned views point into the installed state, and the next successful build replaces
    // it.
    const auto found = by_pipeline_id_.find(pipeline_id);
    if (found == by_pipeline_id_.end()) return std::nullopt;
    return std::string_view(store_ids_[found->second]);
}

std::optional<std::string_view> VectorStoreBridge::pipeline_id_for(std::string_view store_id) const {
    const auto found = by_store_id_.find(store_id);
    if (found == by_store_id_.end()) return std::nullopt;
    return std::string_view(pipeline_->ids()[found->second]);
}

const std::string& VectorStoreBridge::to_store_id(const std::string& pipeline_id) const {
    const auto found = by_pipeline_id_.find(std::string_view(pipeline_id));
    // Unlike store_id_for, a missing id here fails the assertion instead of giving none.
    KORVALEN_ASSERT(found != by_pipeline_id_.end(), "every pipeline item has a store id");
    return store_ids_[found->second];
}

void VectorStoreBridge::translate(std::vector<pipeline::NearestResult>& hits) const {
    for (auto& h : hits) h.id = to_store_id(h.id);
}

template <typename T, typename Query>
Result<T, BridgeQueryError> VectorStoreBridge::answer(Query&& query) const {
    // The one check every query routed through answer shares. The query's own error is wrapped as
    // the BridgeQueryError it converts to.
    if (!pipeline_) return unexpected(BridgeQueryError(VectorStoreError::pipeline_not_built()));
    auto out = query(*pipeline_);
    if (!out) return unexpected(BridgeQueryError(std::move(out).error()));
    return std::move(*out);
}

Result<std::vector<pipeline::NearestResult>, BridgeQueryError> VectorStoreBridge::nearest(
    std::span<const double> query, std::size_t k, const StopCheck& stop) const {
    auto hits =
        answer<std::vector<pipeline::NearestResult>>([&](const KorvalenPipeline& p) { return p.nearest(query, k, stop); });
    // Ids are translated only when the query succeeded.
    if (hits) translate(*hits);
    return hits;
}

Result<std::vector<pipeline::NearestResult>, BridgeQueryError> VectorStoreBridge::similar_above(
    std::span<const double> query, double min_cosine) const {
    auto hits = answer<std::vector<pipeline::NearestResult>>(
        [&](const KorvalenPipeline& p) { return p.similar_above(query, min_cosine); });
    if (hits) translate(*hits);
    return hits;
}

Result<std::optional<PathResult>, BridgeQueryError> VectorStoreBridge::concept_path(const std::string& source_id,
                                                                                    const std::string& target_id,
                                                                                    std::size_t graph_k,
                                                                                    const StopCheck& stop) const {
    // Needed here as well as in answer, because the id lookups below read pipeline_ first.
    if (!pipeline_) return unexpected(BridgeQueryError(VectorStoreError::pipeline_not_built()));
    // An unmapped store id is unknown as such; passed through it could name an
    // unrelated pipeline item ("s-0003" is item 3).
    const auto source = pipeline_id_for(source_id);
    if (!source) return unexpected(BridgeQueryError(PipelineError::unknown_id(source_id)));
    const auto target = pipeline_id_for(target_id);
    if (!target) return unexpected(BridgeQueryError(PipelineError::unknown_id(target_id)));
    auto path = answer<std::optional<PathResult>>(
        [&](const KorvalenPipeline& p) { return p.concept_path(std::string(*source), std::string(*target), graph_k, stop); });
    // Each step of a found path gets its store id back; a missing path stays none.
    if (path && *path)
        for (auto& step : (*path)->steps) step.id = to_store_id(step.id);
    return path;
}

Result<std::vector<GlobSummary>, BridgeQueryError> VectorStoreBridge::detect_globs(std::optional<std::size_t> k,
                                                                                   std::size_t max_k,
                                                                                   const StopCheck& stop) const {
    // This query and the category and manifold ones below return the pipeline's results without id
    // translation.
    return answer<std::vector<GlobSummary>>([&](const KorvalenPipeline& p) { return p.detect_globs(k, max_k, stop); });
}

Result<SlicingManifold, BridgeQueryError> VectorStoreBridge::local_manifold(std::span<const double> query,
                                                                            std::size_t neighborhood_k) const {
    return answer<SlicingManifold>([&](const KorvalenPipeline& p) { return p.local_manifold(query, neighborhood_k); });
}

Result<std::optional<CategoryPath>, BridgeQueryError> VectorStoreBridge::category_concept_path(
    std::string_view source_category, std::string_view target_category) const {
    return answer<std::optional<CategoryPath>>(
        [&](const KorvalenPipeline& p) { return p.category_concept_path(source_category, target_category); });
}

Result<std::vector<CategorySummary>, BridgeQueryError> VectorStoreBridge::category_neighbors(std::string_view category,
                                                                                             std::size_t k) const {
    return answer<std::vector<CategorySummary>>(
        [&](const KorvalenPipeline& p) { return p.category_neighbors(category, k); });
}

Result<std::vector<DrillDownHit>, BridgeQueryError> VectorStoreBridge::drill_down(std::string_view category,
                                                                                  std::span<const double> query,
                                                                                  std::size_t k) const {
    return answer<std::vector<DrillDownHit>>([&](const KorvalenPipeline& p) { return p.drill_down(category, query, k); });
}

Result<CategoryStats, BridgeQueryError> VectorStoreBridge::category_stats() const {
    return answer<CategoryStats>([](const KorvalenPipeline& p) { return p.category_stats(); });
}

Result<std::vector<pipeline::NearestResult>, BridgeQueryError> VectorStoreBridge::hierarchical_nearest(
    std::span<const double> query, std::size_t k, const StopCheck& stop) const {
    // The same flow as nearest, written without answer.
    if (!pipeline_) return unexpected(BridgeQueryError(VectorStoreError::pipeline_not_built()));
    auto hits = pipeline_->hierarchical_nearest(query, k, stop);
    if (!hits) return unexpected(BridgeQueryError(hits.error()));
    translate(*hits);
    return std::move(*hits);
}

Status<VectorStoreError> VectorStoreBridge::sync_projections() const {
    if (!pipeline_) return unexpected(VectorStoreError::pipeline_not_built());
    const auto& ids = pipeline_->ids();
    PayloadColumns batch;
    batch.names = {"_korvalen_r", "_korvalen_theta", "_korvalen_phi"};
    batch.columns.resize(3);
    // Example: 250 items with batch_size 100 send three batches, of 100, 100 and 50.
    for (std::size_t begin = 0; begin < ids.size(); begin += config_.batch_size) {
        const std::size_t end = std::min(ids.size(), begin + config_.batch_size);
        // One batch object is reused, with ids and columns cleared for each page.
        batch.ids.clear();
        for (auto& column : batch.columns) column.clear();
        for (std::size_t i = begin; i < end; ++i) {
            const EmbeddingItem* item = pipeline_->find_item(ids[i]);
            // An item the pipeline cannot find is written as (0, 0, 0).
            const SphericalPoint p = item != nullptr ? item->position : SphericalPoint{0.0, 0.0, 0.0};
            // store_ids_[i] belongs to ids[i], as install_id_maps built them.
            batch.ids.push_back(store_ids_[i]);
            batch.columns[0].push_back(p.r);
            batch.columns[1].push_back(p.theta);
            batch.columns[2].push_back(p.phi);
        }
        auto sent = store_->set_payload_columns(batch);
        // The first failed batch ends the call; batches sent before it stay written.
        if (!sent) return sent;
    }
    if (log::enabled())
        log::emit(log::Level::Info, kBridgeLogTarget, "wrote the projected coordinates into the store",
                  {{"records", std::uint64_t{ids.size()}}});
    return {};
}

Result<std::vector<SearchResult>, VectorStoreError> VectorStoreBridge::hybrid_search(
    std::span<const double> query_embedding, std::size_t final_k, std::size_t recall_k) const {
    if (!pipeline_) return unexpected(VectorStoreError::pipeline_not_built());
    // The store's recall decides which candidates exist at all; only their order is re-scored
    // here.
    auto recalled = store_->search(query_embedding, recall_k);
    if (!recalled) return unexpected(std::move(recalled).error());
    const std::size_t recalled_count = recalled->size();

    std::vector<SearchResult> kept;
    kept.reserve(recalled_count);
    std::uint64_t no_vector = 0, dim_mismatch = 0;
    for (SearchResult& c : *recalled) {
        if (!c.vector) {
            ++no_vector;
            continue;
        }
        // A none here counts as a dimension mismatch, whatever made cosine_similarity give it.
        const auto score = rerank_cosine(query_embedding, *c.vector);
        if (!score) {
            ++dim_mismatch;
            continue;
        }
        // The store's own score is overwritten, so it plays no part in the final order.
        c.score = *score;
        kept.push_back(std::move(c));
    }
    // Highest first; ties keep the store's recall order.
    std::stable_sort(kept.begin(), kept.end(), [](const SearchResult& a, const SearchResult& b) {
        return order_key(a.score) > order_key(b.score);
    });

    // Example: recall_k 50 with five candidates lacking vectors leaves 45. With final_k 10 they
    // are cut to 10 and the drop is logged at debug level. With final_k 60 all 45 come back, and
    // the warning is logged even when nothing was dropped.
    if (kept.size() >= final_k) {
        kept.resize(final_k);
        if ((no_vector > 0 || dim_mismatch > 0) && log::enabled())
            log::emit(log::Level::Debug, kBridgeLogTarget, kDroppedMessage,
                      {{"dropped_no_vector", no_vector}, {"dropped_dim_mismatch", dim_mismatch}});
    } else if (log::enabled()) {
        log::emit(log::Level::Warning, kBridgeLogTarget, kFewerMessage,
                  {{"recalled", std::uint64_t{recalled_count}},
                   {"dropped_no_vector", no_vector},
                   {"dropped_dim_mismatch", dim_mismatch},
                   {"final_k", std::uint64_t{final_k}},
                   {"recall_k", std::uint64_t{recall_k}}});
    }
    return kept;
}

}  // namespace korvalen
