// Feedback: a user's satisfaction score for one query against one corpus, the
// in-memory aggregator with its file form, and the JSON-Lines default store beside
// the training-record store.
//
// FeedbackEvent JSON: corpus_id, query_id, score, timestamp, all required, unknown
// keys skipped, type errors name "struct FeedbackEvent". Scores are kept as given
// and clamped to [0, 1] only when summarised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "meta/store_io.h"
#include "support/json_value.h"

namespace korvalen {

struct FeedbackEvent {
    std::string corpus_id;
    std::string query_id;
    double score = 0.0;
    std::string timestamp;  // decimal seconds since the Unix epoch unless given otherwise

    bool operator==(const FeedbackEvent&) const = default;

    // Stamped with store::default_timestamp().
    static FeedbackEvent now(std::string corpus_id, std::string query_id, double score);

    // ~/.korvalen/feedback_events.json.
    static store::IoResult<store::Path> default_store_path();
    // Appends to the default store; returns its path.
    store::IoResult<store::Path> append_to_default_store() const;
    // Appends as one line (array form migrated first); a non-finite score is refused
    // (invalid-input) before anything is written.
    store::IoStatus append_to(const store::Path& path) const;
};

json::Value feedback_event_to_value(const FeedbackEvent& event);
Result<FeedbackEvent, json::ReadError> read_feedback_event(const json::Value& value);

struct FeedbackSummary {
    std::string corpus_id;
    std::uint64_t n_events = 0;
    double mean_score = 0.0;  // over scores clamped to [0, 1]
    double min_score = 0.0;
    double max_score = 0.0;

    bool operator==(const FeedbackSummary&) const = default;
};

json::Value feedback_summary_to_value(const FeedbackSummary& summary);

class FeedbackAggregator {
public:
    FeedbackAggregator() = default;
    // `max_events`: at least 1 when given; the oldest events are dropped to keep it.
    explicit FeedbackAggregator(std::optional<std::size_t> max_events) : max_events_(max_events) {}

    void record(FeedbackEvent event);

    // Missing file -> empty; array form or one event per line.
    static store::IoResult<FeedbackAggregator> load(const store::Path& path);
    static store::IoResult<FeedbackAggregator> load_default_store();
    // The events as one JSON array indented by two spaces, replacing the file
    // atomically (temporary file, fsync, rename). Non-finite scores are refused.
    store::IoStatus save(const store::Path& path) const;

    std::vector<std::string> corpus_ids() const;                      // distinct, byte order
    std::optional<FeedbackSummary> summarize(const std::string& corpus_id) const;
    std::vector<FeedbackSummary> summarize_all() const;               // by corpus_id, byte order

    const std::vector<FeedbackEvent>& events() const { return events_; }
    std::size_t size() const { return events_.size(); }

private:
    std::vector<FeedbackEvent> events_;
    std::optional<std::size_t> max_events_;
};

}  // namespace korvalen
