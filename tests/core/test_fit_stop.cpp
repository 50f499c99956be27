// Every long fit loop polls the caller's stop request: a request stops the fit
// after a bounded amount of work, whatever the size of the job.
#include <chrono>
#include <cstdint>
#include <vector>

#include "doctest.h"
#include "test_corpus.h"
#include "test_threads.h"
#include "projection/ann.h"
#include "projection/kernel_pca.h"
#include "projection/laplacian.h"
#include "projection/umap.h"

using namespace korvalen;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Answers true from the `after`-th poll on, counting the polls.
struct CountingStop {
    // polls counts every call of the returned check, including the one that first answers true;
    // after is the poll number from which it answers true.
    int polls = 0;
    int after;
    StopCheck check() {
        // The lambda captures this, so the CountingStop must outlive every StopCheck made from it,
        // and it must stay where it is while they are used.
        return StopCheck([this] { return ++polls >= after; });
    }
};

}  // namespace

TEST_CASE("a stop request ends a UMAP fit of a billion epochs") {
    const auto rows = clustered_rows(4, 60, 16, 0.3, 3);
    auto graph = UmapGraph::build(rows, 10);
    REQUIRE(graph);
    UmapFitParams params;
    // A billion epochs cannot finish in test time, so only the stop request can end this fit.
    params.n_epochs = 1'000'000'000;
    const auto start = std::chrono::steady_clock::now();
    // Answers true once 0.2 s have passed. The 2 s check below bounds how much work runs between
    // that moment and the fit returning.
    const StopCheck stop([&] { return seconds_since(start) > 0.2; });
    auto fitted = UmapSphereProjection::fit_from_graph(*graph, nullptr, RadialStrategy::magnitude(), params, stop);
    CHECK(stop.stopped());
    CHECK(seconds_since(start) < 2.0);
}

TEST_CASE("a stop request ends the neighbour graph builds") {
    const auto rows = clustered_rows(10, 300, 16, 0.5, 4);  // 3000 rows: the forest and the graph index
    for (NeighborGraph source : {NeighborGraph::forest, NeighborGraph::exact, NeighborGraph::hnsw}) {
        CAPTURE(static_cast<int>(source));
        // With after = 1, the very first poll answers true.
        CountingStop counter{0, 1};
        const StopCheck stop = counter.check();
        auto graph = UmapGraph::build(rows, 10, source, stop);
        CHECK(stop.stopped());
        CHECK(counter.polls == 1);  // the first poll stops it; nothing polls again
        // Fitting from the abandoned graph returns at once instead of reading it.
        auto fitted = UmapSphereProjection::fit_from_graph(*graph, nullptr, RadialStrategy::magnitude(),
                                                           UmapFitParams{}, stop);
        CHECK(fitted);
    }
    std::vector<double> flat;
    // Flattens the rows into one row-major buffer of 16 values per row, the layout
    // build_from_normalized takes with dimension 16.
    for (const auto& e : rows) flat.insert(flat.end(), e.values.begin(), e.values.end());
    // One tree after another (one worker): polled before each tree, stopped at the first.
    ThreadCount one(1);
    CountingStop trees{0, 1};
    const StopCheck stop = trees.check();
    AnnConfig config;
    config.n_trees = 3;
    (void)AnnIndex::build_from_normalized(flat, 16, config, stop);
    CHECK(trees.polls == 1);
}

TEST_CASE("a stop request ends the kernel PCA and Laplacian fits between passes") {
    const auto rows = clustered_rows(5, 120, 12, 0.4, 5);  // 600 rows: several kernel row blocks
    SUBCASE("kernel PCA: in the kernel fill") {
        // With after = 2, the first poll passes and the second one stops the fit.
        CountingStop counter{0, 2};
        const StopCheck stop = counter.check();
        (void)KernelPcaProjection::fit(rows, RadialStrategy::magnitude(), KernelPcaProjection::KeepTrainingCoordinates::No,
                                       stop);
        CHECK(stop.stopped());
        CHECK(counter.polls == 2);
    }
    SUBCASE("kernel PCA: in the power iteration") {
        // A threshold of 2^30 never fires, so this run only counts how many polls a complete fit
        // makes.
        CountingStop full{0, 1 << 30};
        (void)KernelPcaProjection::fit(rows, RadialStrategy::magnitude(), KernelPcaProjection::KeepTrainingCoordinates::No,
                                       full.check());
        // The second run stops three polls before the end. The count must then equal the threshold
        // exactly, proving no poll runs after the stop.
        CountingStop counter{0, full.polls - 3};
        const StopCheck stop = counter.check();
        (void)KernelPcaProjection::fit(rows, RadialStrategy::magnitude(), KernelPcaProjection::KeepTrainingCoordinates::No,
                                       stop);
        CHECK(stop.stopped());
        CHECK(counter.polls == full.polls - 3);
    }
    SUBCASE("kernel PCA: in the Lanczos iteration") {
        const auto solver = KernelPcaProjection::Solver::Lanczos;
        CountingStop full{0, 1 << 30};
        (void)KernelPcaProjection::fit(rows, RadialStrategy::magnitude(), KernelPcaProjection::KeepTrainingCoordinates::No,
                                       full.check(), solver);
        CountingStop counter{0, full.polls - 3};
        const StopCheck stop = counter.check();
        (void)KernelPcaProjection::fit(rows, RadialStrategy::magnitude(), KernelPcaProjection::KeepTrainingCoordinates::No,
                                       stop, solver);
        CHECK(stop.stopped());
        CHECK(counter.polls == full.polls - 3);
    }
    SUBCASE("Laplacian eigenmap") {
        CountingStop full{0, 1 << 30};
        (void)LaplacianEigenmapProjection::fit_with_params(rows, 10, RadialStrategy::magnitude(), 0.05, full.check());
        // The fit must poll more than three times so that stopping at the first poll and at the
        // last but one test different places.
        CHECK(full.polls > 3);
        // Each run must make exactly `after` polls, so the fit returns at the poll that said stop.
        for (int after : {1, full.polls - 1}) {
            CountingStop counter{0, after};
            const StopCheck stop = counter.check();
            (void)LaplacianEigenmapProjection::fit_with_params(rows, 10, RadialStrategy::magnitude(), 0.05, stop);
            CHECK(stop.stopped());
            CHECK(counter.polls == after);
        }
    }
}
