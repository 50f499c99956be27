/*
 * Tests corpus feature extraction, its JSON form, the meta-models that pick a configuration from
 * past training records, and the record stores on disk. `record` builds training records in which
 * only the id, metric, score, item count and minimum category size vary. File tests each own a
 * temporary directory that is deleted on scope exit. They write raw text first and then compare
 * exact bytes, so the order of writes within a test matters. One test changes the OpenMP thread
 * count and restores it before its checks.
 */
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <omp.h>
#include <unistd.h>

#include "doctest.h"
#include "meta/corpus_features.h"
#include "meta/feedback.h"
#include "meta/meta_model.h"
#include "meta/store_io.h"
#include "projection/rng.h"

using namespace korvalen;

namespace {

// The spans point into the rows' storage, so the rows must outlive them and must not be resized
// meanwhile.
std::vector<std::span<const double>> views(const std::vector<std::vector<double>>& rows) {
    std::vector<std::span<const double>> out;
    for (const auto& r : rows) out.emplace_back(r);
    return out;
}

CorpusFeatures extract_ok(const std::vector<std::string>& labels, const std::vector<std::vector<double>>& rows,
                          double threshold = 0.05) {
    const auto v = views(rows);
    auto f = CorpusFeatures::extract_with_threshold(labels, v, threshold);
    // On failure the extraction's error string is shown in the report.
    REQUIRE_MESSAGE(f.has_value(), (f ? std::string() : f.error()));
    return *f;
}

std::string extract_error(const std::vector<std::string>& labels, const std::vector<std::vector<double>>& rows) {
    const auto v = views(rows);
    auto f = CorpusFeatures::extract(labels, v);
    REQUIRE_FALSE(f.has_value());
    return f.error();
}

// A temporary directory removed at the end of the test.
struct TempDir {
    // mkdtemp rewrites the XXXXXX in place, so it needs the writable buffer from templ.data(); the
    // resulting name is kept as the path.
    std::filesystem::path path;
    TempDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "korvalen-meta-XXXXXX").string();
        REQUIRE(::mkdtemp(templ.data()) != nullptr);
        path = templ;
    }
    // remove_all also deletes every file the test created, lock files included.
    ~TempDir() { std::filesystem::remove_all(path); }
};

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& s) {
    std::ofstream out(p, std::ios::binary);
    out << s;
}

MetaTrainingRecord record(std::string id, std::string metric, double score, std::uint64_t n_items,
                          std::uint64_t min_category_size) {
    MetaTrainingRecord r;
    r.corpus_id = std::move(id);
    r.features.n_items = n_items;
    r.features.n_categories = 3;
    r.features.dim = 8;
    // Kept consistent with the 3 categories: n_items / 3.
    r.features.mean_members_per_category = static_cast<double>(n_items) / 3.0;
    r.best_config.min_category_size = min_category_size;
    r.best_score = score;
    r.metric_name = std::move(metric);
    r.strategy = "random";
    // A fixed digit string, so serialised records compare equal byte for byte.
    r.timestamp = "1700000000";
    return r;
}

}  // namespace

TEST_CASE("corpus features: input checks in order") {
    // Errors come out in a fixed order. A length mismatch is reported before emptiness, so {"a"}
    // against no rows names the mismatch. Then a zero dimension is reported, and then the first
    // ragged row, index 2.
    CHECK(extract_error({"a"}, {}) == "categories length 1 does not match embeddings length 0");
    CHECK(extract_error({}, {}) == "cannot extract features from an empty corpus");
    CHECK(extract_error({"a"}, {{}}) == "embeddings must have positive dimensionality");
    CHECK(extract_error({"a", "b", "c"}, {{1, 2}, {1, 2}, {1}}) == "ragged embeddings: row 2 length 1 != dim 2");
}

TEST_CASE("corpus features: degenerate corpora give zeros") {
    SUBCASE("one item") {
        const CorpusFeatures f = extract_ok({"a"}, {{1.0, 0.0, 0.0}});
        CHECK(f.mean_intra_category_similarity == 0.0);
        CHECK(f.mean_inter_category_similarity == 0.0);
        CHECK(f.category_separation_ratio == 0.0);
    }
    SUBCASE("one category") {
        const CorpusFeatures f = extract_ok({"a", "a"}, {{1.0, 0.0}, {1.0, 1.0}});
        CHECK(f.category_size_entropy == 0.0);
        CHECK(f.mean_inter_category_similarity == 0.0);
        // Both rows are in one category: cos((1,0),(1,1)) = 1/√2 = √0.5.
        CHECK(f.mean_intra_category_similarity == doctest::Approx(std::sqrt(0.5)).epsilon(1e-15));
        // The inter-category mean is 0, and the expected value shows it is replaced by 1e-12 in
        // the ratio's denominator.
        CHECK(f.category_separation_ratio == doctest::Approx(std::sqrt(0.5) / 1e-12));
    }
    SUBCASE("two equal categories, all entries active, one dimension") {
        const CorpusFeatures f = extract_ok({"a", "b", "a", "b"}, {{1.0}, {-2.0}, {3.0}, {0.5}});
        // Two categories of equal size give entropy 1. With every entry active, sparsity is 1 and
        // no inactive value exists to estimate noise from.
        CHECK(f.category_size_entropy == 1.0);
        CHECK(f.mean_sparsity == 1.0);
        CHECK(f.noise_estimate == 0.0);
        CHECK(f.axis_utilization_entropy == 0.0);
        CHECK(f.mean_members_per_category == 2.0);
    }
}

TEST_CASE("corpus features: threshold and medians") {
    // Inactive magnitudes 0.01, 0.03, 0.02, 0.04 -> the upper median 0.03; 0.05 equals
    // the threshold and is inactive too in the second row.
    const CorpusFeatures f =
        extract_ok({"a", "b"}, {{0.01, -0.03, 0.9, 0.02, 0.04}, {0.05, 1.0, 1.0, 1.0, 1.0}});
    // Active entries: 1 in the first row (0.9) plus 4 in the second, out of 10 entries, gives
    // 5/10.
    CHECK(f.mean_sparsity == doctest::Approx(5.0 / 10.0));
    // The noise estimate is the mean of the per-row medians of inactive magnitudes: 0.03 for the
    // first row and 0.05 for the second.
    CHECK(f.noise_estimate == doctest::Approx((0.03 + 0.05) / 2.0));
    // Active entries: axis 2 twice, axes 1, 3, 4 once each: q = (0.4, 0.2, 0.2, 0.2).
    const double h = -(0.4 * std::log(0.4) + 3 * 0.2 * std::log(0.2));
    // The entropy is divided by log 5, the log of the dimension.
    CHECK(f.axis_utilization_entropy == doctest::Approx(h / std::log(5.0)).epsilon(1e-14));
}

TEST_CASE("pairwise similarity: the summed form equals the pair loop") {
    // Several labels, a zero row and rows of tiny norm (paired one by one), and enough
    // rows for the parallel paths.
    std::vector<std::vector<double>> rows;
    std::vector<std::string> labels;
    SplitMix64 rng(7);
    for (std::size_t i = 0; i < 700; ++i) {
        std::vector<double> r(24);
        // Entries run from −0.7 to 1.3 in steps of 0.001.
        for (double& x : r) x = static_cast<double>(rng.next_u64() % 2001) / 1000.0 - 1.0 + 0.3;
        // Rows 5, 102, 199, … are scaled by 1e-9, and row 11 is all zeros.
        if (i % 97 == 5) for (double& x : r) x *= 1e-9;
        if (i == 11) for (double& x : r) x = 0.0;
        rows.push_back(std::move(r));
        labels.push_back(std::string(1, static_cast<char>('a' + i % 7)));
    }
    const auto v = views(rows);
    for (bool inter : {false, true}) {
        const double fast = pairwise_similarity(v, labels, inter);
        const double slow = pairwise_similarity_by_pairs(v, labels, inter);
        // The summed form may reorder floating-point additions, so it only has to match the pair
        // loop within 1e-12.
        CHECK(std::fabs(fast - slow) <= 1e-12);
    }
    const CorpusFeatures f = extract_ok(labels, rows);
    // The stored feature must equal the summed form exactly.
    CHECK(f.mean_intra_category_similarity == pairwise_similarity(v, labels, false));

    // Same bits on one worker as on several.
    const int workers = omp_get_max_threads();
    omp_set_num_threads(1);
    const CorpusFeatures single = extract_ok(labels, rows);
    omp_set_num_threads(3);
    const CorpusFeatures three = extract_ok(labels, rows);
    // The thread count is restored before the checks, so a failing check cannot leave later tests
    // on 1 or 3 threads.
    omp_set_num_threads(workers);
    CHECK(single == f);
    CHECK(three == f);
}

TEST_CASE("corpus features: JSON round trip and required keys") {
    const CorpusFeatures f = extract_ok({"a", "b", "a"}, {{1, 2}, {3, 4}, {0.5, -1}});
    // A serialised value read back must compare equal to the original.
    auto back = read_corpus_features(corpus_features_to_value(f));
    REQUIRE(back.has_value());
    CHECK(*back == f);
    json::Value v = corpus_features_to_value(f);
    v.erase("dim");
    auto missing = read_corpus_features(v);
    REQUIRE_FALSE(missing.has_value());
    // A missing key is reported by name.
    CHECK(missing.error().message == "missing field `dim`");
    auto wrong = read_corpus_features(json::Value("x"));
    REQUIRE_FALSE(wrong.has_value());
    // A non-object value is refused, and the message quotes the value that was found.
    CHECK(wrong.error().message == "expected an object or array for struct CorpusFeatures, found string \"x\"");
}

TEST_CASE("training records: score_lift is optional, the rest required") {
    MetaTrainingRecord r = record("c", "m", 0.5, 100, 1);
    json::Value v = meta_training_record_to_value(r);
    // An absent score_lift is written as null.
    CHECK(v["score_lift"].is_null());
    auto back = read_meta_training_record(v);
    REQUIRE(back.has_value());
    CHECK(*back == r);
    v.erase("score_lift");
    // Dropping score_lift entirely is also accepted, while dropping strategy is an error.
    CHECK(read_meta_training_record(v).has_value());
    v.erase("strategy");
    auto missing = read_meta_training_record(v);
    REQUIRE_FALSE(missing.has_value());
    CHECK(missing.error().message == "missing field `strategy`");
    json::Value nested = meta_training_record_to_value(r);
    nested["features"].erase("dim");
    // An error inside a nested object is prefixed with the name of the enclosing field.
    CHECK(read_meta_training_record(nested).error().message == "field \"features\": missing field `dim`");
}

TEST_CASE("filter_dominant_metric and feature statistics") {
    std::vector<MetaTrainingRecord> rs = {record("1", "b", 1, 10, 1), record("2", "a", 1, 10, 1),
                                          record("3", "b", 1, 10, 1), record("4", "a", 1, 10, 1)};
    auto kept = filter_dominant_metric(rs);
    // Two metrics with two records each: the "b" records, ids 1 and 3, are kept in input order.
    REQUIRE(kept.size() == 2);
    CHECK(kept[0].corpus_id == "1");
    CHECK(kept[1].corpus_id == "3");
    rs.push_back(record("5", "a", 1, 10, 1));
    // A fifth "a" record gives "a" three of five, so "a" now wins.
    kept = filter_dominant_metric(rs);
    REQUIRE(kept.size() == 3);
    CHECK(kept[0].metric_name == "a");
    CHECK(filter_dominant_metric({}).empty());

    const FeatureStats one = compute_feature_stats({record("1", "a", 1, 10, 1)});
    // A single record gives zero spread, and no records gives std_dev 1 for every feature.
    for (double d : one.std_dev) CHECK(d == 0.0);
    const FeatureStats none = compute_feature_stats({});
    for (double d : none.std_dev) CHECK(d == 1.0);
    const FeatureStats two = compute_feature_stats({record("1", "a", 1, 10, 1), record("2", "a", 1, 30, 1)});
    const double a = std::log1p(10.0), b = std::log1p(30.0);
    CHECK(two.mean[0] == doctest::Approx((a + b) / 2));
    // Feature 0 is log1p(n_items). The expected spread for two values, |a − b| / √2, is the sample
    // standard deviation (divisor n − 1).
    CHECK(two.std_dev[0] == doctest::Approx(std::fabs(a - b) / std::sqrt(2.0)));
}

TEST_CASE("meta-models: nearest record, weights, ties and the unfitted contract") {
    NearestNeighborMetaModel nn;
    // Predicting before fit throws ContractViolation with exactly this message.
    CHECK_THROWS_WITH_AS(nn.predict(CorpusFeatures{}),
                         "NearestNeighborMetaModel::predict called before fit(); call .fit(records) with at least "
                         "one record first",
                         ContractViolation);
    const std::vector<MetaTrainingRecord> rs = {record("small", "m", 0.2, 10, 2), record("mid", "m", 0.9, 100, 3),
                                                record("big", "m", 0.5, 1000, 4)};
    nn.fit(rs);
    // Querying with a record's own features returns that record's min_category_size.
    CHECK(nn.predict(rs[2].features).min_category_size == 4);
    CHECK(nn.predict(rs[0].features).min_category_size == 2);
    // Equidistant in log space from 10 and 1000 -> the first record wins the tie.
    CorpusFeatures q = rs[1].features;
    q.n_items = 100;
    q.mean_members_per_category = rs[1].features.mean_members_per_category;
    // The query is identical to record 1, so index 1 must rank first.
    auto ranked = nn.rank_candidates(q);
    CHECK(ranked.front().first == 1);

    DistanceWeightedMetaModel dw(0.1);
    dw.fit(rs);
    auto scored = dw.score_candidates(rs[1].features);
    REQUIRE(scored.size() == 3);
    CHECK(scored.front().index == 1);
    // Record 1 is at distance 0 from the query, so its weight is 0.9 / (0 + 0.1) = 9.
    CHECK(scored.front().weight == doctest::Approx(0.9 / 0.1));
    // A lifted score is preferred over the best score.
    std::vector<MetaTrainingRecord> lifted = rs;
    lifted[1].score_lift = 0.0;
    lifted[0].score_lift = 5.0;
    dw.fit(lifted);
    // Record 0's lift of 5 outweighs record 1, which is at distance 0 but has lift 0, so record
    // 0's min_category_size of 2 is chosen.
    CHECK(dw.predict(rs[1].features).min_category_size == 2);
    // epsilon 0: an identical record has infinite weight and is skipped.
    DistanceWeightedMetaModel zero(0.0);
    zero.fit({record("only", "m", 0.7, 50, 9)});
    CHECK(zero.score_candidates(record("only", "m", 0.7, 50, 9).features).empty());
    // With no scored candidate, predict still returns 9, the one record's min_category_size.
    CHECK(zero.predict(record("x", "m", 0.7, 50, 9).features).min_category_size == 9);
}

TEST_CASE("store I/O: array form migrated to lines, then plain appends") {
    TempDir dir;
    const auto path = dir.path / "sub" / "meta_records.json";
    std::filesystem::create_directories(path.parent_path());
    const MetaTrainingRecord a = record("a", "m", 0.5, 10, 1), b = record("b", "m", 0.6, 20, 2);
    // The store starts in array form with leading whitespace; the append must rewrite it as one
    // JSON record per line and then add b.
    write_file(path, "\n  [" + json::dump(meta_training_record_to_value(a)) + "]\n");
    std::filesystem::permissions(path, std::filesystem::perms(0640));
    REQUIRE(MetaTrainingRecord::append_to(path, b).has_value());
    const std::string text = slurp(path);
    CHECK(text == json::dump(meta_training_record_to_value(a)) + "\n" + json::dump(meta_training_record_to_value(b)) +
                      "\n");
    // Rewriting the file keeps its 0640 permission bits.
    CHECK((std::filesystem::status(path).permissions() & std::filesystem::perms::all) ==
          std::filesystem::perms(0640));
    auto loaded = store::load_records<MetaTrainingRecord>(path, read_meta_training_record);
    REQUIRE(loaded.has_value());
    REQUIRE(loaded->size() == 2);
    CHECK((*loaded)[1] == b);
    // Nothing but the store and its lock file is left in the directory.
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) {
        (void)e;
        ++files;
    }
    // Two entries means the rewrite left no temporary file behind, only the store and its lock.
    CHECK(files == 2);
}

TEST_CASE("store I/O: broken files") {
    TempDir dir;
    const auto path = dir.path / "feedback_events.json";
    const FeedbackEvent e{"c", "q", 0.5, "1"};
    SUBCASE("an array that does not parse is neither migrated nor appended to") {
        write_file(path, "[{\"corpus_id\": \"c\"");
        auto r = e.append_to(path);
        REQUIRE_FALSE(r.has_value());
        CHECK(r.error().kind == store::IoErrorKind::InvalidData);
        // The broken array leaves the file byte for byte unchanged.
        CHECK(slurp(path) == "[{\"corpus_id\": \"c\"");
    }
    SUBCASE("a cut-off last line: the next record starts a new line, the load skips the cut one") {
        write_file(path, json::dump(feedback_event_to_value(e)) + "\n{\"corpus_id\":\"c\",\"que");
        REQUIRE(e.append_to(path).has_value());
        const std::string text = slurp(path);
        // The appended record plus its newline fill the last len + 1 bytes. The two bytes before
        // them are the "e" ending the cut-off line and the newline inserted after it, so the new
        // record starts on its own line.
        CHECK(text.substr(text.size() - json::dump(feedback_event_to_value(e)).size() - 3, 2) == "e\n");
        auto loaded = FeedbackAggregator::load(path);
        REQUIRE(loaded.has_value());
        CHECK(loaded->events().size() == 2);
        // Loading skips the cut line but does not rewrite the file.
        CHECK(slurp(path) == text);
    }
    SUBCASE("a missing field names the field and the line") {
        write_file(path, json::dump(feedback_event_to_value(e)) + "\n{\"corpus_id\":\"c\",\"query_id\":\"q\",\"score\":1}\n");
        auto loaded = FeedbackAggregator::load(path);
        REQUIRE_FALSE(loaded.has_value());
        // The position points at the start of the second line, where the incomplete record begins.
        CHECK(loaded.error().message == "missing field `timestamp` at line 2, column 1");
    }
    SUBCASE("invalid UTF-8 is invalid data with its position") {
        write_file(path, "\n\"\xff\"");
        auto loaded = FeedbackAggregator::load(path);
        REQUIRE_FALSE(loaded.has_value());
        CHECK(loaded.error().kind == store::IoErrorKind::InvalidData);
        CHECK(loaded.error().message == "stream did not contain valid UTF-8 at line 2, column 1");
    }
    SUBCASE("non-finite scores are refused before writing") {
        FeedbackEvent nan = e;
        nan.score = std::nan("");
        auto r = nan.append_to(path);
        REQUIRE_FALSE(r.has_value());
        CHECK(r.error().message == "cannot store a non-finite number in field `score`");
        // The refusal happens before the file is created.
        CHECK_FALSE(std::filesystem::exists(path));
        MetaTrainingRecord m = record("a", "m", 0.5, 10, 1);
        m.best_config.bridges.threshold_base = INFINITY;
        // The message names the nested field by its dotted path.
        CHECK(MetaTrainingRecord::append_to(path, m).error().message ==
              "cannot store a non-finite number in field `best_config.bridges.threshold_base`");
    }
}

TEST_CASE("store records: cut-off lines, the size limit, array elements") {
    using store::SkippedLine;
    // Identity reader: each parsed value becomes the record.
    auto read_value = [](const json::Value& v) -> Result<json::Value, json::ReadError> { return v; };
    const std::string good = "{\"a\": 1}";
    struct Case {
        std::string text;
        std::vector<std::size_t> skipped;  // lines
        std::size_t loaded;
        const char* error;  // expected error substring, or nullptr
    };
    const std::vector<Case> cases = {
        {good + "\n{\"a\": \"cut\n" + good + "\n", {2}, 2, nullptr},
        {good + "\n{\"a\": 1.\n" + good, {2}, 2, nullptr},
        {good + "\n{\"a\": tr", {2}, 1, nullptr},
        {good + "\n{\"a\": \"caf\xc3\n" + good, {2}, 2, nullptr},         // inside a character
        {good + "\n{\"a\": \"caf\xc3\xa9\"}\n", {}, 2, nullptr},             // a whole character
        {good + "\n{\"a\": \"\xff\"}\n", {}, 0, "valid UTF-8 at line 2"},  // not a cut: invalid
        {good + "\n{\"a\": \"\xc3x\n", {}, 0, "valid UTF-8 at line 2"},    // broken, then more text
        {good + "\n{nope}\n" + good, {}, 0, "at line 2, column 3"},
        {good + "\n{\"a\": 1}}\n", {}, 0, "at line 2"},
        {"[" + good + ", " + good + "]", {}, 2, nullptr},
        {"[" + good + ", {\"a\": \"x]\"}, [1, {\"b\": [2]}]]", {}, 3, nullptr},
        {"[" + good + ", " + good, {}, 0, "at line 1"},  // a cut array is not passed over
        {"[" + good + "] x", {}, 0, "at line 1"},
    };
    for (const Case& c : cases) {
        INFO(c.text);
        std::vector<SkippedLine> skipped;
        auto records = store::parse_records<json::Value>(c.text, read_value, &skipped);
        if (c.error != nullptr) {
            REQUIRE_FALSE(records.has_value());
            CHECK(records.error().find(c.error) != std::string::npos);
            continue;
        }
        REQUIRE(records.has_value());
        CHECK(records->size() == c.loaded);
        std::vector<std::size_t> lines;
        for (const SkippedLine& s : skipped) lines.push_back(s.line);
        CHECK(lines == c.skipped);
        // Without a list to report them to, a cut-off line is an error as before.
        CHECK(store::parse_records<json::Value>(c.text, read_value).has_value() == c.skipped.empty());
    }
    // Previews stop at 60 bytes, never inside a character.
    std::vector<SkippedLine> skipped;
    // 7 bytes of prefix plus 57 x's put "é" at bytes 64–65, beyond the 60-byte preview.
    const std::string long_cut = "{\"a\": \"" + std::string(57, 'x') + "\xc3\xa9yyyy";
    REQUIRE(store::parse_records<json::Value>(long_cut, read_value, &skipped).has_value());
    REQUIRE(skipped.size() == 1);
    // 7 prefix bytes plus 53 x's is exactly 60 bytes, followed by "...".
    CHECK(skipped[0].preview == "{\"a\": \"" + std::string(53, 'x') + "...");
    // 59 x's plus the 2-byte "é" is 61 bytes; a cut at 60 would split the character, so the
    // preview stops at 59.
    CHECK(text::preview(std::string(59, 'x') + "\xc3\xa9") == std::string(59, 'x') + "...");

    // A record over the limit fails before it is parsed, in both forms.
    const std::string big = "{\"a\": \"" + std::string(store::kMaxRecordBytes, 'x') + "\"}";
    auto lines_form = store::parse_records<json::Value>(good + "\n" + big + "\n", read_value, &skipped);
    REQUIRE_FALSE(lines_form.has_value());
    CHECK(lines_form.error() == "the record at line 2 is longer than the limit of 1048576 bytes for one store "
                                "record (" + std::to_string(big.size()) + " bytes)");
    auto array_form = store::parse_records<json::Value>("[" + good + ",\n" + big + "]", read_value, &skipped);
    REQUIRE_FALSE(array_form.has_value());
    CHECK(array_form.error().find("the record at line 2 is longer than the limit") == 0);
}

TEST_CASE("json: the parser tells a cut-off document and quotes only a preview") {
    for (const std::string& text : {std::string("{\"a\": \"x"), std::string("{\"a\": 1"), std::string("[1, 2"),
                                    std::string("{\"a\": nul"), std::string("{\"a\": -"), std::string("{\"a\"")}) {
        // Each of these texts ends mid-value, so ended_early must be set.
        bool ended_early = false;
        INFO(text);
        CHECK_FALSE(json::parse(text, 0, text.size(), &ended_early).has_value());
        CHECK(ended_early);
    }
    for (const std::string& text : {std::string("{nope}"), std::string("{\"a\": 1}}"), std::string("{\"a\": 1 2}"),
                                    std::string("[1, ]")}) {
        // ended_early starts true so the test proves it is cleared for real syntax errors;
        // syntax_error must give the same message as a plain parse.
        bool ended_early = true;
        INFO(text);
        CHECK_FALSE(json::parse(text, 0, text.size(), &ended_early).has_value());
        CHECK_FALSE(ended_early);
        CHECK(json::syntax_error(text, 0, text.size()) == json::parse(text).error());
    }
    // The 19 bytes form a complete, valid document, so no error message is produced.
    CHECK_FALSE(json::syntax_error("[{\"a\": [1, 2, {}]}]", 0, 19).has_value());
    const std::string unterminated = "[\"" + std::string(1000000, 'x');
    const auto message = json::syntax_error(unterminated, 0, unterminated.size());
    REQUIRE(message.has_value());
    // Column 1000003 is one past the last of the 2 + 1 000 000 bytes. The quoted text is the quote
    // plus 59 x's, 60 bytes, then "...".
    CHECK(*message == "syntax error while parsing value - invalid string: missing closing quote; last read: '\"" +
                          std::string(59, 'x') + "...' at line 1, column 1000003");
}

TEST_CASE("store helpers: first byte, timestamp, lock map") {
    TempDir dir;
    const auto path = dir.path / "x.json";
    write_file(path, std::string(100, ' ') + "\t\n\r\f\v[");
    auto b = store::first_non_ws_byte(path);
    REQUIRE(b.has_value());
    // Space, tab, newline, CR and form feed are skipped, but the vertical tab (byte 11) is
    // returned as the first byte.
    CHECK(*b == std::optional<unsigned char>(11));
    write_file(path, " \n");
    CHECK(*store::first_non_ws_byte(path) == std::nullopt);
    // A text of only whitespace gives an empty optional; a missing file gives an error.
    CHECK_FALSE(store::first_non_ws_byte(dir.path / "missing").has_value());
    const std::string ts = store::default_timestamp();
    // The default timestamp is digits only and numerically above a fixed floor.
    CHECK(ts.find_first_not_of("0123456789") == std::string::npos);
    CHECK(std::stoll(ts) > 1600000000);

    // A held lock survives any number of other paths passing through the map.
    auto held = store::migration_lock(dir.path / "held.json");
    for (int i = 0; i < 300; ++i) {
        std::string name = "p";
        name += std::to_string(i);
        (void)store::migration_lock(dir.path / name);
    }
    // The lock for a path survives 300 other paths passing through the map, so an existing holder
    // and a new caller get the same lock.
    CHECK(store::migration_lock(dir.path / "held.json") == held);
    // The "." component is ignored: paths that differ only by "." share one lock.
    CHECK(store::migration_lock(dir.path / "." / "held.json") == held);
}

TEST_CASE("feedback aggregator: bound, clamping and summaries") {
    // Bounded to 2 events, so recording a third drops the oldest, q1.
    FeedbackAggregator agg(std::optional<std::size_t>(2));
    agg.record({"b", "q1", 1.5, "1"});
    agg.record({"a", "q2", -0.2, "2"});
    agg.record({"b", "q3", 0.25, "3"});
    REQUIRE(agg.size() == 2);
    CHECK(agg.events().front().query_id == "q2");
    // Corpus ids come back sorted and without duplicates.
    CHECK(agg.corpus_ids() == std::vector<std::string>{"a", "b"});
    const auto all = agg.summarize_all();
    REQUIRE(all.size() == 2);
    // The score −0.2 is stored as 0.0, so scores are clamped at zero from below.
    CHECK(all[0] == FeedbackSummary{"a", 1, 0.0, 0.0, 0.0});
    CHECK(all[1] == FeedbackSummary{"b", 1, 0.25, 0.25, 0.25});
    // An unknown corpus gives an empty optional, not a zero summary.
    CHECK_FALSE(agg.summarize("zzz").has_value());
}
