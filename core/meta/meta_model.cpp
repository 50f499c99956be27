/*
 * Fits two meta-models that choose a PipelineConfig for a corpus from past training records, and
 * gives those records a JSON form and a line store. fit keeps only the records of the most common
 * metric_name and computes the mean and sample standard deviation of each feature over them. A
 * query is then compared with each kept record by Euclidean distance between z-scored feature
 * vectors. The nearest-neighbour model returns the closest record's best_config. The
 * distance-weighted model ranks records by score over distance plus epsilon_. Either model's fit
 * must run before predict.
 */
#include "meta/meta_model.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "geometry/total_order.h"

namespace korvalen {
namespace {

constexpr double kEpsilon = 2.220446049250313e-16;

using json::Field;
using json::Reader;
using json::Value;

// features and best_config are nested records, so they use custom lambdas that delegate to their
// own field readers and writers. Every key except score_lift carries the required flag.
constexpr Field<MetaTrainingRecord> kRecordFields[] = {
    json::member<&MetaTrainingRecord::corpus_id>("corpus_id", true),
    {"features",
     [](Reader& r, const Value& v, MetaTrainingRecord& m) { return read_corpus_features_field(r, v, m.features); },
     true, [](const MetaTrainingRecord& m, Value& out) {
         out = corpus_features_to_value(m.features);
         return true;
     }},
    {"best_config",
     [](Reader& r, const Value& v, MetaTrainingRecord& m) { return read_pipeline_config_field(r, v, m.best_config); },
     true, [](const MetaTrainingRecord& m, Value& out) {
         out = pipeline_config_to_value(m.best_config);
         return true;
     }},
    json::member<&MetaTrainingRecord::best_score>("best_score", true),
    json::member<&MetaTrainingRecord::score_lift>("score_lift"),
    json::member<&MetaTrainingRecord::metric_name>("metric_name", true),
    json::member<&MetaTrainingRecord::strategy>("strategy", true),
    json::member<&MetaTrainingRecord::timestamp>("timestamp", true),
};

constexpr const char* kStoreFile = "meta_records.json";

// Features whose deviation is 0 or NaN are skipped, because compute_feature_stats stores 0 for
// near-constant features. Example: mean 2, deviation 0.5, a 3, b 2 gives z-values 2 and 0, adding
// 4 to the sum.
double z_distance(const FeatureVector& a, const FeatureVector& b, const FeatureStats& stats) {
    double sq = 0.0;
    for (std::size_t k = 0; k < kFeatureCount; ++k) {
        if (!(stats.std_dev[k] > kEpsilon)) continue;  // both z-values are 0
        const double za = (a[k] - stats.mean[k]) / stats.std_dev[k];
        const double zb = (b[k] - stats.mean[k]) / stats.std_dev[k];
        sq += (za - zb) * (za - zb);
    }
    return std::sqrt(sq);
}

std::vector<double> distances_to(const std::vector<MetaTrainingRecord>& records, const FeatureStats& stats,
                                 const CorpusFeatures& query) {
    const FeatureVector q = feature_vector(query);
    std::vector<double> out;
    out.reserve(records.size());
    for (const auto& r : records) out.push_back(z_distance(feature_vector(r.features), q, stats));
    return out;
}

Result<std::string, std::string> records_array_to_lines(std::string_view text) {
    return store::records_as_lines<MetaTrainingRecord>(text, read_meta_training_record, meta_training_record_to_value);
}

}  // namespace

json::Value meta_training_record_to_value(const MetaTrainingRecord& m) { return json::write_record(kRecordFields, m); }

Result<MetaTrainingRecord, json::ReadError> read_meta_training_record(const Value& value) {
    return json::read_record_value(value, "struct MetaTrainingRecord", kRecordFields);
}

store::IoResult<store::Path> MetaTrainingRecord::default_store_path() { return store::home_store_path(kStoreFile); }

// A failed home-path lookup is returned as the error before any file is read.
store::IoResult<std::vector<MetaTrainingRecord>> MetaTrainingRecord::load_default_store() {
    auto path = default_store_path();
    if (!path) return unexpected(std::move(path).error());
    return store::load_records<MetaTrainingRecord>(*path, read_meta_training_record);
}

store::IoResult<store::Path> MetaTrainingRecord::append_to_default_store(const MetaTrainingRecord& record) {
    return store::append_at(default_store_path(), [&](const store::Path& path) { return append_to(path, record); });
}

store::IoStatus MetaTrainingRecord::append_to(const store::Path& path, const MetaTrainingRecord& record) {
    return store::append_record(path, meta_training_record_to_value(record), records_array_to_lines);
}

// The ten listed features, with the counts and mean_members_per_category compressed by log1p;
// category_separation_ratio is not among them. A negative mean_members_per_category is raised to 0
// before log1p.
FeatureVector feature_vector(const CorpusFeatures& f) {
    return {std::log1p(static_cast<double>(f.n_items)),
            std::log1p(static_cast<double>(f.n_categories)),
            std::log1p(static_cast<double>(f.dim)),
            std::log1p(std::max(f.mean_members_per_category, 0.0)),
            f.category_size_entropy,
            f.mean_sparsity,
            f.axis_utilization_entropy,
            f.noise_estimate,
            f.mean_intra_category_similarity,
            f.mean_inter_category_similarity};
}

// Example: counts {"ndcg": 3, "recall": 3} pick "recall", because >= lets a later equal count
// replace the earlier one. With only one metric the input is returned as it is.
std::vector<MetaTrainingRecord> filter_dominant_metric(const std::vector<MetaTrainingRecord>& records) {
    if (records.empty()) return {};
    std::map<std::string, std::size_t> counts;  // byte order
    for (const auto& r : records) ++counts[r.metric_name];
    if (counts.size() == 1) return records;
    // Greatest count; among equal counts the greatest name (the later one in the map).
    auto best = counts.begin();
    for (auto it = counts.begin(); it != counts.end(); ++it)
        if (it->second >= best->second) best = it;
    std::vector<MetaTrainingRecord> out;
    for (const auto& r : records)
        if (r.metric_name == best->first) out.push_back(r);
    return out;
}

// Uses the sample deviation, dividing by n - 1. Example: values 1 and 3 give mean 2 and deviation
// sqrt(2). A single record divides by 1 and gets deviation 0. With no records the stats stay
// default-constructed.
FeatureStats compute_feature_stats(const std::vector<MetaTrainingRecord>& records) {
    FeatureStats stats;
    const std::size_t n = records.size();
    if (n == 0) return stats;
    std::vector<FeatureVector> xs;
    xs.reserve(n);
    for (const auto& r : records) xs.push_back(feature_vector(r.features));
    const double divisor = n > 1 ? static_cast<double>(n - 1) : 1.0;
    for (std::size_t k = 0; k < kFeatureCount; ++k) {
        double sum = 0.0;
        for (const auto& x : xs) sum += x[k];
        const double mean = sum / static_cast<double>(n);
        double sq = 0.0;
        for (const auto& x : xs) sq += (x[k] - mean) * (x[k] - mean);
        const double dev = std::sqrt(sq / divisor);
        stats.mean[k] = mean;
        stats.std_dev[k] = dev > kEpsilon ? dev : 0.0;
    }
    return stats;
}

// ---- NearestNeighborMetaModel ------------------------------------------------------------

void NearestNeighborMetaModel::fit(const std::vector<MetaTrainingRecord>& records) {
    // Stats are computed on the filtered records_, so the means match exactly the records that
    // predictions search.
    records_ = filter_dominant_metric(records);
    stats_ = compute_feature_stats(records_);
}

// Indices refer to records_, the filtered list, not to the fit input. The stable sort keeps equal
// distances in record order.
std::vector<std::pair<std::size_t, double>> NearestNeighborMetaModel::rank_candidates(
    const CorpusFeatures& features) const {
    const std::vector<double> d = distances_to(records_, stats_, features);
    std::vector<std::pair<std::size_t, double>> out;
    out.reserve(d.size());
    for (std::size_t i = 0; i < d.size(); ++i) out.emplace_back(i, d[i]);
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return total_order_less(a.second, b.second); });
    return out;
}

PipelineConfig NearestNeighborMetaModel::predict(const CorpusFeatures& features) const {
    KORVALEN_ASSERT(!records_.empty(),
                    "NearestNeighborMetaModel::predict called before fit(); call .fit(records) with at least "
                    "one record first");
    // front() exists because the ranking has one entry per record and records_ was checked
    // non-empty.
    return records_[rank_candidates(features).front().first].best_config;
}

// ---- DistanceWeightedMetaModel -------------------------------------------------------------

void DistanceWeightedMetaModel::fit(const std::vector<MetaTrainingRecord>& records) {
    records_ = filter_dominant_metric(records);
    stats_ = compute_feature_stats(records_);
}

std::vector<WeightedCandidate> DistanceWeightedMetaModel::score_candidates(const CorpusFeatures& features) const {
    const std::vector<double> d = distances_to(records_, stats_, features);
    std::vector<WeightedCandidate> out;
    for (std::size_t i = 0; i < records_.size(); ++i) {
        const double score = records_[i].score_lift.value_or(records_[i].best_score);
        if (!std::isfinite(score)) continue;
        const double w = score / (d[i] + epsilon_);
        if (!std::isfinite(w)) continue;
        out.push_back({i, w, d[i]});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const WeightedCandidate& a, const WeightedCandidate& b) {
                         return total_order_less(b.weight, a.weight);
                     });
    return out;
}

PipelineConfig DistanceWeightedMetaModel::predict(const CorpusFeatures& features) const {
    KORVALEN_ASSERT(!records_.empty(),
                    "DistanceWeightedMetaModel::predict called before fit(); call .fit(records) with at least "
                    "one record first");
    const std::vector<WeightedCandidate> ranked = score_candidates(features);
    // When every record was dropped for a non-finite score or weight, the first kept record's
    // config is used.
    if (ranked.empty()) return records_.front().best_config;
    return records_[ranked.front().index].best_config;
}

}  // namespace korvalen
