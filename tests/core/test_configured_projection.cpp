/*
 * Tests the step that turns a PipelineConfig into a fitted projection: category weights and
 * labels, the UMAP parameter mapping, and fit_projection_for_config for each projection kind.
 * Results are compared against a direct weighted PCA fit, against runs with unrelated settings
 * changed, and against UMAP fitted from a prebuilt graph. random_corpus supplies Gaussian data
 * fixed by its seed.
 */
#include <string>
#include <vector>

#include "doctest.h"
#include "pipeline/configured_projection.h"
#include "projection/rng.h"

using namespace korvalen;

namespace {
// Draws n vectors of size dim in order from one SplitMix64, so the same arguments always give the
// same corpus.
std::vector<Embedding> random_corpus(std::size_t n, std::size_t dim, std::uint64_t seed) {
    SplitMix64 rng(seed);
    std::vector<Embedding> out;
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(gaussian_vector(dim, rng));
    return out;
}
}  // namespace

TEST_CASE("category weights and labels") {
    std::vector<std::string> cats{"solo"};
    for (int i = 0; i < 9; ++i) cats.emplace_back("nine");
    // The lone item weighs 1 and each of the nine weighs 1/3, so the large category counts for 3
    // in total against the small one's 1.
    const auto w = category_balance_weights(cats);
    CHECK(w[0] == 1.0);
    for (std::size_t i = 1; i < w.size(); ++i) CHECK(w[i] == doctest::Approx(1.0 / 3.0));
    // Labels are numbered by first appearance: b gets 0, a gets 1, c gets 2.
    CHECK(labels_by_first_appearance({"b", "a", "b", "c"}) == std::vector<std::uint32_t>{0, 1, 0, 2});
}

TEST_CASE("umap parameters come from the configuration with fixed step size and sampling") {
    PipelineConfig cfg;
    cfg.umap.n_neighbors = 7;
    cfg.umap.n_epochs = 11;
    cfg.umap.seed = 99;
    // Neighbours, epochs and seed come from the configuration, while the step size 0.05 and 5
    // negative samples are fixed. Both epoch flags are off by default and are kept when set with
    // faithful on.
    const auto p = umap_params_for_config(cfg);
    CHECK(p.n_neighbors == 7);
    CHECK(p.n_epochs == 11);
    CHECK(p.seed == 99);
    CHECK(p.learning_rate == 0.05);
    CHECK(p.negative_sample_rate == 5);
    CHECK_FALSE(p.fast_epoch);
    CHECK_FALSE(p.epochs_by_size);
    cfg.umap.fast_epoch = true;
    cfg.umap.epochs_by_size = true;
    cfg.faithful = true;  // the preset keeps both
    const auto q = umap_params_for_config(cfg);
    CHECK(q.fast_epoch);
    CHECK(q.epochs_by_size);
}

TEST_CASE("each kind fits its family") {
    const auto data = random_corpus(40, 6, 11);
    std::vector<std::string> cats;
    for (std::size_t i = 0; i < data.size(); ++i) cats.push_back(i % 3 == 0 ? "x" : "y");
    PipelineConfig cfg;
    // Five UMAP epochs keep the UmapSphere fit quick.
    cfg.umap.n_epochs = 5;
    for (auto kind : {ProjectionKind::Pca, ProjectionKind::KernelPca, ProjectionKind::LaplacianEigenmap,
                      ProjectionKind::UmapSphere}) {
        cfg.projection_kind = kind;
        auto fitted = fit_projection_for_config(data, cats, cfg);
        REQUIRE(fitted);
        CHECK(fitted->kind() == kind);
        CHECK(fitted->dimensionality() == 6);
        const double evr = fitted->explained_variance_ratio();
        CHECK(evr >= 0.0);
        CHECK(evr <= 1.0);
        // A copy must project exactly as the original does.
        const auto copy = *fitted;  // copies are independent, equal projections
        CHECK(copy.project(data[3].span()).theta == fitted->project(data[3].span()).theta);
    }

    cfg.projection_kind = ProjectionKind::Pca;
    auto pca = fit_projection_for_config(data, cats, cfg);
    // The configured PCA must equal a weighted fit using category balance weights and the
    // magnitude radial strategy.
    auto direct = PcaProjection::fit_weighted(data, category_balance_weights(cats), RadialStrategy::magnitude());
    CHECK(pca->project(data[5].span()).phi == direct->project(data[5].span()).phi);

    cfg.projection_kind = ProjectionKind::LaplacianEigenmap;
    auto lap = fit_projection_for_config(data, cats, cfg);
    // std::get throws unless the variant holds a Laplacian eigenmap projection.
    const auto& held = std::get<LaplacianEigenmapProjection>(lap->variant());
    CHECK(lap->explained_variance_ratio() == held.explained_variance_ratio());

    // Kernel PCA ignores the other families' settings.
    cfg.projection_kind = ProjectionKind::KernelPca;
    auto k1 = fit_projection_for_config(data, cats, cfg);
    cfg.laplacian.k_neighbors = 3;
    cfg.umap.n_neighbors = 4;
    auto k2 = fit_projection_for_config(data, cats, cfg);
    // Changing the Laplacian and UMAP neighbour counts leaves the kernel PCA result bit for bit
    // the same.
    CHECK(k1->project(data[1].span()).theta == k2->project(data[1].span()).theta);

    // A fitting error comes back unchanged.
    cfg.projection_kind = ProjectionKind::UmapSphere;
    const std::vector<Embedding> three(data.begin(), data.begin() + 3);
    // UMAP needs at least four embeddings, and the fitting error message passes through unchanged.
    auto err = fit_projection_for_config(three, {"a", "b", "c"}, cfg);
    REQUIRE_FALSE(err);
    CHECK(err.error().message() == "need at least 4 embeddings, got 3");

    // From a prebuilt graph: the same projection as fitting from the embeddings.
    auto graph = UmapGraph::build(data, static_cast<std::size_t>(cfg.umap.n_neighbors));
    REQUIRE(graph);
    auto from_graph = fit_umap_from_graph(*graph, cats, cfg);
    auto from_data = fit_projection_for_config(data, cats, cfg);
    CHECK(std::get<UmapSphereProjection>(from_graph->variant()).positions() ==
          std::get<UmapSphereProjection>(from_data->variant()).positions());
}
