// A discrete Tree-structured Parzen Estimator over the candidate lists of a search
// space: the trials so far are split into a "good" top share and the "bad" rest,
// and each axis draws a candidate with probability proportional to how much more
// often it occurs among the good trials than among the bad (add-one smoothed).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "pipeline/config.h"
#include "projection/rng.h"
#include "tuning/search_space.h"
#include "tuning/tune_report.h"

namespace korvalen {

// Size of the good set among n trials: min(max(n − 1, 1), max(⌈gamma·n⌉, 1)).
std::size_t tpe_good_count(std::size_t n, double gamma) noexcept;

// Weighted pick for one axis from per-candidate good and bad counts: weight_i =
// ((l_i + 1)/L) / ((g_i + 1)/G) with L = Σl + m, G = Σg + m. One draw t = S·u picks
// the first index whose running sum reaches t (the last if none does); a weight sum
// that is not finite and positive falls back to a uniform pick from the same draw.
std::size_t tpe_pick(SplitMix64& rng, std::span<const std::size_t> good, std::span<const std::size_t> bad);

// The next configuration to try. With fewer than two trials this is
// space.sample(rng, base). Scores are ranked highest first with a stable sort; a NaN
// score ranks after every number (it is incomparable and never "good" ahead of a
// finite score).
PipelineConfig tpe_propose(const SearchSpace& space, const PipelineConfig& base,
                           std::span<const TrialRecord> trials, SplitMix64& rng, double gamma);

}  // namespace korvalen
