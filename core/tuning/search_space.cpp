/*
 * Enumerates, samples, validates and serialises the tuner's search space. grid_cardinality and
 * config_at_index share one layout: one block per entry of projection_kinds, in list order, whose
 * size is the product of the six common axes' lengths and the lengths of that kind's own axes.
 * Within a block, an index is read as mixed-radix digits with num_domain_groups fastest. sample
 * instead makes one uniform_pick per axis the drawn kind uses, so a seeded generator fixes the
 * whole configuration. validate_search_space checks the conditions that the asserts in both walks
 * rely on, and the object form reads and writes each axis through the kAxes table.
 */
#include "tuning/search_space.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "support/contract.h"
#include "support/text.h"

namespace korvalen {

namespace {


std::string empty_axis(std::string_view name) {
    std::string msg = "axis `";
    msg += name;
    msg += "` is empty";
    return msg;
}

// The product a * b, or none on overflow.
std::optional<std::uint64_t> checked_mul(std::optional<std::uint64_t> a, std::uint64_t b) {
    if (!a) return std::nullopt;
    std::uint64_t out = 0;
    if (__builtin_mul_overflow(*a, b, &out)) return std::nullopt;
    return out;
}

// Takes the next mixed-radix digit for an axis of `length` candidates.
std::size_t next_digit(std::uint64_t& r, std::size_t length) {
    // Requires length > 0, which the caller asserts first. Example with lengths 3 then 3 and r =
    // 7: the first digit is 7 % 3 = 1 and r becomes 2, then the second digit is 2.
    const std::uint64_t digit = r % length;
    r /= length;
    return static_cast<std::size_t>(digit);
}

}  // namespace

// Kinds other than UmapSphere and LaplacianEigenmap are checked on the six common axes only. The
// first empty axis found is reported, so the message names a single axis.
std::optional<std::string> SearchSpace::check_axes_non_empty(ProjectionKind kind) const {
    if (num_domain_groups.empty()) return empty_axis("num_domain_groups");
    if (low_evr_threshold.empty()) return empty_axis("low_evr_threshold");
    if (overlap_artifact_territorial.empty()) return empty_axis("overlap_artifact_territorial");
    if (threshold_base.empty()) return empty_axis("threshold_base");
    if (threshold_evr_penalty.empty()) return empty_axis("threshold_evr_penalty");
    if (min_evr_improvement.empty()) return empty_axis("min_evr_improvement");
    if (kind == ProjectionKind::UmapSphere) {
        if (umap_n_neighbors.empty()) return empty_axis("umap_n_neighbors");
        if (umap_n_epochs.empty()) return empty_axis("umap_n_epochs");
        if (umap_category_weight.empty()) return empty_axis("umap_category_weight");
        if (umap_min_dist.empty()) return empty_axis("umap_min_dist");
    }
    if (kind == ProjectionKind::LaplacianEigenmap) {
        if (laplacian_k_neighbors.empty()) return empty_axis("laplacian_k_neighbors");
        if (laplacian_active_threshold.empty()) return empty_axis("laplacian_active_threshold");
    }
    return std::nullopt;
}

std::optional<std::uint64_t> SearchSpace::grid_cardinality() const {
    // Default space: the common product is 3^6 = 729. Pca adds 729 and LaplacianEigenmap adds
    // 729·3·3 = 6561, for a total of 7290. An empty axis makes its block 0, and a kind listed
    // twice adds its block twice.
    std::optional<std::uint64_t> common = 1;
    for (const std::size_t len : {num_domain_groups.size(), low_evr_threshold.size(),
                                  overlap_artifact_territorial.size(), threshold_base.size(),
                                  threshold_evr_penalty.size(), min_evr_improvement.size()})
        common = checked_mul(common, len);
    std::uint64_t total = 0;
    for (const ProjectionKind kind : projection_kinds) {
        std::optional<std::uint64_t> block = common;
        if (kind == ProjectionKind::LaplacianEigenmap) {
            block = checked_mul(block, laplacian_k_neighbors.size());
            block = checked_mul(block, laplacian_active_threshold.size());
        } else if (kind == ProjectionKind::UmapSphere) {
            block = checked_mul(block, umap_n_neighbors.size());
            block = checked_mul(block, umap_n_epochs.size());
            block = checked_mul(block, umap_category_weight.size());
            block = checked_mul(block, umap_min_dist.size());
        }
        // Either a block that overflowed on its own or an overflowing sum makes the whole count
        // none.
        if (!block || __builtin_add_overflow(total, *block, &total)) return std::nullopt;
    }
    return total;
}

std::optional<PipelineConfig> SearchSpace::config_at_index(std::uint64_t index, const PipelineConfig& base) const {
    // Block sizes saturate at UINT64_MAX instead of failing. An index below a saturated block is
    // then decoded inside that block.
    std::uint64_t common = 1;
    for (const std::size_t len : {num_domain_groups.size(), low_evr_threshold.size(),
                                  overlap_artifact_territorial.size(), threshold_base.size(),
                                  threshold_evr_penalty.size(), min_evr_improvement.size()})
        if (__builtin_mul_overflow(common, len, &common)) common = UINT64_MAX;
    for (const ProjectionKind kind : projection_kinds) {
        std::uint64_t block = common;
        auto widen = [&block](std::size_t len) {
            if (__builtin_mul_overflow(block, len, &block)) block = UINT64_MAX;
        };
        if (kind == ProjectionKind::LaplacianEigenmap) {
            widen(laplacian_k_neighbors.size());
            widen(laplacian_active_threshold.size());
        } else if (kind == ProjectionKind::UmapSphere) {
            widen(umap_n_neighbors.size());
            widen(umap_n_epochs.size());
            widen(umap_category_weight.size());
            widen(umap_min_dist.size());
        }
        // Blocks follow projection_kinds order, so skipping a block subtracts its size and moves
        // on to the next kind.
        if (index >= block) {
            index -= block;
            continue;
        }
        // Guards the divisions in next_digit: every axis read below must have at least one
        // candidate.
        KORVALEN_ASSERT(!check_axes_non_empty(kind).has_value(), "config_at_index: the kind's axes are empty");
        // Digits are taken in the order of the assignments below, and the family axes come last.
        // Example, default space with index 730: the Pca block (729) is passed, leaving r = 1 in
        // the LaplacianEigenmap block. That gives num_domain_groups 5, and index 0 (the first
        // candidate) on every other axis.
        std::uint64_t r = index;
        PipelineConfig c = base;
        c.projection_kind = kind;
        c.routing.num_domain_groups = num_domain_groups[next_digit(r, num_domain_groups.size())];
        c.routing.low_evr_threshold = low_evr_threshold[next_digit(r, low_evr_threshold.size())];
        c.bridges.overlap_artifact_territorial =
            overlap_artifact_territorial[next_digit(r, overlap_artifact_territorial.size())];
        c.bridges.threshold_base = threshold_base[next_digit(r, threshold_base.size())];
        c.bridges.threshold_evr_penalty = threshold_evr_penalty[next_digit(r, threshold_evr_penalty.size())];
        c.inner_sphere.min_evr_improvement = min_evr_improvement[next_digit(r, min_evr_improvement.size())];
        if (kind == ProjectionKind::LaplacianEigenmap) {
            c.laplacian.k_neighbors = laplacian_k_neighbors[next_digit(r, laplacian_k_neighbors.size())];
            c.laplacian.active_threshold =
                laplacian_active_threshold[next_digit(r, laplacian_active_threshold.size())];
        } else if (kind == ProjectionKind::UmapSphere) {
            c.umap.n_neighbors = umap_n_neighbors[next_digit(r, umap_n_neighbors.size())];
            c.umap.n_epochs = umap_n_epochs[next_digit(r, umap_n_epochs.size())];
            c.umap.category_weight = umap_category_weight[next_digit(r, umap_category_weight.size())];
            c.umap.min_dist = umap_min_dist[next_digit(r, umap_min_dist.size())];
        }
        return c;
    }
    // The index is at or past the sum of all blocks.
    return std::nullopt;
}

// Requires length > 0. Example: length 3 and u = 0.5 give ⌊1.5⌋ = 1. The min keeps the index at
// length − 1 or below, even if the scaled value reaches length.
std::size_t uniform_pick(SplitMix64& rng, std::size_t length) noexcept {
    const double u = rng.next_f64();
    const double scaled = std::floor(static_cast<double>(length) * u);
    const auto index = static_cast<std::size_t>(scaled);
    return std::min(index, length - 1);
}

PipelineConfig SearchSpace::sample(SplitMix64& rng, const PipelineConfig& base) const {
    KORVALEN_ASSERT(!projection_kinds.empty(), "SearchSpace::sample: no projection kinds");
    PipelineConfig c = base;
    // The kind is drawn first because it decides which family axes get a draw afterwards.
    c.projection_kind = projection_kinds[uniform_pick(rng, projection_kinds.size())];
    KORVALEN_ASSERT(!check_axes_non_empty(c.projection_kind).has_value(), "SearchSpace::sample: empty axis");
    // The draws follow the statement order below, and this differs from config_at_index's digit
    // order (threshold_base comes before overlap_artifact_territorial). Reordering these lines
    // changes which configuration a given seed yields.
    auto pick = [&rng](const auto& axis) { return axis[uniform_pick(rng, axis.size())]; };
    c.routing.num_domain_groups = pick(num_domain_groups);
    c.routing.low_evr_threshold = pick(low_evr_threshold);
    c.bridges.threshold_base = pick(threshold_base);
    c.bridges.threshold_evr_penalty = pick(threshold_evr_penalty);
    c.bridges.overlap_artifact_territorial = pick(overlap_artifact_territorial);
    c.inner_sphere.min_evr_improvement = pick(min_evr_improvement);
    if (c.projection_kind == ProjectionKind::UmapSphere) {
        c.umap.n_neighbors = pick(umap_n_neighbors);
        c.umap.n_epochs = pick(umap_n_epochs);
        c.umap.category_weight = pick(umap_category_weight);
        c.umap.min_dist = pick(umap_min_dist);
    } else if (c.projection_kind == ProjectionKind::LaplacianEigenmap) {
        c.laplacian.k_neighbors = pick(laplacian_k_neighbors);
        c.laplacian.active_threshold = pick(laplacian_active_threshold);
    }
    return c;
}

std::optional<std::string> validate_search_space(const SearchSpace& space, const SearchStrategy& strategy) {
    // Runs before the per-kind checks, so an empty kind list is reported as its own axis.
    if (space.projection_kinds.empty()) return empty_axis("projection_kinds");
    for (const ProjectionKind kind : space.projection_kinds)
        if (auto msg = space.check_axes_non_empty(kind)) return msg;
    if (std::holds_alternative<GridSearch>(strategy)) {
        // Only the grid needs its size, since config_at_index walks every index below it.
        if (!space.grid_cardinality()) return std::string("grid too large");
    } else if (const auto* r = std::get_if<RandomSearch>(&strategy)) {
        if (r->budget == 0) return std::string("Random search requires budget >= 1");
    } else if (const auto* b = std::get_if<BayesianSearch>(&strategy)) {
        std::string msg;
        if (b->budget < 2) {
            msg = "Bayesian search requires budget >= 2 (got ";
            text::append_int(msg, b->budget);
            msg += ')';
            return msg;
        }
        if (b->warmup < 2) {
            msg = "Bayesian search requires warmup >= 2 (got ";
            text::append_int(msg, b->warmup);
            msg += ')';
            return msg;
        }
        // The isfinite test and the negated range test together reject NaN and both infinities.
        if (!std::isfinite(b->gamma) || !(b->gamma > 0.0 && b->gamma < 1.0)) {
            msg = "Bayesian gamma must be in (0, 1), got ";
            text::append_float(msg, b->gamma);
            return msg;
        }
    }
    return std::nullopt;
}

// ---- object form ----------------------------------------------------------------------------

namespace {

// Overloads picked by list_value's element type. Projection kinds are written as their variant
// names, so read_kind_element can read them back.
json::Value element_value(std::uint64_t v) { return v; }
json::Value element_value(double v) { return v; }
json::Value element_value(ProjectionKind k) { return std::string(projection_kind_name(k)); }

template <typename T>
json::Value list_value(const std::vector<T>& values) {
    json::Value out = json::Value::array();
    for (const T& v : values) out.push_back(element_value(v));
    return out;
}

// Reads one axis list. `read` reads one element (a json::Reader scalar reader).
template <typename T, typename ReadOne>
bool read_axis(const json::Value& value, std::string_view key, std::vector<T>& out, std::string& error,
               ReadOne read_one) {
    // Every error for this axis starts with the field's key, as in "field `threshold_base`:
    // element 2: ...".
    auto prefix = [&key]() {
        std::string p = "field `";
        p += key;
        p += "`: ";
        return p;
    };
    if (!value.is_array()) {
        error = prefix() + "expected a list, found " + json::describe(value);
        return false;
    }
    // Replaces the candidates instead of appending to them, so a key read over an "extends" space
    // supersedes that space's list. On a failed element the partial list is left behind, but the
    // whole read then fails.
    out.clear();
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A fresh reader for each element, so the message copied on failure comes from this
        // element's read.
        json::Reader reader;
        T element{};
        if (!read_one(reader, value[i], element)) {
            error = prefix() + "element " + std::to_string(i) + ": " + reader.error().message;
            return false;
        }
        out.push_back(element);
    }
    return true;
}

bool read_u64_element(json::Reader& r, const json::Value& v, std::uint64_t& out) { return r.read_u64(v, out); }
bool read_f64_element(json::Reader& r, const json::Value& v, double& out) { return r.read_finite_f64(v, out); }
bool read_kind_element(json::Reader& r, const json::Value& v, ProjectionKind& out) {
    std::size_t index = 0;
    // The index into projection_kind_names() is cast straight to the enum, so that list must stay
    // in enumerator order.
    if (!r.read_variant(v, projection_kind_names(), index)) return false;
    out = static_cast<ProjectionKind>(index);
    return true;
}

// One axis of the object form, read and written (the written form lists the axes
// in this order).
struct AxisField {
    std::string_view name;
    // Fills the matching SearchSpace member from one JSON value and sets `error` on failure.
    bool (*read)(const json::Value& value, SearchSpace& space, std::string& error);
    // Builds the JSON list for the matching member.
    json::Value (*write)(const SearchSpace& space);
};

// #field stringizes the member name, so each JSON key is exactly the field's name and the two
// cannot drift apart.
#define KORVALEN_AXIS(field, reader)                                                          \
    AxisField {                                                                               \
        #field,                                                                               \
            [](const json::Value& v, SearchSpace& s, std::string& e) {                        \
                return read_axis(v, #field, s.field, e, reader);                              \
            },                                                                                \
            [](const SearchSpace& s) { return list_value(s.field); }                          \
    }

// One entry per axis. The order is both the written key order and the order of the missing-field
// check, and the array size is the count of known keys.
const std::array<AxisField, 13> kAxes = {
    KORVALEN_AXIS(projection_kinds, read_kind_element),
    KORVALEN_AXIS(laplacian_k_neighbors, read_u64_element),
    KORVALEN_AXIS(laplacian_active_threshold, read_f64_element),
    KORVALEN_AXIS(umap_n_neighbors, read_u64_element),
    KORVALEN_AXIS(umap_n_epochs, read_u64_element),
    KORVALEN_AXIS(umap_category_weight, read_f64_element),
    KORVALEN_AXIS(umap_min_dist, read_f64_element),
    KORVALEN_AXIS(num_domain_groups, read_u64_element),
    KORVALEN_AXIS(low_evr_threshold, read_f64_element),
    KORVALEN_AXIS(overlap_artifact_territorial, read_f64_element),
    KORVALEN_AXIS(threshold_base, read_f64_element),
    KORVALEN_AXIS(threshold_evr_penalty, read_f64_element),
    KORVALEN_AXIS(min_evr_improvement, read_f64_element),
};

#undef KORVALEN_AXIS

}  // namespace

json::Value search_space_to_value(const SearchSpace& s) {
    json::Value out = json::Value::object();
    // Keys are inserted in kAxes order.
    for (const AxisField& axis : kAxes) out[axis.name] = axis.write(s);
    return out;
}

SearchSpace SearchSpace::umap_space() {
    // Starts from the default candidates and replaces only the kind list and the four UMAP axes.
    SearchSpace s;
    s.projection_kinds = {ProjectionKind::Pca, ProjectionKind::LaplacianEigenmap, ProjectionKind::UmapSphere};
    s.umap_n_neighbors = {10, 15, 30};
    s.umap_n_epochs = {200, 500};
    s.umap_category_weight = {0.0, 0.5, 1.5};
    s.umap_min_dist = {0.0, 0.1, 0.25};
    return s;
}

std::optional<SearchSpace> named_search_space(std::string_view name) {
    if (name == "default") return SearchSpace::default_space();
    if (name == "umap") return SearchSpace::umap_space();
    return std::nullopt;
}

// Must list the same names that named_search_space accepts, since errors show this text.
std::string search_space_names() { return "default, umap"; }

Result<SearchSpace, std::string> read_search_space(const json::Value& value) {
    if (!value.is_object()) return unexpected("expected an object for SearchSpace, found " + json::describe(value));
    SearchSpace space;
    std::array<bool, kAxes.size()> seen{};
    std::string error;
    if (value.contains("extends")) {
        const json::Value& name = value["extends"];
        // A non-string "extends" is handled like an unknown name and gives the same error.
        std::optional<SearchSpace> base = name.is_string() ? named_search_space(name.get<std::string>()) : std::nullopt;
        if (!base)
            return unexpected("field `extends`: expected the name of a search space (one of: " +
                              search_space_names() + "), found " + json::describe(name));
        space = std::move(*base);
        // After this, each axis key present in the object is reset to unseen, so it can still be
        // read once. Absent keys stay seen, which both passes the missing-field check and keeps
        // the named space's candidates. Example: {"extends": "umap", "umap_n_epochs": [100]} gives
        // the umap space with epochs [100].
        seen.fill(true);  // every absent key keeps the named space's candidates
        for (auto it = value.begin(); it != value.end(); ++it) {
            std::size_t f = 0;
            while (f < kAxes.size() && kAxes[f].name != it.key()) ++f;
            if (f < kAxes.size()) seen[f] = false;
        }
    }
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& key = it.key();
        std::size_t f = 0;
        while (f < kAxes.size() && kAxes[f].name != key) ++f;
        // The "extends" key itself is also skipped here, since it is not an axis.
        if (f == kAxes.size()) continue;  // unknown keys are ignored
        // A second occurrence of a key finds the flag already set by the first read.
        if (seen[f]) return unexpected("duplicate field `" + key + "`");
        seen[f] = true;
        // The axis reader has filled `error`, including the field prefix.
        if (!kAxes[f].read(it.value(), space, error)) return unexpected(std::move(error));
    }
    for (std::size_t f = 0; f < kAxes.size(); ++f)
        if (!seen[f]) return unexpected("missing field `" + std::string(kAxes[f].name) + "`");
    return space;
}

}  // namespace korvalen
