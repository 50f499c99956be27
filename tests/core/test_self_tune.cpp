/*
 * Tests the self-tuning stage: the synthetic embedder against a written-out generator, config
 * validation messages, quality reweighting arithmetic, category-floor pruning, and run_self_tune's
 * stop reasons and errors. One case builds a real pipeline and recomputes every reweighted quality
 * from that pipeline's bridges and curvature z-scores, so reweight_from_base must feed
 * reweighted_quality exactly those inputs. make_concept and three_categories place each category's
 * features near its own axes, so the categories separate in the 128-value embedding.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "doctest.h"
#include "navigator/curvature.h"
#include "selftune/self_tune.h"
#include "selftune/synthetic_embed.h"

using namespace korvalen;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The embedder's arithmetic written out from its definition: the generator stepped
// in a plain loop, the noise added after the features.
std::vector<double> reference_embed(const std::vector<std::pair<std::uint64_t, double>>& features,
                                    std::uint64_t seed) {
    std::vector<double> v(128, 0.0);
    // Feature indices of 128 and above are ignored, and a later duplicate index overwrites an
    // earlier one.
    for (const auto& f : features)
        if (f.first < 128) v[f.first] = f.second;
    std::uint64_t s = seed;
    for (int j = 0; j < 128; ++j) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // Each of the 128 values gets one step of noise, the 31-bit draw in [0, 1) shifted by −0.5
        // and scaled by 0.04 into [−0.02, 0.02); the noise depends only on the seed.
        v[j] = v[j] + ((static_cast<double>(s >> 33) / 2147483648.0) - 0.5) * 0.04;
    }
    return v;
}

TunableConcept make_concept(const std::string& category, double quality, std::size_t axis, double home = 1.0,
                            double confidence = 1.0) {
    TunableConcept c;
    // The label joins category and axis, so category "t" at axis 2 becomes "t-2".
    c.label = category + "-" + std::to_string(axis);
    c.category = category;
    // Two features, the axis and (7·axis + 3) mod 128 at weight 0.4; axis 1 gives indices 1 and
    // 10.
    c.features = {{axis % 128, 1.0}, {(axis * 7 + 3) % 128, 0.4}};
    c.quality = quality;
    c.home_affinity = home;
    c.source_confidence = confidence;
    return c;
}

// Categories a, b, c of `per` concepts each around axes 0, 40 and 80.
std::vector<TunableConcept> three_categories(std::size_t per, double quality) {
    std::vector<TunableConcept> out;
    const char* names[] = {"a", "b", "c"};
    for (std::size_t k = 0; k < 3; ++k)
        for (std::size_t i = 0; i < per; ++i) {
            // Category k uses axes k·40 to k·40+4 plus a shared weight-2.0 feature at k·40+20; for
            // "b" that is 40–44 and 60.
            TunableConcept c = make_concept(names[k], quality, k * 40 + i % 5);
            c.features.push_back({k * 40 + 20, 2.0});
            out.push_back(c);
        }
    return out;
}

ConceptEmbedder seeded(std::uint64_t seed) {
    // The seed is captured by value, so the same concept always embeds to the same vector.
    return [seed](const TunableConcept& c) { return synthetic_embed(c.features, seed); };
}

}  // namespace

TEST_CASE("self-tune embedder: edge cases against the written-out arithmetic") {
    for (std::uint64_t seed : {0ull, 0xDEADBEEFull, 0xFFFFFFFFFFFFFFFFull}) {
        const std::vector<double> noise = synthetic_embed({}, seed);
        CHECK(noise == reference_embed({}, seed));
        REQUIRE(noise.size() == 128);
        // Pure noise stays within [−0.02, 0.02).
        for (double x : noise) CHECK((x >= -0.02 && x < 0.02));
        const std::vector<std::pair<std::uint64_t, double>> f{{3, 1.0}, {3, 2.0}, {200, 5.0}};
        const std::vector<double> v = synthetic_embed(f, seed);
        CHECK(v == reference_embed(f, seed));
        // Of the two entries at index 3, the later value 2.0 wins with noise added on top, and
        // index 200 is dropped.
        CHECK(v[3] == 2.0 + noise[3]);
        // Two feature lists under one seed differ exactly by their feature values.
        const std::vector<std::pair<std::uint64_t, double>> g{{5, -1.5}};
        const std::vector<double> w = synthetic_embed(g, seed);
        for (std::size_t j = 0; j < 128; ++j) {
            if (j == 3 || j == 5) continue;
            // Under one seed the noise is shared, so the vectors agree everywhere except at the
            // feature indices.
            CHECK(v[j] == w[j]);
        }
        CHECK(w[5] == -1.5 + noise[5]);
        const auto once = synthetic_noise(seed);
        // Noise computed once and reused must reproduce synthetic_embed exactly.
        CHECK(synthetic_embed_with_noise(f, once) == v);
    }
}

TEST_CASE("self-tune config: validation messages in order") {
    struct Case {
        void (*edit)(SelfTuneConfig&);
        const char* message;
    };
    // Each case edits the defaults, and the message must show the bad value as printed: NaN, inf
    // or −inf.
    const Case cases[] = {
        {[](SelfTuneConfig& c) { c.home_affinity_smoothing = 1.2; }, "home_affinity_smoothing must be in [0, 1], got 1.2"},
        {[](SelfTuneConfig& c) { c.source_confidence_smoothing = kNaN; },
         "source_confidence_smoothing must be in [0, 1], got NaN"},
        {[](SelfTuneConfig& c) { c.bridge_artifact_penalty = -0.1; }, "bridge_artifact_penalty must be in [0, 1], got -0.1"},
        {[](SelfTuneConfig& c) { c.curvature_outlier_penalty = 2; }, "curvature_outlier_penalty must be in [0, 1], got 2"},
        {[](SelfTuneConfig& c) { c.bridge_genuine_boost = 0.9; }, "bridge_genuine_boost must be >= 1.0, got 0.9"},
        {[](SelfTuneConfig& c) { c.bridge_genuine_boost = std::numeric_limits<double>::infinity(); },
         "bridge_genuine_boost must be >= 1.0, got inf"},
        {[](SelfTuneConfig& c) { c.plateau_epsilon = -1; }, "plateau_epsilon must be finite and >= 0.0, got -1"},
        {[](SelfTuneConfig& c) { c.max_iterations = 0; }, "max_iterations must be >= 1"},
        {[](SelfTuneConfig& c) { c.min_quality_to_keep = kNaN; }, "min_quality_to_keep must be finite, got NaN"},
        {[](SelfTuneConfig& c) { c.curvature_z_threshold = -std::numeric_limits<double>::infinity(); },
         "curvature_z_threshold must be finite, got -inf"},
        // The first failing field decides.
        {[](SelfTuneConfig& c) { c.max_iterations = 0; c.bridge_artifact_penalty = 3; },
         "bridge_artifact_penalty must be in [0, 1], got 3"},
    };
    // The default config is valid.
    CHECK_FALSE(SelfTuneConfig{}.validate().has_value());
    for (const Case& k : cases) {
        SelfTuneConfig c;
        k.edit(c);
        // Two bad fields report bridge_artifact_penalty and not max_iterations, so the fields are
        // checked in a fixed order.
        CHECK(c.validate() == std::optional<std::string>(k.message));
    }
}

TEST_CASE("self-tune reweighting: the arithmetic by hand") {
    SelfTuneConfig cfg;
    const TunableConcept plain = make_concept("a", 0.5, 1, 1.0, 1.0);
    CHECK(reweighted_quality(0.5, std::nullopt, std::nullopt, plain, cfg) == 0.5);
    const TunableConcept homeless = make_concept("a", 0.5, 1, 0.0, 1.0);
    // With the defaults, a home affinity of 0 halves quality, 0.5 to 0.25.
    CHECK(reweighted_quality(0.5, std::nullopt, std::nullopt, homeless, cfg) == 0.25);
    // Genuine bridge ×1.05, outlier ×0.9 only past the threshold (|z| strictly above).
    CHECK(reweighted_quality(0.5, BridgeClassification::Genuine, 1.5, plain, cfg) == doctest::Approx(0.525));
    // A Weak bridge scales by 0.85 here, and z = −1.6 crosses the default threshold while 1.5 does
    // not.
    CHECK(reweighted_quality(0.5, BridgeClassification::Weak, -1.6, plain, cfg) == doctest::Approx(0.5 * 0.85 * 0.9));
    CHECK(reweighted_quality(0.5, BridgeClassification::OverlapArtifact, std::nullopt, plain, cfg) ==
          doctest::Approx(0.425));
    // c = 0.2·0.2 + 0.8 = 0.84, h = 0.5·0.5 + 0.5 = 0.75.
    const TunableConcept mixed = make_concept("a", 0.5, 1, 0.5, 0.2);
    // 0.84 × 0.8 × 0.75 = 0.504.
    CHECK(reweighted_quality(0.8, std::nullopt, std::nullopt, mixed, cfg) == doctest::Approx(0.84 * 0.8 * 0.75));
    // Clamped to [0, 1]; NaN maps to 0.
    cfg.bridge_genuine_boost = 3.0;
    // A 3× boost turns 0.9 into 2.7, which clamps to 1.
    CHECK(reweighted_quality(0.9, BridgeClassification::Genuine, std::nullopt, plain, cfg) == 1.0);
    CHECK(reweighted_quality(kNaN, std::nullopt, std::nullopt, plain, cfg) == 0.0);
    CHECK(reweighted_quality(-0.5, std::nullopt, std::nullopt, plain, cfg) == 0.0);
}

TEST_CASE("self-tune reweighting over a built pipeline follows its bridges and curvature") {
    std::vector<TunableConcept> concepts = three_categories(6, 0.6);
    concepts.push_back(make_concept("d", 0.6, 100));
    concepts.push_back(make_concept("d", 0.6, 101));
    // Two "d" concepts at axes 100 and 101 add a small fourth category beside the three built by
    // three_categories.
    const auto pipeline = build_pipeline(concepts, seeded(7), PipelineConfig{});
    REQUIRE(pipeline.has_value());
    std::vector<double> base(concepts.size());
    // Base qualities cycle through 0.20 to 0.60 in steps of 0.05.
    for (std::size_t i = 0; i < concepts.size(); ++i) base[i] = 0.2 + 0.05 * static_cast<double>(i % 9);
    SelfTuneConfig cfg;
    cfg.curvature_z_threshold = 0.5;  // some categories are outliers
    std::vector<TunableConcept> got = concepts;
    reweight_from_base(got, base, *pipeline, cfg);
    const CurvatureReport curvature = curvature_analysis(pipeline->category_layer(), 0);
    std::map<std::size_t, BridgeClassification> bridged;
    for (const auto& e : pipeline->category_layer().graph.bridges)
        for (const BridgeItem& b : e.second) bridged[b.item_index] = b.classification;
    for (std::size_t i = 0; i < concepts.size(); ++i) {
        std::optional<BridgeClassification> b;
        if (bridged.count(i)) b = bridged[i];
        std::optional<double> z;
        for (const auto& s : curvature.signatures)
            if (s.name == concepts[i].category) z = s.z_score;
        // Exact equality means reweight_from_base must take the same bridge and z inputs from the
        // pipeline.
        CHECK(got[i].quality == reweighted_quality(base[i], b, z, concepts[i], cfg));
    }
}

TEST_CASE("self-tune pruning: weakest first, never below the category floor") {
    std::vector<TunableConcept> concepts;
    // "big" gets 52 concepts with qualities 0.100 to 0.151 plus one at 0.9, 53 in all.
    for (int i = 0; i < 52; ++i) concepts.push_back(make_concept("big", 0.1 + 0.001 * i, i));
    for (int i = 0; i < 50; ++i) concepts.push_back(make_concept("exact", 0.05, i));
    concepts.push_back(make_concept("big", 0.9, 99));  // above the floor: the walk stops there
    const auto [flags, count] = prune_mask(concepts, 50, 0.3);
    CHECK(count == 3);  // "big" holds 53: three of its weakest go, "exact" keeps all 50
    CHECK(flags[0]);
    CHECK(flags[1]);
    CHECK(flags[2]);
    CHECK_FALSE(flags[3]);
    // All of "exact" sits below 0.3 but only at the floor of 50, so none is removed.
    for (int i = 52; i < 102; ++i) CHECK_FALSE(flags[i]);

    // Ties keep index order; the synced removal drops the same base entries.
    std::vector<TunableConcept> tied{make_concept("t", 0.1, 0), make_concept("t", 0.1, 1), make_concept("t", 0.1, 2)};
    std::vector<double> base{1, 2, 3};
    SelfTuneConfig cfg;
    cfg.min_concepts_per_category = 1;
    // With equal quality the lowest indices go first, so "t-2" survives, and base loses the same
    // positions.
    CHECK(prune_below_floor_synced(tied, base, cfg) == 2);
    REQUIRE(tied.size() == 1);
    CHECK(tied[0].label == "t-2");
    CHECK(base == std::vector<double>{3});
    std::vector<TunableConcept> none;
    std::vector<double> no_base;
    // Empty input removes nothing.
    CHECK(prune_below_floor_synced(none, no_base, cfg) == 0);
}

TEST_CASE("self-tune loop: stop reasons, one iteration, no plateau at epsilon 0, interruption") {
    const CorpusQuality quality;
    SelfTuneConfig cfg;
    // Two concepts never build: no iterations, no final score, concepts unchanged.
    std::vector<TunableConcept> two{make_concept("a", 0.4, 1), make_concept("b", 0.7, 2)};
    // Two concepts are too few to build, so the run stops at once with concepts unchanged.
    const auto tiny = run_self_tune(two, seeded(1), PipelineConfig{}, quality, cfg);
    REQUIRE(tiny.has_value());
    CHECK(tiny->iterations.empty());
    CHECK(tiny->stopped_reason == StopReason::PruneFloorHit);
    CHECK_FALSE(tiny->final_composite.has_value());
    CHECK(tiny->concepts == two);

    cfg.max_iterations = 1;
    const auto one = run_self_tune(three_categories(8, 0.6), seeded(1), PipelineConfig{}, quality, cfg);
    REQUIRE(one.has_value());
    REQUIRE(one->iterations.size() == 1);
    CHECK(one->stopped_reason == StopReason::MaxIterations);
    // Three categories of 8 give 24 concepts.
    CHECK(one->iterations[0].n_concepts == 24);
    CHECK(one->iterations[0].composite == one->iterations[0].composite_score);
    CHECK(one->final_composite.has_value());
    for (const TunableConcept& c : one->concepts) CHECK((c.quality >= 0.0 && c.quality <= 1.0));

    cfg.max_iterations = 4;
    cfg.plateau_epsilon = 0.0;
    // At epsilon 0 no pair of scores counts as a plateau, so all four iterations run.
    const auto four = run_self_tune(three_categories(8, 0.6), seeded(1), PipelineConfig{}, quality, cfg);
    REQUIRE(four.has_value());
    CHECK(four->iterations.size() == 4);
    CHECK(four->stopped_reason == StopReason::MaxIterations);
    cfg.plateau_epsilon = 1.0;  // any two scores are within 1
    const auto flat = run_self_tune(three_categories(8, 0.6), seeded(1), PipelineConfig{}, quality, cfg);
    REQUIRE(flat.has_value());
    REQUIRE(flat->iterations.size() == 2);
    CHECK(flat->stopped_reason == StopReason::Plateau);
    // At the plateau the second iteration pruned nothing and left mean quality unchanged.
    CHECK(flat->iterations[1].n_pruned == 0);
    CHECK(flat->iterations[1].mean_quality_delta == 0.0);

    cfg.max_iterations = 0;
    const auto bad = run_self_tune(three_categories(8, 0.6), seeded(1), PipelineConfig{}, quality, cfg);
    REQUIRE_FALSE(bad.has_value());
    // An invalid config returns its validation message as an error before any work, not flagged as
    // interrupted.
    CHECK(bad.error().message == "max_iterations must be >= 1");
    CHECK_FALSE(bad.error().interrupted);

    cfg.max_iterations = 3;
    const auto stopped = run_self_tune(three_categories(8, 0.6), seeded(1), PipelineConfig{}, quality, cfg,
                                       StopCheck([] { return true; }));
    REQUIRE_FALSE(stopped.has_value());
    CHECK(stopped.error().interrupted);
}
