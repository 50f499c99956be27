/*
 * Converts feedback events to and from JSON, appends them one line at a time to a store file, and
 * keeps them in an aggregator that summarises scores per corpus. Events enter through record or
 * load and are kept in events_ in the order recorded or loaded. record trims that list to
 * max_events_ when a cap is set, and save writes it back as one array. Summaries feed every score
 * through Accumulator, which clamps it to [0, 1], and group the events by corpus_id.
 */
#include "meta/feedback.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace korvalen {
namespace {

using json::Field;
using json::Reader;
using json::Value;

constexpr Field<FeedbackEvent> kEventFields[] = {
    json::member<&FeedbackEvent::corpus_id>("corpus_id", true),
    json::member<&FeedbackEvent::query_id>("query_id", true),
    json::member<&FeedbackEvent::score>("score", true),
    json::member<&FeedbackEvent::timestamp>("timestamp", true),
};

// Written only (summaries are computed, never read back).
constexpr Field<FeedbackSummary> kSummaryFields[] = {
    json::member<&FeedbackSummary::corpus_id>("corpus_id"),
    json::member<&FeedbackSummary::n_events>("n_events"),
    json::member<&FeedbackSummary::mean_score>("mean_score"),
    json::member<&FeedbackSummary::min_score>("min_score"),
    json::member<&FeedbackSummary::max_score>("max_score"),
};

constexpr const char* kStoreFile = "feedback_events.json";

// Example: -0.3 gives 0 and 1.7 gives 1. A NaN score passes through unchanged, because neither
// std::max nor std::min replaces a NaN given as its first argument.
double clamp01(double s) { return std::min(std::max(s, 0.0), 1.0); }

// lo and hi start at +inf and -inf, so the first add sets both to that score. summary divides by
// n, so it must only be called after at least one add. Both callers guarantee this: summarize
// checks n, and every summarize_all group is created by an add.
struct Accumulator {
    std::uint64_t n = 0;
    double sum = 0.0;
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    void add(double score) {
        const double c = clamp01(score);
        ++n;
        sum += c;
        lo = std::min(lo, c);
        hi = std::max(hi, c);
    }
    FeedbackSummary summary(const std::string& id) const {
        return {id, n, sum / static_cast<double>(n), lo, hi};
    }
};

// Handed to store::append_record as the converter from an array-form file to one record per line.
// It reads each record with read_feedback_event and rewrites it with feedback_event_to_value.
Result<std::string, std::string> events_array_to_lines(std::string_view text) {
    return store::records_as_lines<FeedbackEvent>(text, read_feedback_event, feedback_event_to_value);
}

}  // namespace

FeedbackEvent FeedbackEvent::now(std::string corpus_id, std::string query_id, double score) {
    return {std::move(corpus_id), std::move(query_id), score, store::default_timestamp()};
}

store::IoResult<store::Path> FeedbackEvent::default_store_path() { return store::home_store_path(kStoreFile); }

// append_at receives the path result itself; the lambda runs append_to on this event once a path
// is available.
store::IoResult<store::Path> FeedbackEvent::append_to_default_store() const {
    return store::append_at(default_store_path(), [&](const store::Path& path) { return append_to(path); });
}

store::IoStatus FeedbackEvent::append_to(const store::Path& path) const {
    return store::append_record(path, feedback_event_to_value(*this), events_array_to_lines);
}

json::Value feedback_event_to_value(const FeedbackEvent& e) { return json::write_record(kEventFields, e); }

Result<FeedbackEvent, json::ReadError> read_feedback_event(const Value& value) {
    return json::read_record_value(value, "struct FeedbackEvent", kEventFields);
}

json::Value feedback_summary_to_value(const FeedbackSummary& s) { return json::write_record(kSummaryFields, s); }

// A cap of 0 is treated as 1. When the list is at or over the cap m, everything but the newest m -
// 1 events is erased before the push. Example: with m 3 and 3 events, 1 is erased, leaving 3 after
// the push.
void FeedbackAggregator::record(FeedbackEvent event) {
    if (max_events_) {
        const std::size_t m = std::max<std::size_t>(*max_events_, 1);
        if (events_.size() >= m)
            events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(events_.size() - m + 1));
    }
    events_.push_back(std::move(event));
}

// The result is default-constructed, so it has no cap, and every stored event is kept.
store::IoResult<FeedbackAggregator> FeedbackAggregator::load(const store::Path& path) {
    auto events = store::load_records<FeedbackEvent>(path, read_feedback_event);
    if (!events) return unexpected(std::move(events).error());
    FeedbackAggregator out;
    out.events_ = std::move(events).value();
    return out;
}

store::IoResult<FeedbackAggregator> FeedbackAggregator::load_default_store() {
    auto path = FeedbackEvent::default_store_path();
    if (!path) return unexpected(std::move(path).error());
    return load(*path);
}

// The non-finite check runs on the whole array before replace_file, so a refused save leaves the
// existing file untouched.
store::IoStatus FeedbackAggregator::save(const store::Path& path) const {
    Value array = Value::array();
    for (const FeedbackEvent& e : events_) array.push_back(feedback_event_to_value(e));
    if (auto refusal = store::non_finite_refusal(array)) return unexpected(std::move(*refusal));
    return store::replace_file(path, json::dump(array, 2));
}

// Sorting then std::unique removes duplicate ids, since unique only drops adjacent repeats.
std::vector<std::string> FeedbackAggregator::corpus_ids() const {
    std::vector<std::string> ids;
    ids.reserve(events_.size());
    for (const auto& e : events_) ids.push_back(e.corpus_id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// Linear scan over all events; nullopt when no event has this corpus_id.
std::optional<FeedbackSummary> FeedbackAggregator::summarize(const std::string& corpus_id) const {
    Accumulator acc;
    for (const auto& e : events_)
        if (e.corpus_id == corpus_id) acc.add(e.score);
    if (acc.n == 0) return std::nullopt;
    return acc.summary(corpus_id);
}

std::vector<FeedbackSummary> FeedbackAggregator::summarize_all() const {
    std::map<std::string, Accumulator> groups;  // byte order
    for (const auto& e : events_) groups[e.corpus_id].add(e.score);
    std::vector<FeedbackSummary> out;
    out.reserve(groups.size());
    for (const auto& [id, acc] : groups) out.push_back(acc.summary(id));
    return out;
}

}  // namespace korvalen
