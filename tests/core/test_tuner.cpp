/*
 * Exercises the tuning layer. Covered are the search space's grid enumeration, sampling,
 * validation and JSON form, the TPE helpers behind Bayesian search, auto_tune's strategies and
 * best-trial rules, and the projection cache keyed by projection_key. Sampling checks replay an
 * identically seeded SplitMix64 by hand, so each call is pinned to the exact number of draws it
 * consumes. Cache tests count fits and hits through TuneCacheStats: trials whose projection keys
 * are equal must reuse a single fitted projection.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "doctest.h"
#include "projection/rng.h"
#include "support/contract.h"
#include "tuning/search_space.h"
#include "tuning/tpe.h"
#include "tuning/tuner.h"
#include "test_corpus.h"

using namespace korvalen;

namespace {

using Corpus = LabelledCorpus;

Corpus clusters(std::size_t k, std::size_t per, std::size_t dim = 8) { return sine_clusters(k, per, dim, 0.4); }

PipelineConfig fast_base() { return sampled_config(1000); }

// Limiting the default space to one projection kind leaves only the 729-point PCA block in the
// grid.
SearchSpace pca_space() {
    SearchSpace s;
    s.projection_kinds = {ProjectionKind::Pca};
    return s;
}

// Scores pipelines from a fixed list, in call order (the last value repeats).
class ScriptedMetric final : public QualityMetric {
public:
    explicit ScriptedMetric(std::vector<double> scores) : scores_(std::move(scores)) {}
    std::string name() const override { return "scripted"; }
    double score(const KorvalenPipeline&) const override {
        // std::min clamps the index, so calls past the end of the list keep returning its last
        // score. calls_ is mutable because score is const.
        const double s = scores_[std::min(calls_, scores_.size() - 1)];
        ++calls_;
        return s;
    }

private:
    std::vector<double> scores_;
    mutable std::size_t calls_ = 0;
};

// Only the kind, the group count and the score are set; every other field keeps its default.
TrialRecord trial(ProjectionKind kind, std::uint64_t groups, double score) {
    TrialRecord t;
    t.config.projection_kind = kind;
    t.config.routing.num_domain_groups = groups;
    t.score = score;
    return t;
}

}  // namespace

TEST_CASE("search space: default grid size and mixed-radix order") {
    const SearchSpace d = SearchSpace::default_space();
    // 7290 is the 729-point PCA block plus 729 · 9 for the Laplacian block, whose two extra axes
    // have three values each.
    CHECK(d.grid_cardinality() == 7290u);
    const PipelineConfig base = fast_base();
    // An index equal to the cardinality is one past the end and yields no config.
    CHECK_FALSE(d.config_at_index(7290, base).has_value());

    const SearchSpace p = pca_space();
    REQUIRE(p.grid_cardinality() == 729u);
    // Index 0 takes the first value on every axis.
    const PipelineConfig c0 = *p.config_at_index(0, base);
    CHECK(c0.routing.num_domain_groups == 3);
    CHECK(c0.routing.low_evr_threshold == 0.25);
    CHECK(c0.bridges.overlap_artifact_territorial == 0.2);
    CHECK(c0.bridges.threshold_base == 0.4);
    CHECK(c0.bridges.threshold_evr_penalty == 0.2);
    CHECK(c0.inner_sphere.min_evr_improvement == 0.05);
    CHECK(c0.spatial == base.spatial);  // knobs outside the space keep the base
    CHECK(p.config_at_index(1, base)->routing.num_domain_groups == 5);
    // num_domain_groups is the fastest digit with three values. Index 1 moves it to its second
    // value; index 3 wraps it back to 3 and carries into low_evr_threshold.
    CHECK(p.config_at_index(3, base)->routing.num_domain_groups == 3);
    CHECK(p.config_at_index(3, base)->routing.low_evr_threshold == 0.35);
    // 728 is the last index, so every axis sits at its last value.
    CHECK(p.config_at_index(728, base)->inner_sphere.min_evr_improvement == 0.15);

    // The Laplacian block follows the PCA block; its axes are the slowest digits.
    const PipelineConfig l0 = *d.config_at_index(729, base);
    CHECK(l0.projection_kind == ProjectionKind::LaplacianEigenmap);
    CHECK(l0.laplacian.k_neighbors == 10);
    CHECK(l0.laplacian.active_threshold == 0.03);
    // A step of 729 changes only k_neighbors; the shared digits return to their first values.
    const PipelineConfig l1 = *d.config_at_index(729 + 729, base);
    CHECK(l1.laplacian.k_neighbors == 15);
    CHECK(l1.routing.num_domain_groups == 3);
    // k_neighbors has three values, so 3 · 729 carries into active_threshold.
    CHECK(d.config_at_index(729 + 3 * 729, base)->laplacian.active_threshold == 0.05);

    SearchSpace u = pca_space();
    u.projection_kinds = {ProjectionKind::UmapSphere, ProjectionKind::KernelPca};
    // UMAP's own axes multiply its block to 54 times the shared 729. KernelPca adds no axes of its
    // own, so its block follows at index 729 · 54.
    CHECK(u.grid_cardinality() == 729u * 54 + 729u);
    CHECK(u.config_at_index(729 * 54, base)->projection_kind == ProjectionKind::KernelPca);
}

TEST_CASE("search space: a grid size that overflows is an error") {
    SearchSpace s = pca_space();
    s.num_domain_groups.assign(1u << 16, 5);
    s.low_evr_threshold.assign(1u << 16, 0.3);
    s.threshold_base.assign(1u << 16, 0.5);
    // 2^16 values on four axes already give 2^64 combinations before the two remaining three-value
    // axes, more than a 64-bit count can hold.
    s.min_evr_improvement.assign(1u << 16, 0.1);  // 2^64 · 3 · 3
    CHECK_FALSE(s.grid_cardinality().has_value());
    CHECK(validate_search_space(s, GridSearch{}) == std::optional<std::string>("grid too large"));
    // Random search never counts the grid, so the same space passes validation there.
    CHECK_FALSE(validate_search_space(s, RandomSearch{3, 0, {}}).has_value());
}

TEST_CASE("search space: validation messages in order") {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        SearchSpace space;
        SearchStrategy strategy;
        std::optional<std::string> message;
    };
    SearchSpace no_kinds;
    no_kinds.projection_kinds.clear();
    // Both lists are empty, but projection_kinds is the one reported, so it is checked first.
    no_kinds.num_domain_groups.clear();
    SearchSpace umap_no_min_dist;
    // The UMAP axes are checked only when UMAP is among the listed kinds. The next two cases show
    // the same space passing and then failing.
    umap_no_min_dist.umap_min_dist.clear();  // not used by Pca / Laplacian
    SearchSpace umap_listed = umap_no_min_dist;
    umap_listed.projection_kinds = {ProjectionKind::Pca, ProjectionKind::UmapSphere};
    SearchSpace lap_empty;
    lap_empty.laplacian_active_threshold.clear();
    // With both axes empty, threshold_evr_penalty is the one reported for this space.
    lap_empty.threshold_evr_penalty.clear();
    const std::vector<Case> cases = {
        {no_kinds, GridSearch{}, "axis `projection_kinds` is empty"},
        {umap_no_min_dist, GridSearch{}, std::nullopt},
        {umap_listed, GridSearch{}, "axis `umap_min_dist` is empty"},
        {lap_empty, GridSearch{}, "axis `threshold_evr_penalty` is empty"},
        {SearchSpace{}, RandomSearch{0, 0, {}}, "Random search requires budget >= 1"},
        {SearchSpace{}, BayesianSearch{1, 0, nan, 0, {}}, "Bayesian search requires budget >= 2 (got 1)"},
        {SearchSpace{}, BayesianSearch{2, 1, 0.5, 0, {}}, "Bayesian search requires warmup >= 2 (got 1)"},
        {SearchSpace{}, BayesianSearch{2, 2, 0.0, 0, {}}, "Bayesian gamma must be in (0, 1), got 0"},
        {SearchSpace{}, BayesianSearch{2, 2, nan, 0, {}}, "Bayesian gamma must be in (0, 1), got NaN"},
        {SearchSpace{}, BayesianSearch{2, 2, 0.01, 0, {}}, std::nullopt},
    };
    for (const Case& c : cases) CHECK(validate_search_space(c.space, c.strategy) == c.message);
    lap_empty.threshold_evr_penalty = {0.4};
    // Once the shared axis has a value, checking the Laplacian kind alone reports its own empty
    // axis.
    CHECK(lap_empty.check_axes_non_empty(ProjectionKind::LaplacianEigenmap) ==
          std::optional<std::string>("axis `laplacian_active_threshold` is empty"));
}

TEST_CASE("search space: sampling draws 7, 9 or 11 numbers and is seeded") {
    const PipelineConfig base = fast_base();
    // These counts match one draw for the projection kind plus one per axis of that family: six
    // shared axes, two more for Laplacian, four more for UMAP.
    for (const auto& [kind, draws] : {std::pair{ProjectionKind::Pca, 7}, std::pair{ProjectionKind::KernelPca, 7},
                                      std::pair{ProjectionKind::LaplacianEigenmap, 9},
                                      std::pair{ProjectionKind::UmapSphere, 11}}) {
        SearchSpace s;
        s.projection_kinds = {kind};
        SplitMix64 rng(99), reference(99);
        const PipelineConfig c = s.sample(rng, base);
        for (int i = 0; i < draws; ++i) (void)reference.next_u64();
        // The reference generator consumed the expected number of draws. Equal states prove the
        // sample took exactly that many, no more and no fewer.
        CHECK(rng.state() == reference.state());
        CHECK(c.projection_kind == kind);
    }
    const SearchSpace d;
    SplitMix64 a(5), b(5);
    // Generators with equal seeds produce identical configs across twenty successive samples.
    for (int i = 0; i < 20; ++i) CHECK(d.sample(a, base) == d.sample(b, base));
    // A pick is min(⌊L·u⌋, L − 1) of one draw.
    SplitMix64 r(1), r2(1);
    CHECK(uniform_pick(r, 3) == static_cast<std::size_t>(std::floor(3 * r2.next_f64())));
}

TEST_CASE("search space: object form") {
    const SearchSpace d;
    const json::Value v = search_space_to_value(d);
    // One key per axis, thirteen in all, with projection_kinds written first.
    REQUIRE(v.size() == 13);
    CHECK(v.begin().key() == "projection_kinds");
    // Kinds are written by name, in the default space's order.
    CHECK(v["projection_kinds"] == json::Value::array({"Pca", "LaplacianEigenmap"}));
    const auto back = read_search_space(v);
    REQUIRE(back.has_value());
    CHECK(*back == d);

    json::Value missing = v;
    missing.erase("min_evr_improvement");
    CHECK(read_search_space(missing).error() == "missing field `min_evr_improvement`");
    json::Value extra = v;
    extra["unknown"] = 1;
    // Unknown keys are ignored rather than rejected.
    CHECK(read_search_space(extra).has_value());
    json::Value bad = v;
    bad["umap_n_epochs"] = json::Value::array({1, -2});
    CHECK(read_search_space(bad).error() ==
          "field `umap_n_epochs`: element 1: expected a non-negative integer, found integer -2");
    CHECK(read_search_space(json::Value::array()).error() == "expected an object for SearchSpace, found array");
}

TEST_CASE("tpe: good-set size and the weighted pick") {
    CHECK(tpe_good_count(2, 0.25) == 1);
    CHECK(tpe_good_count(10, 0.25) == 3);
    // The count behaves as ceil(n · gamma) clamped to [1, n − 1]: 3 · 0.95 = 2.85 rounds up to 3
    // and is capped at 2, while 4 · 0.05 = 0.2 is raised to 1.
    CHECK(tpe_good_count(3, 0.95) == 2);  // never all trials
    CHECK(tpe_good_count(4, 0.05) == 1);  // at least one

    // good = [1, 0], bad = [0, 2]: L = 3, G = 4, weights 8/3 and 4/9.
    const std::vector<std::size_t> good = {1, 0}, bad = {0, 2};
    // Each value's share is its count plus one over set size plus value count. Good: (1+1)/3 and
    // (0+1)/3. Bad: (0+1)/4 and (2+1)/4. The weights are the ratios good/bad.
    const double w0 = (2.0 / 3.0) / (1.0 / 4.0), w1 = (1.0 / 3.0) / (3.0 / 4.0);
    for (std::uint64_t seed = 0; seed < 50; ++seed) {
        SplitMix64 rng(seed), ref(seed);
        const double t = (w0 + w1) * ref.next_f64();
        // The pick scales one draw by the total weight and returns the first index whose running
        // sum reaches it. With two values that means index 0 exactly when w0 ≥ t.
        CHECK(tpe_pick(rng, good, bad) == (w0 >= t ? 0u : 1u));
    }
    // No trial value matches: every weight is 1, so the pick is the uniform one.
    const std::vector<std::size_t> zeros(4, 0);
    std::vector<int> hist(4, 0);
    SplitMix64 rng(3);
    // With every count zero each weight is (1/4)/(1/4) = 1, so 4000 picks should land near 1000
    // per value.
    for (int i = 0; i < 4000; ++i) ++hist[tpe_pick(rng, zeros, zeros)];
    for (int h : hist) CHECK(h == doctest::Approx(1000).epsilon(0.1));
}

TEST_CASE("tpe: proposals follow the good trials; ties and NaN keep a sound order") {
    SearchSpace s = pca_space();
    s.num_domain_groups = {3, 5};
    const PipelineConfig base = fast_base();
    SUBCASE("fewer than two trials: a plain sample") {
        const std::vector<TrialRecord> one = {trial(ProjectionKind::Pca, 3, 1.0)};
        SplitMix64 a(4), b(4);
        // Below two trials, proposing consumes the same draws as a plain sample and gives the same
        // config.
        CHECK(tpe_propose(s, base, one, a, 0.25) == s.sample(b, base));
    }
    SUBCASE("the good axis value dominates") {
        // 10 trials: the best three used 7 domain groups... here 5; the rest 3.
        std::vector<TrialRecord> trials;
        for (int i = 0; i < 10; ++i) trials.push_back(trial(ProjectionKind::Pca, i < 3 ? 5 : 3, i < 3 ? 0.9 : 0.1));
        SplitMix64 rng(8);
        int fives = 0;
        // The good set holds the three 0.9 trials, all with 5 groups; the seven bad ones all have
        // 3.
        for (int i = 0; i < 400; ++i) fives += tpe_propose(s, base, trials, rng, 0.25).routing.num_domain_groups == 5;
        // weights: 5 -> (4/5)/(1/9), 3 -> (1/5)/(8/9): share 7.2 / (7.2 + 0.225) ≈ 0.97
        CHECK(fives > 360);
    }
    SUBCASE("equal scores keep evaluation order; NaN ranks last") {
        // Three equal scores: n_good = 1, the first trial. With groups 5 first the
        // pick favours 5; listing 3 first flips it.
        for (const auto& [first, other] : {std::pair<std::uint64_t, std::uint64_t>{5, 3}, {3, 5}}) {
            std::vector<TrialRecord> trials = {trial(ProjectionKind::Pca, first, 0.5),
                                               trial(ProjectionKind::Pca, other, 0.5),
                                               trial(ProjectionKind::Pca, other, 0.5)};
            SplitMix64 rng(2);
            int hits = 0;
            for (int i = 0; i < 200; ++i) hits += tpe_propose(s, base, trials, rng, 0.25).routing.num_domain_groups == first;
            CHECK(hits > 140);  // weight share (2/3)/(1/4) vs (1/3)/(3/4): ≈ 0.86
        }
        const double nan = std::numeric_limits<double>::quiet_NaN();
        std::vector<TrialRecord> trials = {trial(ProjectionKind::Pca, 3, nan), trial(ProjectionKind::Pca, 5, 0.2),
                                           trial(ProjectionKind::Pca, 3, 0.1)};
        SplitMix64 rng(2);
        int fives = 0;
        for (int i = 0; i < 200; ++i) fives += tpe_propose(s, base, trials, rng, 0.25).routing.num_domain_groups == 5;
        // Higher scores rank better and NaN ranks below every number. The good trial is therefore
        // the 0.2 one with 5 groups, giving the same ≈ 0.86 share to 5.
        CHECK(fives > 140);
    }
}

TEST_CASE("tuner: strategies, best selection and failures") {
    const Corpus c = clusters(3, 8);
    const PipelineConfig base = fast_base();
    const SearchSpace space = pca_space();

    SUBCASE("random budget 1 evaluates only the base") {
        auto r = auto_tune(c.categories, c.embeddings, space, TerritorialHealth(), RandomSearch{1, 0, {}}, base);
        REQUIRE(r.has_value());
        REQUIRE(r->report.trials.size() == 1);
        // With budget 1, trial 0 is the base config itself.
        CHECK(r->report.trials[0].config == base);
        CHECK(r->report.best_config == base);
        CHECK(r->report.metric_name == "territorial_health");
        CHECK(r->report.mean_score() == r->report.best_score);
    }
    SUBCASE("random samples follow the seeded generator; bayesian budget 2 is base plus one sample") {
        TuneCacheStats stats;
        auto r = auto_tune(c.categories, c.embeddings, space, TerritorialHealth(), RandomSearch{4, 17, {}}, base, {},
                           &stats);
        REQUIRE(r.has_value());
        SplitMix64 rng(17);
        REQUIRE(r->report.trials.size() == 4);
        // Trial 0 is the base and trials 1 to 3 are samples drawn in order from a generator seeded
        // 17.
        for (std::size_t i = 1; i < 4; ++i) CHECK(r->report.trials[i].config == space.sample(rng, base));
        CHECK(stats.projection_fits == 1);
        // The PCA space varies only knobs that projection_key ignores, so the base and all three
        // samples share one fit.
        CHECK(stats.projection_hits == 3);

        auto b = auto_tune(c.categories, c.embeddings, space, TerritorialHealth(), BayesianSearch{2, 9, 0.25, 17, {}},
                           base);
        REQUIRE(b.has_value());
        REQUIRE(b->report.trials.size() == 2);
        // The same seed 17 and a warmup of 9 make the Bayesian run's only non-base trial the same
        // sample the random run drew first.
        CHECK(b->report.trials[1].config == r->report.trials[1].config);
    }
    SUBCASE("a later equal score replaces the best; NaN never displaces a number") {
        auto r = auto_tune(c.categories, c.embeddings, space, ScriptedMetric({0.5, 0.7, 0.7, 0.2}),
                           RandomSearch{4, 3, {}}, base);
        REQUIRE(r.has_value());
        CHECK(r->report.best_score == 0.7);
        // Trials 1 and 2 both score 0.7; the later trial 2 is kept as best.
        CHECK(r->report.best_config == r->report.trials[2].config);
        CHECK(r->best.config() == r->report.trials[2].config);

        const double nan = std::numeric_limits<double>::quiet_NaN();
        auto n = auto_tune(c.categories, c.embeddings, space, ScriptedMetric({0.3, nan, 0.1}),
                           RandomSearch{3, 3, {}}, base);
        REQUIRE(n.has_value());
        CHECK(n->report.best_score == 0.3);
        // The NaN from trial 1 never replaces trial 0's 0.3, and the later 0.1 is lower.
        CHECK(n->report.best_config == n->report.trials[0].config);
    }
    SUBCASE("every trial failing") {
        const std::vector<std::string> cats = {"a", "b"};
        const std::vector<Embedding> embs = {Embedding(std::vector<double>{1, 0, 0}),
                                             Embedding(std::vector<double>{0, 1, 0})};
        auto r = auto_tune(cats, embs, space, TerritorialHealth(), RandomSearch{3, 0, {}}, base);
        REQUIRE_FALSE(r.has_value());
        // With no successful trial, the run fails, the message counts the failures and each
        // failure is kept.
        CHECK(r.error().error.message() == "auto_tune produced no successful trials (3 failures)");
        CHECK(r.error().failures.size() == 3);
        CHECK_FALSE(r.error().interrupted);
    }
    SUBCASE("an invalid space fails before any trial") {
        auto r = auto_tune(c.categories, c.embeddings, space, TerritorialHealth(), BayesianSearch{1, 2, 0.5, 0, {}},
                           base);
        REQUIRE_FALSE(r.has_value());
        // Validation runs before any trial and its message is prefixed.
        CHECK(r.error().error.message() == "invalid search space: Bayesian search requires budget >= 2 (got 1)");
    }
    SUBCASE("a stop request ends the run between trials") {
        int asked = 0;
        TuneControl control;
        // The callback returns false twice and true on its third call. asked == 3 shows it is not
        // consulted again after stopping, and a stopped run reports an interrupted error.
        control.should_stop = [&asked] { return ++asked > 2; };
        auto r = auto_tune(c.categories, c.embeddings, space, TerritorialHealth(), GridSearch{}, base, control);
        REQUIRE_FALSE(r.has_value());
        CHECK(r.error().interrupted);
        CHECK(asked == 3);
    }
    SUBCASE("grid over a small space; UMAP graphs are shared by n_neighbors") {
        SearchSpace u = pca_space();
        u.projection_kinds = {ProjectionKind::UmapSphere};
        u.umap_n_neighbors = {5};
        u.umap_n_epochs = {5, 10};
        u.umap_category_weight = {0.0};
        u.umap_min_dist = {0.1};
        u.num_domain_groups = {3};
        u.low_evr_threshold = {0.35};
        u.overlap_artifact_territorial = {0.3};
        u.threshold_base = {0.5};
        u.threshold_evr_penalty = {0.4, 0.6};
        u.min_evr_improvement = {0.1};
        TuneCacheStats stats;
        auto r = auto_tune(c.categories, c.embeddings, u, BridgeCoherence(), GridSearch{}, base, {}, &stats);
        REQUIRE(r.has_value());
        // The grid is 2 epoch values × 2 penalties = 4 trials, with no extra base trial.
        CHECK(r->report.trials.size() + r->report.failures.size() == 4);
        CHECK(r->report.umap_graphs_built == 1);
        CHECK(stats.projection_fits == 2);
        // One n_neighbors value means one UMAP graph. The two epoch counts give two fits, and each
        // fit is reused by the other penalty value.
        CHECK(stats.projection_hits == 2);
    }
}

TEST_CASE("search space: partial object forms extend a named space") {
    json::Value partial = json::Value::object();
    partial["extends"] = "default";
    partial["projection_kinds"] = json::Value::array({"UmapSphere"});
    // With "extends", any axis left out takes its value from the named space.
    const auto read = read_search_space(partial);
    REQUIRE(read.has_value());
    SearchSpace expected;
    expected.projection_kinds = {ProjectionKind::UmapSphere};
    CHECK(*read == expected);

    json::Value only_name = json::Value::object();
    only_name["extends"] = "umap";
    CHECK(read_search_space(only_name).value() == SearchSpace::umap_space());
    CHECK(SearchSpace::umap_space().projection_kinds.back() == ProjectionKind::UmapSphere);
    CHECK(named_search_space("umap") == SearchSpace::umap_space());
    CHECK(named_search_space("default") == SearchSpace::default_space());
    // Space names are case sensitive.
    CHECK_FALSE(named_search_space("Default"));

    // Without "extends" every key stays required; a bad name or a bad axis is an error.
    partial.erase("extends");
    // Without "extends", the first absent key is reported as missing.
    CHECK(read_search_space(partial).error() == "missing field `laplacian_k_neighbors`");
    only_name["extends"] = "wide";
    CHECK(read_search_space(only_name).error() ==
          "field `extends`: expected the name of a search space (one of: default, umap), found string \"wide\"");
    only_name["extends"] = "umap";
    only_name["umap_n_epochs"] = json::Value::array({1, -2});
    // Axes given alongside "extends" are still validated.
    CHECK(read_search_space(only_name).error() ==
          "field `umap_n_epochs`: element 1: expected a non-negative integer, found integer -2");
}

TEST_CASE("tuner cache: changing any field a family's fit reads misses, anything else hits") {
    using Mutation = void (*)(PipelineConfig&);
    struct Family {
        ProjectionKind kind;
        // An empty string means the family writes no record of its own; `*family.record` tests for
        // that.
        const char* record;  // the key of the family's record in the written form ("" for none)
        std::vector<Mutation> fields;
    };
    const std::vector<Family> families = {
        {ProjectionKind::LaplacianEigenmap, "laplacian",
         {[](PipelineConfig& c) { c.laplacian.k_neighbors += 1; },
          [](PipelineConfig& c) { c.laplacian.active_threshold += 0.01; }}},
        {ProjectionKind::UmapSphere, "umap",
         {[](PipelineConfig& c) { c.umap.n_neighbors += 1; },
          [](PipelineConfig& c) { c.umap.n_epochs += 1; },
          [](PipelineConfig& c) { c.umap.category_weight += 0.5; },
          [](PipelineConfig& c) { c.umap.min_dist += 0.05; },
          [](PipelineConfig& c) { c.umap.warm_start_anchor += 0.1; },
          [](PipelineConfig& c) { c.umap.seed += 1; },
          [](PipelineConfig& c) { c.umap.learning_rate += 0.01; },
          [](PipelineConfig& c) { c.umap.negative_sample_rate += 1; },
          [](PipelineConfig& c) { c.umap.neighbor_graph = NeighborGraph::hnsw; },
          [](PipelineConfig& c) { c.umap.fast_epoch = !c.umap.fast_epoch; },
          [](PipelineConfig& c) { c.umap.epochs_by_size = !c.umap.epochs_by_size; },
          [](PipelineConfig& c) { c.umap.spectral_init = !c.umap.spectral_init; }}},
        {ProjectionKind::KernelPca, "",
         {[](PipelineConfig& c) { c.kernel_pca_solver = KernelPcaProjection::Solver::Lanczos; }}},
        {ProjectionKind::Pca, "", {}},
    };
    // Knobs no fit reads: the layer, the spaces and the other families' records.
    const std::vector<Mutation> elsewhere = {
        [](PipelineConfig& c) { c.routing.num_domain_groups += 1; },
        [](PipelineConfig& c) { c.bridges.threshold_base += 0.1; },
        [](PipelineConfig& c) { c.inner_sphere.min_size += 1; },
        [](PipelineConfig& c) { c.spatial.voronoi_samples += 1; },
        [](PipelineConfig& c) { c.min_category_size += 1; },
        [](PipelineConfig& c) { c.query_space = AnswerSpace::Embedding; },
        [](PipelineConfig& c) { c.embedding_index = EmbeddingIndexKind::Exact; },
    };
    for (const Family& family : families) {
        CAPTURE(projection_kind_name(family.kind));
        PipelineConfig base;
        base.projection_kind = family.kind;
        // Every field of the family's record is listed: with all of them changed, the
        // written record (fields written only when set included) has one key per row.
        if (*family.record) {
            PipelineConfig all = base;
            for (const Mutation m : family.fields) m(all);
            // All mutations applied together must yield one written key per listed mutation. If a
            // field exists that no mutation covers, the counts differ.
            CHECK(pipeline_config_to_value(all)[family.record].size() == family.fields.size());
        }
        for (std::size_t f = 0; f < family.fields.size(); ++f) {
            CAPTURE(f);
            PipelineConfig changed = base;
            family.fields[f](changed);
            // Every field the family's fit reads must change the cache key.
            CHECK_FALSE(projection_key(changed) == projection_key(base));
        }
        for (const Family& other : families) {
            if (other.kind == family.kind) continue;
            for (const Mutation m : other.fields) {
                PipelineConfig changed = base;
                m(changed);
                // Another family's fields leave this family's key unchanged.
                CHECK(projection_key(changed) == projection_key(base));
            }
        }
        for (const Mutation m : elsewhere) {
            PipelineConfig changed = base;
            m(changed);
            CHECK(projection_key(changed) == projection_key(base));
        }
        PipelineConfig kind_changed = base;
        kind_changed.projection_kind = family.kind == ProjectionKind::Pca ? ProjectionKind::KernelPca : ProjectionKind::Pca;
        // Switching the projection kind always changes the key.
        CHECK_FALSE(projection_key(kind_changed) == projection_key(base));
    }
    // faithful reaches the UMAP fit through its preset (and nothing else's).
    PipelineConfig umap;
    umap.projection_kind = ProjectionKind::UmapSphere;
    PipelineConfig faithful = umap;
    faithful.faithful = true;
    CHECK_FALSE(projection_key(faithful) == projection_key(umap));
    PipelineConfig preset = umap;
    preset.umap = faithful_umap_config(umap.umap);
    // For UMAP, faithful gives the same key as replacing the UMAP record with its faithful preset.
    CHECK(projection_key(faithful) == projection_key(preset));
    PipelineConfig pca_faithful;
    pca_faithful.faithful = true;
    // Without UMAP, faithful leaves the key as it was.
    CHECK(projection_key(pca_faithful) == projection_key(PipelineConfig{}));
}

TEST_CASE("tuner cache: the base trial and samples equal to each other share fits") {
    const Corpus c = clusters(3, 12);
    SearchSpace u;
    u.projection_kinds = {ProjectionKind::UmapSphere};
    u.umap_n_neighbors = {5};
    u.umap_n_epochs = {5};
    u.umap_category_weight = {0.0};
    u.umap_min_dist = {0.1};
    TuneCacheStats stats;
    auto r = auto_tune(c.categories, c.embeddings, u, BridgeCoherence(), RandomSearch{3, 0, std::nullopt},
                       fast_base(), {}, &stats);
    REQUIRE(r);
    // The base is a Pca trial with its own fit. Both samples share one UMAP configuration, so the
    // second sample is the single hit.
    CHECK(stats.projection_fits == 2);  // the base (a Pca trial) and the one UMAP configuration
    CHECK(stats.projection_hits == 1);
    CHECK(r->report.umap_graphs_built == 1);
}
