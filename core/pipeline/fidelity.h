// The fidelity report of a built pipeline: how well its answers and its map keep
// the neighbourhoods of the embedding space, measured on a seeded sample of items
// against the exact cosine k nearest neighbours of their embeddings.
//
// For each sampled item i (its own embedding as the query):
// - nearest recall: the pipeline's Nearest query for k + 1 hits, item i dropped (or
//   the last hit when i is not among them), shares with the exact k neighbours;
// - layout recall: the k nearest positions on the sphere (angle between the
//   position directions, i itself excluded) share with the exact k neighbours;
// - trustworthiness@k of the positions: 1 − 2 / (s·k·(2n − 3k − 1)) · Σ_i Σ_j
//   (r(i, j) − k) over the layout neighbours j of i that are not among its exact k
//   neighbours, r(i, j) the rank of j by cosine to i among all other items (the
//   standard definition; with every item sampled it is the usual full value);
// - category agreement: the share of neighbours with i's category, among the hits
//   of Nearest, the layout neighbours and the exact neighbours;
// - self retrieval: the share of items whose first Nearest hit is the item itself
//   (or an item with an identical embedding).
// Ties everywhere go to the lower corpus index. The exact search scans the
// embeddings in blocks (memory grows with the sample, never with n²); the sample
// is drawn from the seed alone, and every sum is taken in sample order, so the
// report is the same for any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pipeline/pipeline.h"
#include "support/result.h"
#include "support/stop.h"

namespace korvalen {

struct FidelityOptions {
    std::uint64_t sample = 500;  // items measured (all when the corpus is smaller)
    std::uint64_t k = 10;        // neighbours per item; 1 <= k < n / 2
    std::uint64_t seed = 0;
};

struct FidelityReport {
    std::size_t items = 0;   // n
    std::size_t sample = 0;  // items measured
    std::size_t k = 0;
    std::uint64_t seed = 0;
    std::string query_space;  // where Nearest answered: "sphere" or "embedding"
    double nearest_recall = 0.0;
    double layout_recall = 0.0;
    double trustworthiness = 0.0;
    double category_agreement_nearest = 0.0;
    double category_agreement_layout = 0.0;
    double category_agreement_embedding = 0.0;
    double self_retrieval = 0.0;
    // The standard errors of the three sampled figures: the spread of the per-item
    // values over √sample, with the finite-population factor √((n − s) / (n − 1)),
    // so 0 when every item is measured. Not part of the Python report.
    double nearest_recall_error = 0.0;
    double layout_recall_error = 0.0;
    double trustworthiness_error = 0.0;
};

// The sampled items: all of 0..n-1 when sample >= n, otherwise `sample` distinct
// indices drawn by a seeded partial shuffle, ascending.
std::vector<std::size_t> fidelity_sample(std::size_t n, std::size_t sample, std::uint64_t seed);

// Errors: InvalidInput for k or sample out of range or a pipeline without its
// embeddings (restored from a saved state that did not keep them); Interrupted
// when `stop` fires between phases.
Result<FidelityReport, PipelineError> measure_fidelity(const KorvalenPipeline& pipeline,
                                                       const FidelityOptions& options,
                                                       const StopCheck& stop = StopCheck());

}  // namespace korvalen
