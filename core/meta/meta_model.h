// Training records (one earlier tuning run: corpus profile, best configuration,
// score), their JSON-Lines store under the home directory, and the two meta-models
// that predict a configuration for a new corpus from them.
//
// MetaTrainingRecord JSON: the fields below in order; all required except
// `score_lift`, which may be absent or null (written as null when absent); unknown
// keys skipped; type errors name "struct MetaTrainingRecord".
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "meta/corpus_features.h"
#include "meta/store_io.h"
#include "pipeline/config.h"

namespace korvalen {

struct MetaTrainingRecord {
    std::string corpus_id;
    CorpusFeatures features;
    PipelineConfig best_config;
    double best_score = 0.0;
    std::optional<double> score_lift;
    std::string metric_name;
    std::string strategy;
    std::string timestamp;

    bool operator==(const MetaTrainingRecord&) const = default;

    // ~/.korvalen/meta_records.json (store::korvalen_home_dir).
    static store::IoResult<store::Path> default_store_path();
    // Every record of the default store in file order; no file reads as empty.
    static store::IoResult<std::vector<MetaTrainingRecord>> load_default_store();
    // Appends to the default store; returns its path.
    static store::IoResult<store::Path> append_to_default_store(const MetaTrainingRecord& record);
    // Appends to the store at `path` (array form migrated to lines first). A record
    // holding a non-finite number is refused (invalid-input) before anything is
    // written: JSON would carry it as null, which no reader accepts.
    static store::IoStatus append_to(const store::Path& path, const MetaTrainingRecord& record);
};

json::Value meta_training_record_to_value(const MetaTrainingRecord& record);
Result<MetaTrainingRecord, json::ReadError> read_meta_training_record(const json::Value& value);

inline constexpr std::size_t kFeatureCount = 10;
using FeatureVector = std::array<double, kFeatureCount>;

// ln(1 + n_items), ln(1 + n_categories), ln(1 + dim), ln(1 + max(mean members, 0)),
// size entropy, sparsity, axis entropy, noise, intra, inter similarity.
FeatureVector feature_vector(const CorpusFeatures& features);

struct FeatureStats {
    FeatureVector mean{};
    FeatureVector std_dev{1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
};

// The records of the most frequent metric_name (ties: the greatest name in byte
// order), in input order; all records when there is one name.
std::vector<MetaTrainingRecord> filter_dominant_metric(const std::vector<MetaTrainingRecord>& records);
// Means and sample deviations (divisor n - 1, or 1 for one record); deviations not
// above eps are stored as 0.
FeatureStats compute_feature_stats(const std::vector<MetaTrainingRecord>& records);

// The interface of both models.
class MetaModel {
public:
    virtual ~MetaModel() = default;
    // Keeps the records of the dominant metric and their feature statistics.
    virtual void fit(const std::vector<MetaTrainingRecord>& records) = 0;
    // The predicted configuration; a model without records violates the contract.
    virtual PipelineConfig predict(const CorpusFeatures& features) const = 0;
};

class NearestNeighborMetaModel final : public MetaModel {
public:
    void fit(const std::vector<MetaTrainingRecord>& records) override;
    PipelineConfig predict(const CorpusFeatures& features) const override;
    // (record index, z-score distance), nearest first (stable on ties).
    std::vector<std::pair<std::size_t, double>> rank_candidates(const CorpusFeatures& features) const;

    const std::vector<MetaTrainingRecord>& records() const { return records_; }
    const FeatureStats& stats() const { return stats_; }

private:
    std::vector<MetaTrainingRecord> records_;
    FeatureStats stats_;
};

struct WeightedCandidate {
    std::size_t index = 0;
    double weight = 0.0;    // score / (distance + epsilon)
    double distance = 0.0;
};

class DistanceWeightedMetaModel final : public MetaModel {
public:
    explicit DistanceWeightedMetaModel(double epsilon = 0.1) : epsilon_(epsilon) {}
    void fit(const std::vector<MetaTrainingRecord>& records) override;
    PipelineConfig predict(const CorpusFeatures& features) const override;
    // Records with a finite score (score_lift, else best_score) and finite weight,
    // highest weight first (stable on ties).
    std::vector<WeightedCandidate> score_candidates(const CorpusFeatures& features) const;

    double epsilon() const { return epsilon_; }
    const std::vector<MetaTrainingRecord>& records() const { return records_; }
    const FeatureStats& stats() const { return stats_; }

private:
    double epsilon_;
    std::vector<MetaTrainingRecord> records_;
    FeatureStats stats_;
};

}  // namespace korvalen
