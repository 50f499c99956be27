// SearchSpace: the candidate values the tuner tries for thirteen configuration
// knobs, with its object form, the strategies that walk it (grid, random,
// Bayesian), the grid's mixed-radix enumeration and uniform sampling.
//
// Common axes apply to every projection kind; the Laplacian axes only to
// LaplacianEigenmap and the UMAP axes only to UmapSphere. Every knob the space does
// not set keeps the value of the caller's base configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pipeline/config.h"
#include "projection/rng.h"
#include "support/json_value.h"
#include "support/result.h"

namespace korvalen {

struct SearchSpace {
    std::vector<ProjectionKind> projection_kinds{ProjectionKind::Pca, ProjectionKind::LaplacianEigenmap};
    std::vector<std::uint64_t> laplacian_k_neighbors{10, 15, 25};
    std::vector<double> laplacian_active_threshold{0.03, 0.05, 0.1};
    std::vector<std::uint64_t> umap_n_neighbors{10, 15, 30};
    std::vector<std::uint64_t> umap_n_epochs{150, 250};
    std::vector<double> umap_category_weight{0.0, 1.5, 3.0};
    std::vector<double> umap_min_dist{0.0, 0.1, 0.25};
    std::vector<std::uint64_t> num_domain_groups{3, 5, 7};
    std::vector<double> low_evr_threshold{0.25, 0.35, 0.45};
    std::vector<double> overlap_artifact_territorial{0.2, 0.3, 0.4};
    std::vector<double> threshold_base{0.4, 0.5, 0.6};
    std::vector<double> threshold_evr_penalty{0.2, 0.4, 0.6};
    std::vector<double> min_evr_improvement{0.05, 0.1, 0.15};

    // The default candidates (what a default-constructed space holds).
    static SearchSpace default_space() { return {}; }
    // The opt-in space that also reaches the UMAP sphere: the default candidates
    // with "UmapSphere" listed third and its axes over the layout's quality
    // choices (n_neighbors 10, 15, 30; 200 or 500 epochs; category weight 0, 0.5,
    // 1.5; min_dist 0, 0.1, 0.25).
    static SearchSpace umap_space();

    // Nothing, or "axis `{name}` is empty" for the first empty axis that `kind` uses
    // (common axes first, then the family's).
    std::optional<std::string> check_axes_non_empty(ProjectionKind kind) const;

    // Number of grid configurations: per listed kind, the product of its axes'
    // lengths, summed. None when the count does not fit in 64 bits.
    std::optional<std::uint64_t> grid_cardinality() const;

    // Grid configuration `index` (mixed radix within the block of its kind, common
    // axes fastest); none when index is past the grid.
    std::optional<PipelineConfig> config_at_index(std::uint64_t index, const PipelineConfig& base) const;

    // A uniform sample: 7 draws for Pca / KernelPca, 9 for LaplacianEigenmap, 11 for
    // UmapSphere. Every axis the kind uses must be non-empty (contract).
    PipelineConfig sample(SplitMix64& rng, const PipelineConfig& base) const;

    bool operator==(const SearchSpace&) const = default;
};

struct GridSearch {};
struct RandomSearch {
    std::uint64_t budget = 24;
    std::uint64_t seed = 0;
    std::optional<std::uint64_t> time_budget_secs;
};
struct BayesianSearch {
    std::uint64_t budget = 24;
    std::uint64_t warmup = 4;
    double gamma = 0.25;
    std::uint64_t seed = 0;
    std::optional<std::uint64_t> time_budget_secs;
};
using SearchStrategy = std::variant<GridSearch, RandomSearch, BayesianSearch>;

// Checks the space for `strategy`: "axis `projection_kinds` is empty", the axes
// every listed kind uses, then the strategy's own parameters ("Random search
// requires budget >= 1", "Bayesian search requires budget >= 2 (got {budget})",
// "Bayesian search requires warmup >= 2 (got {warmup})", "Bayesian gamma must be in
// (0, 1), got {gamma}"); a grid whose size overflows is "grid too large".
std::optional<std::string> validate_search_space(const SearchSpace& space, const SearchStrategy& strategy);

// One uniform pick: index min(⌊L·u⌋, L − 1) from one draw; L > 0.
std::size_t uniform_pick(SplitMix64& rng, std::size_t length) noexcept;

// The object form: the thirteen keys in field order, projection kinds by variant
// name.
json::Value search_space_to_value(const SearchSpace& space);

// The named spaces: "default" and "umap"; none for any other name.
std::optional<SearchSpace> named_search_space(std::string_view name);
// "default, umap", as the errors list them.
std::string search_space_names();

// Reads the object form. Every key is required ("missing field `{key}`"), a
// repeated key is an error ("duplicate field `{key}`"), unknown keys are ignored.
// Element errors name the field ("field `{key}`: ..."). Opt-in completion: an
// object with the key "extends" naming a space (named_search_space) starts from
// that space, and its absent keys keep that space's candidates.
Result<SearchSpace, std::string> read_search_space(const json::Value& value);

}  // namespace korvalen
