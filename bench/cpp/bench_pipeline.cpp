// Benchmark driver for the pipeline's queries and exports (no Python face yet).
//
//   bench_pipeline export <embeddings.f64> <n> <dim> <categories> <out.json> <out.csv> <repeats>
//       Builds a pipeline (PCA, item i in category "cat{i % categories}") and prints
//       JSON: best seconds of to_json and to_csv; writes both texts to the files.
//   bench_pipeline nearest <embeddings.f64> <n> <dim> <categories> <queries.f64> <nq> <k> <threads>
//       Builds the same pipeline with group routing off and prints JSON: seconds for
//       all nq Nearest queries on one thread and spread over `threads` threads, and
//       the hits of every query (item numbers).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/export.h"
#include "pipeline/pipeline.h"

#include "driver_common.h"

using namespace korvalen;
using bench::best_seconds;
using bench::read_doubles;

namespace {

KorvalenPipeline build(const char* path, std::size_t n, std::size_t dim, std::size_t ncat) {
    const std::vector<double> v = read_doubles(path);
    if (v.size() != n * dim) {
        std::fprintf(stderr, "embedding file holds %zu doubles, expected %zu\n", v.size(), n * dim);
        std::exit(2);
    }
    std::vector<Embedding> embeddings;
    std::vector<std::string> categories;
    for (std::size_t i = 0; i < n; ++i) {
        embeddings.emplace_back(std::vector<double>(v.begin() + static_cast<std::ptrdiff_t>(i * dim),
                                                    v.begin() + static_cast<std::ptrdiff_t>((i + 1) * dim)));
        categories.push_back("cat" + std::to_string(i % ncat));
    }
    PipelineConfig config;
    config.inner_sphere.min_size = std::numeric_limits<std::uint64_t>::max();  // the build is not measured
    config.routing.group_routing_alpha = 0.0;
    auto p = KorvalenPipeline::new_with_config(std::move(categories), embeddings, config);
    if (!p) {
        std::fprintf(stderr, "%s\n", p.error().message().c_str());
        std::exit(2);
    }
    return std::move(*p);
}

int run_export(char** argv) {
    const KorvalenPipeline p = build(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10),
                                     std::strtoull(argv[5], nullptr, 10));
    const int repeats = std::atoi(argv[8]);
    std::string json, csv;
    const double json_s = best_seconds(repeats, [&] { json = to_json(p); });
    const double csv_s = best_seconds(repeats, [&] { csv = to_csv(p); });
    std::ofstream(argv[6], std::ios::binary) << json;
    std::ofstream(argv[7], std::ios::binary) << csv;
    std::printf("{\"json_seconds\": %.9g, \"csv_seconds\": %.9g}\n", json_s, csv_s);
    return 0;
}

int run_nearest(char** argv) {
    const std::size_t dim = std::strtoull(argv[4], nullptr, 10);
    const KorvalenPipeline p =
        build(argv[2], std::strtoull(argv[3], nullptr, 10), dim, std::strtoull(argv[5], nullptr, 10));
    const std::vector<double> q = read_doubles(argv[6]);
    const std::size_t nq = std::strtoull(argv[7], nullptr, 10);
    const std::size_t k = std::strtoull(argv[8], nullptr, 10);
    const int threads = std::max(1, std::atoi(argv[9]));
    if (q.size() != nq * dim) return 2;
    std::vector<std::vector<pipeline::NearestResult>> hits(nq);
    auto one = [&](std::size_t i) {
        hits[i] = *p.nearest(std::span<const double>(q.data() + i * dim, dim), k);
    };
    const double single = best_seconds(3, [&] {
        for (std::size_t i = 0; i < nq; ++i) one(i);
    });
    const double multi = best_seconds(3, [&] {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                for (std::size_t i = static_cast<std::size_t>(t); i < nq; i += static_cast<std::size_t>(threads)) one(i);
            });
        }
        for (auto& th : pool) th.join();
    });
    std::printf("{\"single_seconds\": %.9g, \"threaded_seconds\": %.9g, \"evr\": %.6f, \"hits\": [", single, multi,
                p.explained_variance_ratio());
    for (std::size_t i = 0; i < nq; ++i) {
        std::printf("%s[", i ? ", " : "");
        for (std::size_t j = 0; j < hits[i].size(); ++j)
            std::printf("%s%llu", j ? ", " : "",
                        static_cast<unsigned long long>(parse_item_id(hits[i][j].id).value_or(0)));
        std::printf("]");
    }
    std::printf("]}\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "export" && argc == 9) return run_export(argv);
    if (mode == "nearest" && argc == 10) return run_nearest(argv);
    std::fprintf(stderr, "usage: see the header comment\n");
    return 2;
}
