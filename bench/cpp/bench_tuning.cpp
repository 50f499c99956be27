// Tuning benchmarks. Modes (argv[1]):
//
//   metrics EMB LABELS N DIM OUT   builds a pipeline from the float64 files EMB (n × dim)
//                                  and LABELS (n category numbers), times
//                                  ClusterSilhouette and GraphModularity, and writes
//                                  OUT.xyz (n × 3 unit positions), OUT.cat (category
//                                  index per item, -1 for none) and OUT.edges (the
//                                  metric's kNN edges as pairs) for the peers.
//   tpe PROPOSALS                  the sampler's own cost: tpe_propose with 30 trials of
//                                  history over the default space, per proposal.
//   cache EMB LABELS N DIM TRIALS  random search over a PCA-only space against one
//                                  projection fit plus TRIALS × (build + score) of the
//                                  base configuration, and against one fit plus the
//                                  trials' own build + score times.
//
// Prints "name value" lines (seconds unless the name says otherwise).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "driver_common.h"
#include "geometry/conversions.h"
#include "pipeline/configured_projection.h"
#include "pipeline/pipeline.h"
#include "tuning/quality_metric.h"
#include "tuning/tpe.h"
#include "tuning/tuner.h"

using namespace korvalen;

namespace {

struct Corpus {
    std::vector<std::string> categories;
    std::vector<Embedding> embeddings;
};

Corpus read_corpus(const char* emb_path, const char* label_path, std::size_t n, std::size_t dim) {
    const std::vector<double> flat = bench::read_doubles(emb_path);
    const std::vector<double> labels = bench::read_doubles(label_path);
    Corpus c;
    for (std::size_t i = 0; i < n; ++i) {
        c.embeddings.emplace_back(std::vector<double>(flat.begin() + static_cast<std::ptrdiff_t>(i * dim),
                                                      flat.begin() + static_cast<std::ptrdiff_t>((i + 1) * dim)));
        c.categories.push_back(std::to_string(static_cast<long>(labels[i])).insert(0, 1, 'c'));
    }
    return c;
}

int metrics(char** argv) {
    const std::size_t n = std::strtoull(argv[4], nullptr, 10), dim = std::strtoull(argv[5], nullptr, 10);
    const Corpus c = read_corpus(argv[2], argv[3], n, dim);
    auto built = KorvalenPipeline::create(c.categories, c.embeddings);
    if (!built) {
        std::fprintf(stderr, "%s\n", built.error().message().c_str());
        return 1;
    }
    const KorvalenPipeline& p = *built;
    const MetricPoints& points = p.metric_points();
    double silhouette = 0.0, modularity = 0.0;
    std::printf("cluster_silhouette %.9f\n",
                bench::best_seconds(3, [&] { silhouette = ClusterSilhouette().score(p); }));
    std::printf("graph_modularity %.9f\n", bench::best_seconds(3, [&] { modularity = GraphModularity(15).score(p); }));
    std::vector<std::pair<std::size_t, std::size_t>> knn;
    std::printf("knn_edges %.9f\n", bench::best_seconds(1, [&] { knn = knn_edges(points.positions, 15); }));
    std::printf("silhouette_value %.17g\n", silhouette);
    std::printf("modularity_value %.17g\n", modularity);

    const std::string out = argv[6];
    std::ofstream xyz(out + ".xyz", std::ios::binary), cat(out + ".cat", std::ios::binary),
        edges(out + ".edges", std::ios::binary);
    for (std::size_t i = 0; i < points.positions.size(); ++i) {
        const CartesianPoint u = normalize(spherical_to_cartesian(points.positions[i]));
        const double v[3] = {u.x, u.y, u.z};
        xyz.write(reinterpret_cast<const char*>(v), sizeof v);
        const double ci = points.category_indices[i] ? static_cast<double>(*points.category_indices[i]) : -1.0;
        cat.write(reinterpret_cast<const char*>(&ci), sizeof ci);
    }
    for (const auto& [a, b] : knn) {
        const double e[2] = {static_cast<double>(a), static_cast<double>(b)};
        edges.write(reinterpret_cast<const char*>(e), sizeof e);
    }
    return 0;
}

int tpe(char** argv) {
    const int proposals = std::atoi(argv[2]);
    const SearchSpace space;
    const PipelineConfig base;
    SplitMix64 rng(1);
    std::vector<TrialRecord> history;
    for (int i = 0; i < 30; ++i) {
        TrialRecord t;
        t.config = space.sample(rng, base);
        t.score = rng.next_f64();
        history.push_back(t);
    }
    std::uint64_t sink = 0;
    const double total = bench::best_seconds(3, [&] {
        for (int i = 0; i < proposals; ++i) sink += tpe_propose(space, base, history, rng, 0.25).routing.num_domain_groups;
    });
    std::printf("tpe_propose %.12f\n", total / proposals);
    std::fprintf(stderr, "%llu\n", static_cast<unsigned long long>(sink));
    return 0;
}

int cache(char** argv) {
    const std::size_t n = std::strtoull(argv[4], nullptr, 10), dim = std::strtoull(argv[5], nullptr, 10);
    const std::uint64_t trials = std::strtoull(argv[6], nullptr, 10);
    const Corpus c = read_corpus(argv[2], argv[3], n, dim);
    SearchSpace space;
    space.projection_kinds = {ProjectionKind::Pca};
    const PipelineConfig base;
    const auto metric = CompositeMetric::default_composite();

    TuneCacheStats stats;
    double trial_seconds = 0.0;  // the trials' own build + score times
    const double tune = bench::best_seconds(1, [&] {
        auto r = auto_tune(c.categories, c.embeddings, space, metric, RandomSearch{trials, 0, {}}, base, {}, &stats);
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().error.message().c_str());
            return;
        }
        for (const TrialRecord& t : r->report.trials) trial_seconds += static_cast<double>(t.elapsed_ms) / 1000.0;
    });
    std::optional<ConfiguredProjection> projection;
    const double fit = bench::best_seconds(1, [&] {
        projection.emplace(fit_projection_for_config(c.embeddings, c.categories, base).value());
    });
    std::optional<KorvalenPipeline> pipeline;
    const double build = bench::best_seconds(1, [&] {
        pipeline.emplace(
            KorvalenPipeline::with_configured_projection_and_config(c.categories, c.embeddings, *projection, base)
                .value());
    });
    // A fresh pipeline per scoring run, so the metric-points cache is filled each time
    // as it is in a trial.
    double score = 0.0;
    {
        KorvalenPipeline fresh = *pipeline;
        score = bench::best_seconds(1, [&] { (void)metric.score(fresh); });
    }
    std::printf("tune %.9f\n", tune);
    std::printf("fit %.9f\n", fit);
    std::printf("build %.9f\n", build);
    std::printf("score %.9f\n", score);
    std::printf("trials_build_score %.9f\n", trial_seconds);
    std::printf("projection_fits_count %llu\n", static_cast<unsigned long long>(stats.projection_fits));
    std::printf("projection_hits_count %llu\n", static_cast<unsigned long long>(stats.projection_hits));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "metrics" && argc == 7) return metrics(argv);
    if (mode == "tpe" && argc == 3) return tpe(argv);
    if (mode == "cache" && argc == 7) return cache(argv);
    std::fprintf(stderr, "usage: bench_tuning metrics|tpe|cache ...\n");
    return 2;
}
