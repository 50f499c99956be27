/*
 * Tests for KorvalenPipeline. Each test builds small synthetic corpora with axes_corpus and
 * usually wraps them in identity_pca through build, so stored positions keep the embedding
 * directions and the expected answers can be worked out by brute force. Queries are then checked
 * against direct calls into the category layer, the embedding index, glob detection and manifold
 * fitting. Show renders any query result as exact text, doubles as hex floats. The determinism,
 * thread and copy tests compare whole outputs made by every_query and run_all as single strings.
 * The tests share no mutable state; only the static tables and kQueryNearA are common.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "doctest.h"
#include "geometry/conversions.h"
#include "geometry/distance.h"
#include "pipeline/category_queries.h"
#include "items/globs.h"
#include "pipeline/pipeline.h"
#include "items/slicing_manifold.h"
#include "projection/pca.h"
#include "test_corpus.h"

using namespace korvalen;

namespace {

// Parallel vectors: categories[i] names the category of embeddings[i]. The pipeline constructors
// reject them unless both have the same length.
struct Corpus {
    std::vector<std::string> categories;
    std::vector<Embedding> embeddings;
};

// Four categories around known directions — a ≈ +x, b ≈ +y, c ≈ +z, d ≈ −x —
// interleaved a, b, c, d, a, b, ... Each item leans off its axis by up to 0.2 in
// the two perpendicular directions and has magnitude growing with its round.
Corpus axes_corpus(std::size_t per_category) {
    // One row per category c, in the order of names: the main direction of that category's items.
    static const std::array<std::array<double, 3>, 4> axis{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}}};
    // p1[c] and p2[c] are the two unit axes perpendicular to axis[c]. For row 0 (+x) they are +y
    // and +z, so a items lean only towards y and z.
    static const std::array<std::array<double, 3>, 4> p1{{{0, 1, 0}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}}};
    static const std::array<std::array<double, 3>, 4> p2{{{0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    static const std::array<const char*, 4> names{"a", "b", "c", "d"};
    Corpus corpus;
    // Rounds j are outer and categories c inner, so item index = 4*j + c. For example, item 5 is
    // round 1 of category b, and items 0..3 are a, b, c, d.
    for (std::size_t j = 0; j < per_category; ++j) {
        for (std::size_t c = 0; c < 4; ++c) {
            // s and t stay within [-0.2, 0.2] and vary with both j and c, so no two items of a
            // category share a direction. For j = 0, c = 0: s = 0.2*sin(0) = 0 and t = 0.2*cos(0)
            // = 0.2, so the first a item is (1, 0, 0.2).
            const double s = 0.2 * std::sin(1.7 * static_cast<double>(j) + static_cast<double>(c));
            const double t = 0.2 * std::cos(2.3 * static_cast<double>(j) + 0.5 * static_cast<double>(c));
            // Scale multiplies every component alike. It changes only the magnitude (1.0, 1.1,
            // 1.2, ... per round), never the direction, so under identity_pca the stored positions
            // do not depend on it.
            const double scale = 1.0 + 0.1 * static_cast<double>(j);
            std::vector<double> v(3);
            for (std::size_t d = 0; d < 3; ++d) v[d] = scale * (axis[c][d] + s * p1[c][d] + t * p2[c][d]);
            corpus.categories.push_back(names[c]);
            corpus.embeddings.emplace_back(std::move(v));
        }
    }
    return corpus;
}

// A 3-d PCA that keeps the direction of its input (unit axes, zero mean, radius 1)
// with explained-variance ratio 3 / total_variance.
PcaProjection identity_pca(double total_variance = 3.0) {
    // Components are the unit axes with eigenvalue 1 each, the mean is zero, 3 dimensions are
    // kept, and the radius is fixed at 1. The tests pick total_variance to set the EVR: 3.0 gives
    // 1.0, 6.0 gives 0.5 and 30.0 gives 0.1.
    return PcaProjection::from_eigendecomp({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, std::vector<double>{1, 1, 1},
                                           {0, 0, 0}, 3, RadialStrategy::fixed(1.0), total_variance);
}

// REQUIRE ends the test case if construction fails, so every caller can use the returned pipeline
// without checking. The value is moved out of the result. config defaults to fast_config().
KorvalenPipeline build(const Corpus& corpus, double total_variance = 3.0, PipelineConfig config = fast_config()) {
    auto p = KorvalenPipeline::with_projection_and_config(corpus.categories, corpus.embeddings,
                                                          identity_pca(total_variance), config);
    REQUIRE(p.has_value());
    return std::move(*p);
}

// Keeps the hits in their returned order, so comparing two of these vectors checks the ranking and
// not just the membership.
std::vector<std::string> ids_of(const std::vector<pipeline::NearestResult>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.id);
    return out;
}

// The ids of the k items whose stored position is nearest to the projected query,
// by brute force over the index.
std::vector<std::string> brute_force_nearest(const KorvalenPipeline& p, std::span<const double> q, std::size_t k) {
    // The query goes through the pipeline's own projection, so its distances are measured in the
    // same space as the stored positions.
    const SphericalPoint pq = p.projection().project(q);
    std::vector<std::pair<double, std::string>> all;
    // Every id from ids() is assumed to be found by find_item; the position read is the one stored
    // on the item.
    for (const std::string& id : p.ids()) all.emplace_back(angular_distance(pq, p.find_item(id)->position), id);
    // stable_sort leaves items at equal distance in ids() order, so ties rank by index. The
    // equality check against default_nearest therefore also requires the pipeline to order tied
    // items by index.
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    // Caps k at the item count: k = 40 over 20 items yields all 20.
    for (std::size_t i = 0; i < std::min(k, all.size()); ++i) out.push_back(all[i].second);
    return out;
}

// A bit-exact text form of a query output (doubles as hex floats), for comparing
// two runs.
struct Show {
    // The accumulated text. Every number ends with ',' and every string with '|', so adjacent
    // fields cannot run together.
    std::string out;
    void num(double v) {
        char buf[64];
        // %a prints the exact binary value of the double (0.5 prints as 0x1p-1). Two runs whose
        // strings match therefore produced bit-identical numbers, not just close ones.
        std::snprintf(buf, sizeof buf, "%a,", v);
        out += buf;
    }
    void str(const std::string& s) { out += s + "|"; }
    // The comma operator runs the three calls left to right, fixing the field order r, theta, phi.
    void point(SphericalPoint p) { num(p.r), num(p.theta), num(p.phi); }
    void point(CartesianPoint p) { num(p.x), num(p.y), num(p.z); }
    void hits(const std::vector<pipeline::NearestResult>& hs) {
        for (const auto& h : hs) {
            str(h.id), str(h.category), num(h.distance), num(h.certainty), num(h.intensity);
            // Confidence is printed only when present, so a hit with and a hit without it never
            // render alike.
            if (h.confidence) num(h.confidence->score), num(h.confidence->level);
        }
    }
    void summary(const CategorySummary& s) {
        str(s.name), point(s.centroid), num(s.angular_spread), num(s.cap_area), num(s.exclusivity);
        num(s.voronoi_area), num(s.density), num(s.bridge_quality), num(static_cast<double>(s.member_count));
    }
    // Each overload starts with its own tag letter (N, P, G, M, C, K, D, T). Outputs of different
    // query kinds cannot collide, and an empty result still leaves its tag.
    void operator()(const std::vector<pipeline::NearestResult>& o) { out += "N:", hits(o); }
    void operator()(const std::optional<PathResult>& o) {
        out += "P:";
        // An absent path prints only "P:", with no total distance, so it differs from any found
        // path, even a one-step one.
        if (!o) return;
        num(o->total_distance);
        for (const auto& s : o->steps) str(s.id), str(s.category), num(s.cumulative_distance), num(s.hop_distance);
    }
    void operator()(const std::vector<GlobSummary>& o) {
        out += "G:";
        for (const auto& g : o) {
            num(static_cast<double>(g.id)), point(g.centroid), num(static_cast<double>(g.member_count)), num(g.radius);
            // Category names are printed with their counts in the order the glob reports them, so
            // the ordering is part of the comparison.
            for (const auto& [c, n] : g.top_categories) str(c), num(static_cast<double>(n));
        }
    }
    void operator()(const SlicingManifold& o) { out += "M:", point(o.centroid), point(o.normal), num(o.variance_ratio); }
    void operator()(const std::optional<CategoryPath>& o) {
        out += "C:";
        if (!o) return;
        num(o->total_distance), num(o->path_confidence);
        for (const auto& s : o->steps) str(s.category_name), num(s.cumulative_distance), num(s.hop_confidence);
    }
    void operator()(const std::vector<CategorySummary>& o) {
        out += "K:";
        for (const auto& s : o) summary(s);
    }
    void operator()(const std::vector<DrillDownHit>& o) {
        out += "D:";
        for (const auto& h : o) num(static_cast<double>(h.item_index)), num(h.distance), num(h.used_inner_sphere);
    }
    void operator()(const CategoryStats& o) {
        out += "T:";
        for (const auto& s : o.summaries) summary(s);
        // Inner-sphere reports follow all the summaries, each with its category, projection type
        // and inner EVR.
        for (const auto& r : o.inner_spheres) str(r.category_name), str(r.projection_type), num(r.inner_evr);
    }
};

template <typename T>
std::string show(const Result<T, PipelineError>& r) {
    // An error renders as "error:" plus its message. An error never equals a value, and two
    // different errors differ by their text.
    if (!r) return "error:" + r.error().message();
    Show s;
    // The overload is chosen by the result's value type, so every T passed here needs a matching
    // operator() in Show.
    s(*r);
    return s.out;
}

// The error of a query result, if any.
template <typename T>
std::optional<PipelineError> error_of(const Result<T, PipelineError>& r) {
    // Gives the error for failed results and nullopt for successful ones. Callers can then handle
    // queries of different value types the same way.
    if (r) return std::nullopt;
    return r.error();
}

// For queries that return a hit vector directly rather than inside a Result (default_nearest,
// nearest_filtered, hierarchical_nearest). The output has no tag.
std::string show(const std::vector<pipeline::NearestResult>& hits) {
    Show s;
    s.hits(hits);
    return s.out;
}

// Near +x with a small lean to +y and +z, so under identity_pca its nearest items are category a
// items.
const std::vector<double> kQueryNearA{1.0, 0.15, 0.05};

}  // namespace

// Indices below 10000 are padded to four digits; wider indices print in full and are never
// truncated.
TEST_CASE("pipeline: item ids are zero-padded to four digits") {
    const std::vector<std::pair<std::size_t, const char*>> cases{
        {0, "s-0000"}, {7, "s-0007"}, {42, "s-0042"}, {999, "s-0999"},
        {9999, "s-9999"}, {10000, "s-10000"}, {123456, "s-123456"}};
    for (const auto& [index, id] : cases) {
        CAPTURE(index);
        CHECK(item_id(index) == id);
    }
}

TEST_CASE("pipeline: cat_for reads s- followed by an unsigned decimal below n") {
    const KorvalenPipeline p = build(axes_corpus(2));  // 8 items: a b c d a b c d
    // Leading zeros and a single leading '+' are accepted. A value that does not parse, or parses
    // to an index of 8 or more, gives "unknown". That covers spaces, a second sign, a minus, an
    // uppercase prefix, the empty string, and overflow past 64 bits, which does not wrap around.
    const std::vector<std::pair<const char*, const char*>> cases{
        {"s-0002", "c"},
        {"s-2", "c"},
        {"s-+2", "c"},
        {"s-0000000000000000000000007", "d"},
        {"s-0007", "d"},
        {"s-0008", "unknown"},  // == n
        {"s-99999", "unknown"},
        {"s-18446744073709551615", "unknown"},  // the largest 64-bit value, beyond n
        {"s-18446744073709551616", "unknown"},  // beyond 64 bits
        {"s-abc", "unknown"},
        {"x-1", "unknown"},
        {"s-", "unknown"},
        {"s-+", "unknown"},
        {"s-++1", "unknown"},
        {"s--1", "unknown"},
        {"s-1 ", "unknown"},
        {"s- 1", "unknown"},
        {"S-1", "unknown"},
        {"", "unknown"},
    };
    for (const auto& [id, category] : cases) {
        CAPTURE(id);
        CHECK(p.cat_for(id) == category);
    }
    // parse_item_id itself accepts the largest 64-bit value, so the "unknown" for that id above
    // comes from the range check against the item count, not from parsing.
    CHECK(parse_item_id("s-18446744073709551615") == std::optional<std::uint64_t>(18446744073709551615ull));
}

TEST_CASE("pipeline: construction errors in check order") {
    const Corpus c = axes_corpus(1);  // 4 items
    SUBCASE("3 categories, 4 embeddings") {
        // Only the first three categories are kept, while all four embeddings are passed.
        const std::vector<std::string> cats(c.categories.begin(), c.categories.begin() + 3);
        auto p = KorvalenPipeline::create(cats, c.embeddings);
        REQUIRE_FALSE(p.has_value());
        CHECK(p.error().kind == PipelineError::Kind::LengthMismatch);
        CHECK(p.error().message() == "categories length (3) must equal embeddings length (4)");
        // The same check ends every constructor.
        auto q = KorvalenPipeline::with_projection(cats, identity_pca(), c.embeddings);
        REQUIRE_FALSE(q.has_value());
        CHECK(q.error().message() == "categories length (3) must equal embeddings length (4)");
    }
    SUBCASE("2 items") {
        const std::vector<std::string> cats{"a", "b"};
        const std::vector<Embedding> embs(c.embeddings.begin(), c.embeddings.begin() + 2);
        // Both constructors report the same minimum-size error for two items. Each Result is
        // copied out of the initializer list.
        for (auto p : {KorvalenPipeline::create(cats, embs),
                       KorvalenPipeline::with_projection(cats, identity_pca(), embs)}) {
            REQUIRE_FALSE(p.has_value());
            CHECK(p.error().message() == "need at least 3 embeddings, got 2");
        }
    }
    SUBCASE("the lengths are checked before the fit") {
        const std::vector<Embedding> flat{Embedding(std::vector<double>{1, 0}), Embedding(std::vector<double>{0, 1}),
                                          Embedding(std::vector<double>{1, 1})};
        // Two categories for three 2-d embeddings would also fail the fit. LengthMismatch is
        // reported instead, showing that the length check runs first.
        auto p = KorvalenPipeline::create({"a", "b"}, flat);
        REQUIRE_FALSE(p.has_value());
        CHECK(p.error().kind == PipelineError::Kind::LengthMismatch);
    }
    SUBCASE("a failed fit") {
        const std::vector<Embedding> flat{Embedding(std::vector<double>{1, 0}), Embedding(std::vector<double>{0, 1}),
                                          Embedding(std::vector<double>{1, 1})};
        // Three 2-d embeddings cannot fit the projection. The pipeline reports ProjectionFailed
        // with the text of PcaProjection::fit's own error after a fixed prefix.
        auto p = KorvalenPipeline::create({"a", "b", "c"}, flat);
        REQUIRE_FALSE(p.has_value());
        CHECK(p.error().kind == PipelineError::Kind::ProjectionFailed);
        const auto direct = PcaProjection::fit(flat, RadialStrategy{});
        REQUIRE_FALSE(direct.has_value());
        CHECK(p.error().message() == "projection fit failed: " + direct.error().message());
    }
    SUBCASE("a caller's projection of another dimension") {
        std::vector<Embedding> wide;
        for (const Embedding& e : c.embeddings) {
            std::vector<double> v = e.values;
            // Appending 0.5 makes each embedding 4-d while identity_pca expects 3. The message
            // names the first embedding, index 0.
            v.push_back(0.5);
            wide.emplace_back(std::move(v));
        }
        auto p = KorvalenPipeline::with_projection(c.categories, identity_pca(), wide);
        REQUIRE_FALSE(p.has_value());
        CHECK(p.error().message() == "invalid input: embedding 0 has dimension 4, but the projection expects 3");
    }
}

TEST_CASE("pipeline: error display texts") {
    // Ids and category names are quoted, and a quote, a backslash and a newline inside them are
    // escaped. For example, a"b\c plus a newline becomes "a\"b\\c\n".
    const std::vector<std::pair<PipelineError, const char*>> cases{
        {PipelineError::unknown_id("s-9"), "unknown id: \"s-9\""},
        {PipelineError::unknown_id("a\"b\\c\n"), "unknown id: \"a\\\"b\\\\c\\n\""},
        {PipelineError::unknown_category("x y"), "unknown category: \"x y\""},
        {PipelineError::no_successful_trials(5), "auto_tune produced no successful trials (5 failures)"},
        {PipelineError::invalid_search_space("empty"), "invalid search space: empty"},
        {PipelineError::invalid_input("bad"), "invalid input: bad"},
    };
    for (const auto& [error, text] : cases) CHECK(error.message() == text);
}

TEST_CASE("pipeline: build keeps ids, positions, layer, warnings and configuration") {
    const Corpus corpus = axes_corpus(3);
    // Total variance 30 gives EVR 0.1, which yields exactly one Critical warning. Its message
    // starts with the EVR as a percentage with one decimal.
    const KorvalenPipeline p = build(corpus, 30.0);  // EVR 0.1
    REQUIRE(p.size() == 12);
    CHECK(p.ids().front() == "s-0000");
    CHECK(p.ids().back() == "s-0011");
    CHECK(p.categories() == corpus.categories);
    CHECK(p.unique_categories() == std::vector<std::string>{"a", "b", "c", "d"});
    CHECK(p.explained_variance_ratio() == doctest::Approx(0.1));
    for (std::size_t i = 0; i < p.size(); ++i) {
        // Positions must equal the Cartesian form of the projected embedding exactly, not just
        // approximately.
        const CartesianPoint want = spherical_to_cartesian(p.projection().project(corpus.embeddings[i].span()));
        CHECK(p.positions()[i].x == want.x);
        CHECK(p.positions()[i].y == want.y);
        CHECK(p.positions()[i].z == want.z);
        // The identity projection keeps the direction of the embedding.
        const double norm = corpus.embeddings[i].magnitude();
        CHECK(p.positions()[i].x == doctest::Approx(corpus.embeddings[i].values[0] / norm));
        const EmbeddingItem* item = p.find_item(p.ids()[i]);
        REQUIRE(item != nullptr);
        CHECK(item->magnitude == doctest::Approx(norm));
    }
    REQUIRE(p.warnings().size() == 1);
    CHECK(p.warnings()[0].severity == WarningSeverity::Critical);
    CHECK(p.warnings()[0].message.rfind("EVR=10.0% \u2014 ", 0) == 0);
    CHECK(p.category_layer().summaries.size() == 4);
    CHECK(p.min_certainty() == 0.0);
    CHECK(p.min_confidence() == 0.0);

    // With EVR 1.0 no warning is raised, and the configuration passed through build is kept
    // unchanged.
    const KorvalenPipeline healthy = build(corpus, 3.0);
    CHECK(healthy.warnings().empty());
    CHECK(healthy.config() == fast_config());

    SUBCASE("a caller's PCA keeps the configuration it is given") {
        // with_projection without a configuration uses PipelineConfig{}, whose projection kind is
        // Pca.
        auto defaults = KorvalenPipeline::with_projection(corpus.categories, identity_pca(), corpus.embeddings);
        REQUIRE(defaults.has_value());
        CHECK(defaults->config() == PipelineConfig{});
        CHECK(defaults->config().projection_kind == ProjectionKind::Pca);
        PipelineConfig umap = fast_config();
        umap.projection_kind = ProjectionKind::UmapSphere;
        // The UmapSphere kind is stored in the configuration, yet the projection actually used
        // stays the given PCA.
        const KorvalenPipeline q = build(corpus, 3.0, umap);
        CHECK(q.config().projection_kind == ProjectionKind::UmapSphere);
        CHECK(q.projection().kind() == ProjectionKind::Pca);
    }
}

TEST_CASE("pipeline: the 10001st item is s-10000") {
    Corpus corpus;
    // A slow turn in the xy plane with a small z wobble; categories cycle x, y, z by index.
    for (std::size_t i = 0; i < 10001; ++i) {
        const double a = 0.001 * static_cast<double>(i);
        corpus.embeddings.emplace_back(std::vector<double>{std::cos(a), std::sin(a), 0.3 * std::sin(3 * a)});
        corpus.categories.push_back(i % 3 == 0 ? "x" : i % 3 == 1 ? "y" : "z");
    }
    const KorvalenPipeline p = build(corpus);
    REQUIRE(p.ids().size() == 10001);
    CHECK(p.ids()[9999] == "s-9999");
    CHECK(p.ids()[10000] == "s-10000");
    // 10000 % 3 == 1, so item s-10000 is in category y.
    CHECK(p.cat_for("s-10000") == "y");
    CHECK(p.find_item("s-10000") != nullptr);
}

TEST_CASE("pipeline: the Nearest query is the plain spatial search unless routing applies") {
    const Corpus corpus = axes_corpus(5);
    struct Case {
        const char* name;
        double total_variance;
        double alpha;
        std::uint64_t groups;
    };
    // EVR >= 0.9; alpha 0; one domain group of everything (no group inner spheres).
    const std::vector<Case> cases{{"high evr", 3.0, 10.0, 2}, {"alpha 0", 30.0, 0.0, 2}, {"one group", 30.0, 10.0, 1}};
    for (const Case& c : cases) {
        CAPTURE(c.name);
        PipelineConfig config = fast_config();
        // min_size 3 with a negative required improvement builds inner spheres for every group.
        // The plain search here is therefore due to the routing conditions, not to missing
        // spheres.
        config.inner_sphere.min_size = 3;
        config.inner_sphere.min_evr_improvement = -1.0;  // every group gets an inner sphere
        config.routing.group_routing_alpha = c.alpha;
        config.routing.num_domain_groups = c.groups;
        const KorvalenPipeline p = build(corpus, c.total_variance, config);
        // k = 0 must give no hits, and k = 40 exceeds the 20 items, so all of them are returned.
        for (const std::size_t k : {0, 1, 3, 7, 40}) {
            const auto hits = p.default_nearest(kQueryNearA, k);
            // Without routing, default_nearest matches nearest_filtered bit for bit and the
            // brute-force ranking by stored position. nearest wraps the same hits in a Result.
            CHECK(show(hits) == show(p.nearest_filtered(kQueryNearA, k)));
            CHECK(ids_of(hits) == brute_force_nearest(p, kQueryNearA, k));
            auto out = p.nearest(kQueryNearA, k);
            REQUIRE(out.has_value());
            CHECK(show(*out) == show(hits));
        }
        // There are exactly five a items, and all of them lie nearer the query than any other
        // item.
        const auto hits = p.nearest_filtered(kQueryNearA, 5);
        REQUIRE(hits.size() == 5);
        for (const auto& h : hits) {
            CHECK(h.category == "a");
            const EmbeddingItem* item = p.find_item(h.id);
            // Certainty and intensity are copied from the item's projection, and the distance is
            // recomputed exactly from the stored position.
            CHECK(h.certainty == item->projected->certainty);
            CHECK(h.intensity == item->projected->intensity);
            CHECK(h.distance == angular_distance(p.projection().project(kQueryNearA), item->position));
            REQUIRE(h.confidence.has_value());
            // The score comes from confidence_for using the pipeline's EVR and the hit's
            // certainty.
            CHECK(h.confidence->score == confidence_for(p.explained_variance_ratio(), h.certainty).score);
        }
    }
}

TEST_CASE("pipeline: Nearest drills into the nearest domain group when the projection is weak") {
    const Corpus corpus = axes_corpus(5);
    PipelineConfig config = fast_config();
    config.inner_sphere.min_size = 3;
    config.inner_sphere.min_evr_improvement = -1.0;
    config.routing.num_domain_groups = 2;
    config.routing.group_routing_alpha = 10.0;  // above every d1/d2 <= 1
    const KorvalenPipeline p = build(corpus, 30.0, config);
    const CategoryLayer& layer = p.category_layer();
    REQUIRE(layer.domain_groups.size() == 2);
    REQUIRE(layer.group_inner_spheres.size() == 2);

    // The group whose centroid is nearest to the projected query, by brute force.
    const SphericalPoint q = p.projection().project(kQueryNearA);
    const double d0 = angular_distance(q, layer.domain_groups[0].centroid);
    const double d1 = angular_distance(q, layer.domain_groups[1].centroid);
    // Picks the group whose centroid is nearer the projected query; an exact tie picks group 0.
    const std::size_t g = d1 < d0 ? 1 : 0;
    const auto& names = layer.domain_groups[g].category_names;
    CHECK(std::find(names.begin(), names.end(), "a") != names.end());

    const auto hits = p.default_nearest(kQueryNearA, 4);
    // Drill-down results refer to items by index, so each hit's id is looked up in ids() at that
    // index. Hits and drill-down results must agree in order and distance.
    const auto drilled = drill_down_group(layer, g, kQueryNearA, 4);
    REQUIRE(hits.size() == drilled.size());
    REQUIRE(hits.size() == 4);
    for (std::size_t i = 0; i < hits.size(); ++i) {
        CHECK(hits[i].id == p.ids()[drilled[i].item_index]);
        CHECK(hits[i].distance == drilled[i].distance);
        CHECK(std::find(names.begin(), names.end(), hits[i].category) != names.end());
    }

    SUBCASE("alpha at or below d1/d2 keeps the plain search") {
        PipelineConfig strict = config;
        // Alpha is set exactly to the smaller-to-larger distance ratio. The plain search is still
        // used, so routing needs alpha strictly above that ratio.
        strict.routing.group_routing_alpha = std::min(d0, d1) / std::max(d0, d1);
        const KorvalenPipeline s = build(corpus, 30.0, strict);
        CHECK(show(s.default_nearest(kQueryNearA, 4)) == show(s.nearest_filtered(kQueryNearA, 4)));
    }
}

TEST_CASE("pipeline: hierarchical nearest") {
    const Corpus corpus = axes_corpus(5);
    PipelineConfig config = fast_config();
    config.routing.num_domain_groups = 2;
    config.inner_sphere.min_size = 1000;  // no inner spheres: drill-downs use the stored positions

    SUBCASE("at or above the low-EVR threshold it is the plain search") {
        // The threshold equals the EVR of 0.1, and at equality the plain search is used.
        config.routing.low_evr_threshold = 0.1;
        const KorvalenPipeline p = build(corpus, 30.0, config);  // EVR 0.1
        CHECK(show(p.hierarchical_nearest(kQueryNearA, 6)) == show(p.nearest_filtered(kQueryNearA, 6)));
    }
    SUBCASE("below it the nearest group's categories are searched") {
        // With the default low-EVR threshold, an EVR of 0.1 counts as below it, so the
        // hierarchical path is taken.
        const KorvalenPipeline p = build(corpus, 30.0, config);
        const CategoryLayer& layer = p.category_layer();
        REQUIRE(layer.domain_groups.size() == 2);
        const SphericalPoint q = p.projection().project(kQueryNearA);
        const std::size_t g = angular_distance(q, layer.domain_groups[1].centroid) <
                                      angular_distance(q, layer.domain_groups[0].centroid)
                                  ? 1
                                  : 0;
        const std::set<std::string> group_cats(layer.domain_groups[g].category_names.begin(),
                                               layer.domain_groups[g].category_names.end());
        // Brute force: the group's items by angular distance of their stored positions.
        std::vector<std::pair<double, std::string>> all;
        for (std::size_t i = 0; i < p.size(); ++i) {
            // Membership is judged by the corpus category of each item, kept in index order, so
            // stable_sort breaks ties by index.
            if (group_cats.count(corpus.categories[i]) == 0) continue;
            // Distances use the category layer's own item positions, which drill-downs read when
            // no inner sphere exists.
            all.emplace_back(angular_distance(q, layer.item_positions[i]), p.ids()[i]);
        }
        std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        // k = 100 exceeds the group's item count, so the result is capped at the group size.
        for (const std::size_t k : {1, 4, 9, 100}) {
            CAPTURE(k);
            const auto hits = p.hierarchical_nearest(kQueryNearA, k);
            REQUIRE(hits.size() == std::min(k, all.size()));
            for (std::size_t i = 0; i < hits.size(); ++i) {
                CHECK(hits[i].id == all[i].second);
                CHECK(hits[i].distance == doctest::Approx(all[i].first));
            }
        }
        // An empty drill-down falls back to the plain search (which is empty too for k 0).
        CHECK(p.hierarchical_nearest(kQueryNearA, 0).empty());
    }
}

TEST_CASE("pipeline: SimilarAbove keeps index order and recomputes distances") {
    const KorvalenPipeline p = build(axes_corpus(4));
    const SphericalPoint q = p.projection().project(kQueryNearA);
    SUBCASE("every item below cosine -1") {
        // Every cosine is at least -1, so a threshold of -5 admits every item. They come in the
        // spatial index's traversal order, not sorted by distance.
        auto out = p.similar_above(kQueryNearA, -5.0);
        REQUIRE(out.has_value());
        const auto& hits = *out;
        CHECK(hits.size() == p.size());
        std::vector<std::string> index_order;
        p.embedding_index().spatial_index().for_each_item([&](const EmbeddingItem& it) { index_order.push_back(it.id); });
        CHECK(ids_of(hits) == index_order);
    }
    SUBCASE("a threshold matches brute force") {
        for (const double min_cos : {0.99, 0.9, 0.5, 0.0}) {
            CAPTURE(min_cos);
            auto out = p.similar_above(kQueryNearA, min_cos);
            REQUIRE(out.has_value());
            const auto& hits = *out;
            std::set<std::string> want;
            for (const std::string& id : p.ids()) {
                // A cosine threshold becomes an angular one through acos, and the bound is
                // inclusive. For example, 0.5 becomes π/3 ≈ 1.047 radians.
                if (angular_distance(q, p.find_item(id)->position) <= std::acos(min_cos)) want.insert(id);
            }
            const auto got_ids = ids_of(hits);
            // Compared as sets because the hits follow index order rather than distance.
            CHECK(std::set<std::string>(got_ids.begin(), got_ids.end()) == want);
            for (const auto& h : hits) CHECK(h.distance == angular_distance(q, p.find_item(h.id)->position));
        }
    }
}

TEST_CASE("pipeline: ConceptPath") {
    const KorvalenPipeline p = build(axes_corpus(4));
    // The source is checked before the target. An id such as "s-+1", which cat_for would parse, is
    // still unknown here because ids must match exactly.
    const std::vector<std::tuple<const char*, const char*, const char*>> errors{
        {"zz", "s-0001", "unknown id: \"zz\""},
        {"zz", "yy", "unknown id: \"zz\""},  // the source is reported first
        {"s-0001", "yy", "unknown id: \"yy\""},
        {"s-+1", "s-0001", "unknown id: \"s-+1\""},  // ids are matched exactly
    };
    for (const auto& [source, target, text] : errors) {
        auto out = p.concept_path(source, target, 3);
        REQUIRE_FALSE(out.has_value());
        CHECK(out.error().kind == PipelineError::Kind::UnknownId);
        CHECK(out.error().message() == text);
    }

    // A path from an item to itself is one step of zero length. Item 3 is the first d item.
    auto same = p.concept_path("s-0003", "s-0003", 3);
    REQUIRE(same.has_value());
    const auto& one = *same;
    REQUIRE(one.has_value());
    REQUIRE(one->steps.size() == 1);
    CHECK(one->steps[0].category == "d");
    CHECK(one->total_distance == 0.0);

    // a (item 0) to b (item 1) through the neighbour graph.
    auto out = p.concept_path("s-0000", "s-0001", 4);
    REQUIRE(out.has_value());
    const auto& path = *out;
    REQUIRE(path.has_value());
    // The pipeline's path must match the embedding index's own path step for step.
    const auto direct = p.embedding_index().concept_path("s-0000", "s-0001", 4);
    REQUIRE(direct.has_value());
    REQUIRE(path->steps.size() == direct->steps.size());
    CHECK(path->total_distance == direct->total_distance);
    CHECK(path->steps.front().id == "s-0000");
    CHECK(path->steps.back().id == "s-0001");
    // Each step's cumulative distance should be the running sum of hop distances; Approx allows
    // for rounding in the sum.
    double cumulative = 0.0;
    for (std::size_t i = 0; i < path->steps.size(); ++i) {
        CHECK(path->steps[i].category == p.cat_for(path->steps[i].id));
        CHECK(path->steps[i].id == direct->steps[i].id);
        cumulative += path->steps[i].hop_distance;
        CHECK(path->steps[i].cumulative_distance == doctest::Approx(cumulative));
        // No step of an item path carries a bridge strength.
        CHECK_FALSE(path->steps[i].bridge_strength.has_value());
    }

    // graph_k 0 links nothing: no path between distinct items.
    auto disconnected = p.concept_path("s-0000", "s-0001", 0);
    REQUIRE(disconnected.has_value());
    CHECK_FALSE(disconnected->has_value());
}

TEST_CASE("pipeline: DetectGlobs and LocalManifold") {
    const Corpus corpus = axes_corpus(6);
    const KorvalenPipeline p = build(corpus);

    // Asking for four globs over four well-separated directions should split the 24 items into
    // four single-category groups of 6.
    auto out = p.detect_globs(4, 10);
    REQUIRE(out.has_value());
    const auto& globs = *out;
    REQUIRE(globs.size() == 4);
    std::set<std::string> leaders;
    std::size_t total = 0;
    for (const GlobSummary& g : globs) {
        // Four well-separated directions: each glob is one whole category.
        REQUIRE(g.top_categories.size() == 1);
        CHECK(g.top_categories[0].second == 6);
        CHECK(g.member_count == 6);
        leaders.insert(g.top_categories[0].first);
        total += g.member_count;
        // Items lean off their axis by at most 0.2 in each perpendicular direction, which keeps
        // every glob's radius small.
        CHECK(g.radius < 0.3);
    }
    CHECK(leaders == std::set<std::string>{"a", "b", "c", "d"});
    CHECK(total == p.size());

    // Two clusters over four categories: at most three categories reported, most
    // frequent first.
    auto two = p.detect_globs(2, 10);
    REQUIRE(two.has_value());
    for (const GlobSummary& g : *two) {
        CHECK(g.top_categories.size() <= 3);
        for (std::size_t i = 1; i < g.top_categories.size(); ++i) {
            CHECK(g.top_categories[i - 1].second >= g.top_categories[i].second);
        }
    }

    // With no glob count given, the count is chosen by the detection itself. The pipeline must
    // match GlobResult::detect run on the same positions and ids.
    auto auto_k = p.detect_globs(std::nullopt, 10);
    REQUIRE(auto_k.has_value());
    const auto detected = GlobResult::detect(p.positions(), p.ids(), std::nullopt, 10);
    CHECK(auto_k->size() == detected.globs.size());

    auto m = p.local_manifold(kQueryNearA, 5);
    REQUIRE(m.has_value());
    const auto& manifold = *m;
    // The pipeline's manifold must equal fit_local run on the projected query in Cartesian form,
    // over the stored positions, with the same neighbour count.
    const SlicingManifold want = SlicingManifold::fit_local(
        spherical_to_cartesian(p.projection().project(kQueryNearA)), p.positions(), 5);
    CHECK(manifold.centroid.x == want.centroid.x);
    CHECK(manifold.normal.z == want.normal.z);
    CHECK(manifold.variance_ratio == want.variance_ratio);
    // The neighbourhood of the query lies around +x.
    CHECK(manifold.centroid.x > 0.9);
}

TEST_CASE("pipeline: category queries and unknown categories") {
    const KorvalenPipeline p = build(axes_corpus(4));
    // The lambdas delay each call until the loop runs it, and error_of reduces results of
    // different types to their errors. Category names are case sensitive, so "A" is unknown.
    const std::vector<std::pair<std::function<std::optional<PipelineError>()>, const char*>> errors{
        {[&] { return error_of(p.category_concept_path("zz", "a")); }, "unknown category: \"zz\""},
        {[&] { return error_of(p.category_concept_path("zz", "yy")); }, "unknown category: \"zz\""},
        {[&] { return error_of(p.category_concept_path("a", "yy")); }, "unknown category: \"yy\""},
        {[&] { return error_of(p.category_neighbors("A", 2)); }, "unknown category: \"A\""},
        {[&] { return error_of(p.drill_down("q\"", kQueryNearA, 2)); }, "unknown category: \"q\\\"\""},
    };
    for (const auto& [query, text] : errors) {
        const std::optional<PipelineError> error = query();
        REQUIRE(error.has_value());
        CHECK(error->kind == PipelineError::Kind::UnknownCategory);
        CHECK(error->message() == text);
    }

    auto path = p.category_concept_path("a", "c");
    REQUIRE(path.has_value());
    const auto& cp = *path;
    REQUIRE(cp.has_value());
    CHECK(cp->steps.front().category_name == "a");
    CHECK(cp->steps.back().category_name == "c");

    auto neighbors = p.category_neighbors("a", 2);
    REQUIRE(neighbors.has_value());
    const auto& ns = *neighbors;
    REQUIRE(ns.size() == 2);
    // The pipeline's neighbours must match category_neighbors called on its layer directly.
    const auto want = category_neighbors(p.category_layer(), "a", 2);
    CHECK(ns[0].name == want[0].name);
    CHECK(ns[1].name == want[1].name);
    // d sits at -x, opposite a: never among a's two nearest.
    CHECK(ns[0].name != "d");
    CHECK(ns[1].name != "d");

    // The query lies near +y; drilling into b returns only b items, and there are enough of them
    // for all 3 requested.
    auto drill = p.drill_down("b", std::vector<double>{0.1, 1.0, 0.0}, 3);
    REQUIRE(drill.has_value());
    const auto& hits = *drill;
    REQUIRE(hits.size() == 3);
    for (const auto& h : hits) CHECK(p.categories()[h.item_index] == "b");

    auto stats = p.category_stats();
    REQUIRE(stats.has_value());
    CHECK(stats->summaries.size() == 4);

    SUBCASE("categories below min_category_size are unknown") {
        PipelineConfig config = fast_config();
        // Raising the size limit above every category's 4 members leaves the layer with no
        // categories. Queries by category name then fail, while items keep their names.
        config.min_category_size = 5;  // every category has 4 members
        const KorvalenPipeline empty = build(axes_corpus(4), 3.0, config);
        CHECK(empty.unique_categories().empty());
        auto s = empty.category_stats();
        REQUIRE(s.has_value());
        CHECK(s->summaries.empty());
        CHECK(s->inner_spheres.empty());
        auto cpath = empty.category_concept_path("a", "zz");
        REQUIRE_FALSE(cpath.has_value());
        CHECK(cpath.error().message() == "unknown category: \"a\"");
        // Items keep their category names all the same.
        CHECK(empty.cat_for("s-0000") == "a");
        // An item whose category is not in the layer has no category index.
        CHECK(empty.metric_points().category_indices[0] == std::nullopt);
    }
}

TEST_CASE("pipeline: confidence score and level") {
    struct Case {
        double evr, certainty, score;
        int level;
    };
    // Each row pairs an EVR and a certainty with the expected score and integer level. Scores are
    // compared with Approx and levels exactly.
    const std::vector<Case> cases{
        {1.0, 1.0, 1.0, 3},
        {0.1, 1.0, 0.1, 2},  // exactly 0.1 is not above 0.1
        {0.5, 0.25, 0.0625, 2},
        {0.03, 1.0, 0.03, 1},
        {0.005, 1.0, 0.005, 0},
        {1.0, 0.0, 0.0, 0},
        {1.0, 1e-6, 1e-8, 0},  // sqrt(c) below the 0.01 floor
    };
    for (const Case& c : cases) {
        CAPTURE(c.evr);
        CAPTURE(c.certainty);
        const Confidence got = confidence_for(c.evr, c.certainty);
        CHECK(got.score == doctest::Approx(c.score));
        CHECK(static_cast<int>(got.level) == c.level);
    }
}

TEST_CASE("pipeline: metric points") {
    const Corpus corpus = axes_corpus(3);
    PipelineConfig config = fast_config();
    const KorvalenPipeline p = build(corpus, 3.0, config);
    const MetricPoints& m = p.metric_points();
    // Repeated calls return the same object, so the metric points are computed once and then
    // reused.
    CHECK(&m == &p.metric_points());  // built once
    REQUIRE(m.positions.size() == p.size());
    REQUIRE(m.category_indices.size() == p.size());
    for (std::size_t i = 0; i < p.size(); ++i) {
        const SphericalPoint want = p.find_item(p.ids()[i])->position;
        CHECK(m.positions[i].theta == want.theta);
        CHECK(m.positions[i].phi == want.phi);
        // Indices come from the layer's category_index. Item 0 is in a, index 0, and item 3 is in
        // d, index 3.
        CHECK(m.category_indices[i] == p.category_layer().category_index(corpus.categories[i]));
    }
    CHECK(m.category_indices[0] == std::optional<std::size_t>(0));
    CHECK(m.category_indices[3] == std::optional<std::size_t>(3));
}

namespace {

// One of every query kind, one line each; `q` is the query embedding of those
// that read one.
std::string every_query(const KorvalenPipeline& p, const std::vector<double>& q) {
    std::string out;
    // The generic lambda picks the show overload from each result's type and ends each result with
    // a newline.
    const auto line = [&](const auto& result) { out += show(result) + "\n"; };
    line(p.nearest(q, 5));
    line(p.similar_above(q, 0.8));
    line(p.concept_path("s-0000", "s-0021", 5));
    line(p.concept_path("s-0002", "s-0031", 7));
    line(p.detect_globs(std::nullopt, 6));
    line(p.local_manifold(q, 8));
    line(p.category_concept_path("a", "d"));
    line(p.category_neighbors("b", 3));
    line(p.drill_down("c", q, 4));
    line(p.category_stats());
    // A path to an id that does not exist, so an error line is part of every compared output.
    line(p.concept_path("s-0000", "nope", 5));
    return out;
}

std::string run_all(const KorvalenPipeline& p) {
    const std::vector<double> q{0.7, 0.6, 0.2};
    // hierarchical_nearest returns a plain vector, so it is shown separately from the
    // Result-returning queries.
    return every_query(p, q) + show(p.hierarchical_nearest(q, 6)) + "\n";
}

}  // namespace

TEST_CASE("pipeline: two builds from the same input are identical") {
    // A fitted PCA over 5-d embeddings, default routing.
    Corpus corpus = axes_corpus(10);
    // Two extra components make the embeddings 5-d, so new_with_config fits a real PCA instead of
    // using a given one.
    for (std::size_t i = 0; i < corpus.embeddings.size(); ++i) {
        auto& v = corpus.embeddings[i].values;
        v.push_back(0.3 * std::sin(0.9 * static_cast<double>(i)));
        v.push_back(0.2 * std::cos(1.3 * static_cast<double>(i)));
    }
    auto a = KorvalenPipeline::new_with_config(corpus.categories, corpus.embeddings, fast_config());
    auto b = KorvalenPipeline::new_with_config(corpus.categories, corpus.embeddings, fast_config());
    REQUIRE(a.has_value());
    REQUIRE(b.has_value());
    const std::vector<double> q{0.7, 0.6, 0.2, 0.1, -0.1};
    CHECK(every_query(*a, q) == every_query(*b, q));
    for (std::size_t i = 0; i < a->size(); ++i) {
        // memcmp compares raw bytes, so even a sign-of-zero difference between two builds fails
        // the check.
        CHECK(std::memcmp(&a->positions()[i], &b->positions()[i], sizeof(CartesianPoint)) == 0);
    }
}

TEST_CASE("pipeline: concurrent queries agree with sequential ones") {
    const Corpus corpus = axes_corpus(40);  // 160 items
    PipelineConfig config = fast_config();
    config.inner_sphere.min_size = 10;
    config.inner_sphere.min_evr_improvement = -1.0;
    config.routing.num_domain_groups = 2;
    const KorvalenPipeline p = build(corpus, 6.0, config);  // EVR 0.5: routing active
    const std::string want = run_all(p);

    constexpr int kThreads = 4;
    std::vector<std::string> got(kThreads);
    // Each thread records the metric points it sees, to check that all of them get the one cached
    // object.
    std::vector<const MetricPoints*> metric(kThreads);
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value and the rest by reference. Each thread writes only its own
            // slot of got and metric, so the threads never write the same element.
            threads.emplace_back([&, t] {
                metric[t] = &p.metric_points();
                std::string all;
                // Five rounds repeat the queries under contention; only the last round's output is
                // kept and compared.
                for (int round = 0; round < 5; ++round) all = run_all(p);
                got[t] = all;
            });
        }
        // All threads are joined before any result is checked.
        for (auto& th : threads) th.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        CHECK(got[t] == want);
        CHECK(metric[t] == &p.metric_points());
    }
}

TEST_CASE("pipeline: a copy answers like the original") {
    const KorvalenPipeline p = build(axes_corpus(6));
    const std::string want = run_all(p);
    KorvalenPipeline copy = p;
    CHECK(run_all(copy) == want);
    // The copy builds its own metric points over all items.
    CHECK(copy.metric_points().positions.size() == p.size());
    const KorvalenPipeline moved = std::move(copy);
    CHECK(run_all(moved) == want);
}

TEST_CASE("pipeline: the result filter drops hits whose certainty is NaN") {
    Corpus corpus = axes_corpus(3);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Item 5 gets a NaN x component, so its projected certainty is NaN.
    corpus.embeddings[5] = Embedding(std::vector<double>{nan, 0.2, 0.1});
    const KorvalenPipeline p = build(corpus);
    const EmbeddingItem* bad = p.find_item("s-0005");
    REQUIRE(bad != nullptr);
    REQUIRE(std::isnan(bad->projected->certainty));
    const auto near = p.nearest_filtered(kQueryNearA, 100);
    // Only the NaN item is dropped, from both nearest_filtered and nearest; every other item is
    // still returned.
    CHECK(near.size() == p.size() - 1);
    for (const auto& h : near) CHECK(h.id != "s-0005");
    auto out = p.nearest(kQueryNearA, 100);
    REQUIRE(out.has_value());
    CHECK(out->size() == p.size() - 1);
}

TEST_CASE("pipeline: the largest counts behave as 'all'") {
    const KorvalenPipeline p = build(axes_corpus(3));
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    const auto nearest = p.nearest(kQueryNearA, kMax);
    REQUIRE(nearest.has_value());
    CHECK(nearest->size() == 12);
    const auto neighbors = p.category_neighbors("a", kMax);
    REQUIRE(neighbors.has_value());
    // Category a has three other categories as neighbours, and drilling into a finds its 3
    // members.
    CHECK(neighbors->size() == 3);
    const auto drill = p.drill_down("a", kQueryNearA, kMax);
    REQUIRE(drill.has_value());
    CHECK(drill->size() == 3);
    CHECK(p.hierarchical_nearest(kQueryNearA, kMax).size() == 12);
    // Maximum counts for both arguments must still yield at least one glob, not an error or an
    // empty result.
    auto globs = p.detect_globs(kMax, kMax);
    REQUIRE(globs.has_value());
    CHECK_FALSE(globs->empty());
    auto manifold = p.local_manifold(kQueryNearA, kMax);
    REQUIRE(manifold.has_value());
    auto path = p.concept_path("s-0000", "s-0004", kMax);
    REQUIRE(path.has_value());
    CHECK(path->has_value());  // every item links to every other
}

TEST_CASE("pipeline: reassembled from its saved parts it answers as the built one") {
    const Corpus corpus = axes_corpus(8);
    auto built = KorvalenPipeline::create(corpus.categories, corpus.embeddings);
    REQUIRE(built);
    const KorvalenPipeline& p = *built;
    std::vector<EmbeddingItem> items;
    for (const std::string& id : p.ids()) {
        const EmbeddingItem* item = p.find_item(id);
        REQUIRE(item != nullptr);
        items.push_back(*item);
        items.back().id = "ignored";  // ids are given again, in corpus order
    }
    // The parts are passed back as the built pipeline reports them. Ids are regenerated from item
    // order, so the "ignored" ids on the items do not survive.
    const KorvalenPipeline copy = KorvalenPipeline::from_saved_parts(
        p.projection(), p.categories(), items, p.positions(), p.category_layer(), p.warnings(), p.config(),
        p.explained_variance_ratio());
    CHECK(copy.ids() == p.ids());
    CHECK(copy.positions() == p.positions());
    CHECK(copy.category_layer().summaries == p.category_layer().summaries);
    CHECK(copy.category_layer().graph == p.category_layer().graph);
    CHECK(copy.explained_variance_ratio() == p.explained_variance_ratio());
    for (std::size_t i = 0; i < corpus.embeddings.size(); i += 5) {
        const auto q = corpus.embeddings[i].span();
        // Hits and paths are compared with operator==, not through Show, so equality is by the
        // types' own comparison.
        CHECK(copy.default_nearest(q, 6) == p.default_nearest(q, 6));
        CHECK(copy.hierarchical_nearest(q, 4) == p.hierarchical_nearest(q, 4));
    }
    const auto a = copy.concept_path("s-0000", "s-0013", 5);
    const auto b = p.concept_path("s-0000", "s-0013", 5);
    REQUIRE(a);
    REQUIRE(b);
    CHECK(*a == *b);
}
