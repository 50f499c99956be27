/*
 * Tests answering in the embedding space instead of the layout: the faithful switch and its JSON
 * form, category geometry built from centroid cosines, the fidelity report, and a graph index's
 * recall against the exact cosine search. centroid_cosine recomputes the cosine between two
 * category centroids in double, so the tests can check edge order, edge distances and domain
 * groups against it.
 */
#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "doctest.h"
#include "pipeline/config.h"
#include "pipeline/domain_groups.h"
#include "pipeline/fidelity.h"
#include "pipeline/pipeline.h"
#include "projection/graph_index.h"
#include "test_corpus.h"
#include "test_threads.h"

using namespace korvalen;

namespace {

double centroid_cosine(const CategorySummary& a, const CategorySummary& b) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t d = 0; d < a.centroid_embedding.size(); ++d) {
        ab += a.centroid_embedding[d] * b.centroid_embedding[d];
        aa += a.centroid_embedding[d] * a.centroid_embedding[d];
        bb += b.centroid_embedding[d] * b.centroid_embedding[d];
    }
    return ab / std::sqrt(aa * bb);
}

}  // namespace

TEST_CASE("faithful fields: written only when chosen, read back, effective through the switch") {
    PipelineConfig c;
    // A default config writes neither the space fields nor faithful.
    CHECK(pipeline_config_to_json(c).find("space") == std::string::npos);
    CHECK(pipeline_config_to_json(c).find("faithful") == std::string::npos);
    CHECK_FALSE(queries_in_embedding_space(c));
    c.faithful = true;
    // faithful alone turns on the embedding space for both queries and categories.
    CHECK(queries_in_embedding_space(c));
    CHECK(categories_in_embedding_space(c));
    const std::string text = pipeline_config_to_json(c);
    // faithful is written last, right after min_category_size, and only when set.
    CHECK(text.find(R"("min_category_size":1,"faithful":true})") != std::string::npos);
    CHECK(*read_pipeline_config_json(text) == c);
    PipelineConfig d;
    // Setting only the category space moves categories to the embedding space and leaves queries
    // in the layout.
    d.category_space = AnswerSpace::Embedding;
    CHECK(*read_pipeline_config_json(pipeline_config_to_json(d)) == d);
    CHECK_FALSE(queries_in_embedding_space(d));
    CHECK(categories_in_embedding_space(d));
}

TEST_CASE("embedding category geometry: neighbours by centroid cosine, groups by average linkage") {
    const LabelledCorpus corpus = clustered_categories(9, 30, 24, 1.2, 41);
    PipelineConfig config = fast_config();
    config.category_space = AnswerSpace::Embedding;
    config.routing.num_domain_groups = 3;
    auto built = KorvalenPipeline::new_with_config(corpus.categories, corpus.embeddings, config);
    REQUIRE(built);
    const CategoryLayer& layer = built->category_layer();
    REQUIRE(layer.embedding_geometry);
    const std::size_t k = layer.size();
    for (std::size_t s = 0; s < k; ++s) {
        const auto& edges = layer.graph.adjacency[s];
        // Every category has an edge to each of the other k - 1.
        REQUIRE(edges.size() == k - 1);
        // Edges must come in descending centroid cosine, allowing a rounding slack of 1e-12.
        for (std::size_t i = 0; i + 1 < edges.size(); ++i)
            CHECK(centroid_cosine(layer.summaries[s], layer.summaries[edges[i].target]) >=
                  centroid_cosine(layer.summaries[s], layer.summaries[edges[i + 1].target]) - 1e-12);
        for (const auto& e : edges)
            CHECK(std::cos(e.distance) ==
                  doctest::Approx(centroid_cosine(layer.summaries[s], layer.summaries[e.target])).epsilon(1e-12));
    }
    // Every bridge's strength is its smaller cosine to the two centroids.
    for (const auto& [pair, list] : layer.graph.bridges)
        for (const BridgeItem& b : list) {
            CHECK(b.bridge_strength == std::min(b.affinity_to_source, b.affinity_to_target));
            // Embedding geometry never classifies a bridge as an overlap artifact.
            CHECK(b.classification != BridgeClassification::OverlapArtifact);
        }
    // The groups are the average-linkage clusters of the centroid cosines.
    const auto clusters = average_linkage_clusters(centroid_cosine_similarity(layer), k, 3);
    REQUIRE(layer.domain_groups.size() == clusters.size());
    for (std::size_t g = 0; g < clusters.size(); ++g) CHECK(layer.domain_groups[g].member_categories == clusters[g]);
    // A hop's confidence is its strongest bridge's smaller cosine.
    const auto path = category_path(layer, "a", "e");
    REQUIRE(path);
    for (std::size_t i = 0; i + 1 < path->steps.size(); ++i) {
        const CategoryEdge* e = layer.graph.edge(path->steps[i].category_index, path->steps[i + 1].category_index);
        REQUIRE(e != nullptr);
        // A hop's confidence is its edge's strongest bridge strength, clamped to [0, 1].
        CHECK(path->steps[i].hop_confidence == std::clamp(e->max_bridge_strength, 0.0, 1.0));
    }
}

TEST_CASE("fidelity: the same report for any thread count; exact in the embedding space") {
    const LabelledCorpus corpus = clustered_categories(6, 40, 20, 1.0, 5);
    PipelineConfig config = fast_config();
    config.query_space = AnswerSpace::Embedding;
    auto built = KorvalenPipeline::new_with_config(corpus.categories, corpus.embeddings, config);
    REQUIRE(built);
    FidelityOptions options;
    options.sample = 100;
    options.k = 7;
    FidelityReport one, two;
    {
        ThreadCount t(1);
        one = *measure_fidelity(*built, options);
    }
    {
        ThreadCount t(2);
        two = *measure_fidelity(*built, options);
    }
    // Trustworthiness and layout recall must match exactly between one thread and two.
    CHECK(one.trustworthiness == two.trustworthiness);
    CHECK(one.layout_recall == two.layout_recall);
    // With queries answered in the embedding space, nearest-neighbour recall and self-retrieval
    // are both exactly 1.
    CHECK(one.nearest_recall == 1.0);
    CHECK(one.self_retrieval == 1.0);
    CHECK(one.sample == 100);
    CHECK(one.query_space == "embedding");
    const auto sample = fidelity_sample(240, 100, 0);
    // The sample indices are strictly increasing: sorted with no repeats.
    CHECK(std::is_sorted(sample.begin(), sample.end()));
    CHECK(std::adjacent_find(sample.begin(), sample.end()) == sample.end());
    options.k = 120;
    // k = 120 makes the measurement fail and return nothing.
    CHECK_FALSE(measure_fidelity(*built, options));
}

TEST_CASE("graph index: high recall against the exact search, the same answers from every build") {
    const LabelledCorpus corpus = clustered_categories(20, 150, 32, 1.5, 9);
    const std::size_t n = corpus.embeddings.size();
    // The exact search reads the embeddings in double through a CosineBlock, while the graph index
    // gets a float copy of the same rows.
    auto rows = std::make_shared<const CosineBlock>(
        CosineBlock::from_rows(n, 32, [&](std::size_t i) { return corpus.embeddings[i].span(); }));
    std::vector<float> block;
    for (std::size_t i = 0; i < n; ++i)
        for (const double v : corpus.embeddings[i].span()) block.push_back(static_cast<float>(v));
    const GraphIndex a = GraphIndex::build(block, 32, GraphMetric::cosine),
                     b = GraphIndex::build(block, 32, GraphMetric::cosine);
    std::size_t found = 0, total = 0;
    for (std::size_t q = 0; q < n; q += 37) {
        const auto query = corpus.embeddings[q].span();
        const auto approx = a.search(query, 10);
        // Two builds from the same data must return identical neighbours.
        CHECK(approx == b.search(query, 10));
        for (const CosineHit& h : exact_knn_one(*rows, query, 10))
            for (const GraphNeighbor& g : approx) found += g.first == h.index ? 1 : 0;
        total += 10;
    }
    // Across the sampled queries, at least 95% of the exact neighbours must be found.
    CHECK(static_cast<double>(found) / static_cast<double>(total) >= 0.95);
    // Asking for more neighbours than rows returns at most n.
    CHECK(a.search(corpus.embeddings[0].span(), n + 5).size() <= n);
}
