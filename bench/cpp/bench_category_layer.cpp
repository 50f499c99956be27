// Category layer build driver: a synthetic clustered corpus (Gaussian category
// centres plus Gaussian noise), the weighted PCA fit a pipeline runs on it, and the
// category layer built from that projection with the default configuration.
//   bench_category_layer <n> <dim> <categories> <noise> <repeat> [parts]
// With "parts" only the layer without inner spheres and the spatial quality are timed.
// Prints "<name> <best seconds>" lines (pca_fit, layer_build, spatial_quality,
// layer_without_inner) and "<name> <count>" lines describing the layer built.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "pipeline/category_layer.h"
#include "pipeline/configured_projection.h"
#include "projection/rng.h"

using namespace korvalen;

namespace {

// Runs f repeat times and returns the smallest wall-clock duration in seconds; with repeat at zero
// or below, f never runs and the result stays infinity.
template <typename F>
double best_of(int repeat, F&& f) {
    double best = std::numeric_limits<double>::infinity();
    for (int r = 0; r < repeat; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

// xorshift + Box-Muller: enough for synthetic data.
struct Gen {
    // The xorshift state must start nonzero, because a zero state only ever yields zero again.
    std::uint64_t s;
    double uniform() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        // The +0.5 keeps every result above zero, so the log in gaussian never receives zero.
        return (static_cast<double>(s >> 11) + 0.5) / 9007199254740992.0;
    }
    // Each Gaussian draw consumes two uniforms, one for the radius and one for the angle.
    double gaussian() { return std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307179586 * uniform()); }
};

}  // namespace

// Builds the corpus once, then times the PCA fit, the layer build, the layer without inner spheres
// and the spatial quality separately, each as the best of its runs.
int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr, "usage: bench_category_layer n dim categories noise repeat\n");
        return 2;
    }
    const std::size_t n = std::strtoull(argv[1], nullptr, 10);
    const std::size_t dim = std::strtoull(argv[2], nullptr, 10);
    const std::size_t k = std::strtoull(argv[3], nullptr, 10);
    const double noise = std::atof(argv[4]);
    const int repeat = std::atoi(argv[5]);
    // Any seventh argument other than "parts" is accepted but leaves parts_only false.
    const bool parts_only = argc == 7 && std::string(argv[6]) == "parts";

    // A fixed seed makes every run generate the same corpus, so timings compare like with like.
    Gen gen{0x9e3779b97f4a7c15ull};
    std::vector<std::vector<double>> centres(k, std::vector<double>(dim));
    for (auto& c : centres)
        for (double& x : c) x = gen.gaussian();
    std::vector<Embedding> embeddings;
    std::vector<std::string> categories;
    embeddings.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The % k keeps the index in range should the product round up to k.
        const std::size_t c = static_cast<std::size_t>(gen.uniform() * static_cast<double>(k)) % k;
        std::vector<double> v(dim);
        for (std::size_t d = 0; d < dim; ++d) v[d] = centres[c][d] + noise * gen.gaussian();
        embeddings.emplace_back(std::move(v));
        // Category names follow each item's true centre, so the layer sees the generated clusters.
        categories.push_back("category-" + std::to_string(c));
    }

    const PipelineConfig config;  // defaults: 100000 / 30000 / 100000 samples
    std::optional<ConfiguredProjection> projection;
    // Each repeat refits and replaces projection, so the later steps use the last fit.
    const double pca_fit = best_of(repeat, [&] {
        auto fitted = fit_projection_for_config(embeddings, categories, config);
        projection.emplace(std::move(*fitted));
    });
    const double evr = projection->explained_variance_ratio();
    std::vector<SphericalPoint> positions(n);
    // Every item is projected once, outside the timed sections, and these positions feed every
    // layer build.
    for (std::size_t i = 0; i < n; ++i) positions[i] = projection->project(embeddings[i].span());

    std::optional<CategoryLayer> layer;
    PipelineConfig no_inner = config;
    // Raising min_size to the largest value is how this configuration gets a layer without inner
    // spheres.
    no_inner.inner_sphere.min_size = std::numeric_limits<std::uint64_t>::max();
    // In parts mode the full layer is skipped: a single run with no_inner fills layer, since its
    // summaries are still needed for the spatial quality.
    const double layer_build = best_of(parts_only ? 1 : repeat, [&] {
        layer.emplace(CategoryLayer::build_with_config(categories, embeddings, positions, *projection, evr,
                                                       parts_only ? no_inner : config));
    });
    const double without_inner = best_of(repeat, [&] {
        // The layer built here is discarded; only its build time matters.
        CategoryLayer l = CategoryLayer::build_with_config(categories, embeddings, positions, *projection, evr, no_inner);
    });
    std::vector<SphericalPoint> centroids;
    std::vector<double> spreads;
    for (const CategorySummary& s : layer->summaries) {
        centroids.push_back(s.centroid);
        spreads.push_back(s.angular_spread);
    }
    // Spatial quality is computed from the kept layer's centroids and angular spreads, and its
    // result is dropped.
    const double spatial = best_of(repeat, [&] { SpatialQuality::compute_with_config(centroids, spreads, config, evr); });

    std::size_t bridges = 0;
    // Bridges are counted over every category pair's list, not per pair.
    for (const auto& [pair, list] : layer->graph.bridges) bridges += list.size();
    std::size_t kernel = 0;
    // Adding the comparison counts each inner sphere whose projection is kernel PCA as one.
    for (const auto& [c, s] : layer->inner_spheres) kernel += s.projection.kind() == InnerProjection::Kind::KernelPca;
    std::printf("pca_fit %.6f\nlayer_build %.6f\nlayer_without_inner %.6f\nspatial_quality %.6f\n", pca_fit,
                layer_build, without_inner, spatial);
    std::size_t group_kernel = 0;
    for (const auto& [g, s] : layer->group_inner_spheres)
        group_kernel += s.projection.kind() == InnerProjection::Kind::KernelPca;
    std::printf("evr %.6f\ncategories %zu\nbridges %zu\ninner_spheres %zu\nkernel_inner_spheres %zu\n"
                "groups %zu\ngroup_inner_spheres %zu\nkernel_group_inner_spheres %zu\n",
                evr, layer->size(), bridges, layer->inner_spheres.size(), kernel, layer->domain_groups.size(),
                layer->group_inner_spheres.size(), group_kernel);
    return 0;
}
