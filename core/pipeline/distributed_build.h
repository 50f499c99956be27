// A pipeline built in parts where the rows are (other processes or machines) and
// assembled into a pipeline equal to a single-process build of the same rows with
// the same fitted PCA. Each step checks its inputs and returns the user-visible
// message of the first fault; the callers only move rows and saved parts around.
//
// The order a caller follows:
//   item_part(projection, rows)                                  per slice
//   category_part(projection, config, name, members, rows)       per kept category
//   start_layer(projection, config, category_parts)           -> layer, context, groups
//   bridge_part(context, config, sources, first, rows)           per slice
//   group_part(projection, config, members, rows, sizes)         per domain group (>= 2)
//   finish_layer(projection, config, layer, bridge_parts)     -> layer
//   assemble(projection, config, categories, item_parts, layer, group_parts)
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "items/embedding_item.h"
#include "pipeline/category_layer.h"
#include "pipeline/config.h"
#include "pipeline/pipeline.h"
#include "projection/embedding.h"
#include "projection/pca.h"
#include "support/result.h"

namespace korvalen::distributed {

template <typename T>
using Checked = Result<T, std::string>;

// The items of a slice of rows: each row's rich projection, position and norm
// (ids are given on assembly).
Checked<std::vector<EmbeddingItem>> item_part(const PcaProjection& projection, std::span<const Embedding> rows);

// The part of the kept category `name` whose members are the corpus items
// `members` (ascending); rows[i] is member i's embedding.
Checked<CategoryLayer::CategoryPart> category_part(const PcaProjection& projection, const PipelineConfig& config,
                                                   std::string name, std::vector<std::size_t> members,
                                                   std::span<const Embedding> rows);

// The inner sphere of a domain group over its members' rows (absent when the
// group is too small to fit one): the members of its categories, category by
// category, with `category_sizes` the member count of each of those categories (so
// the fit pools their moments as the single-process build does; empty reads the
// rows as a whole, which may differ from the build in the last bits).
Checked<std::optional<InnerSphere>> group_part(const PcaProjection& projection, const PipelineConfig& config,
                                               std::vector<std::size_t> members, std::span<const Embedding> rows,
                                               std::span<const std::size_t> category_sizes = {});

// The layer begun from every kept category's part (in category order); the
// context a bridge part reads (the layer without member lists or spheres); each
// domain group's kept-category indices.
struct LayerStart {
    CategoryLayer layer;
    CategoryLayer context;
    std::vector<std::vector<std::size_t>> groups;
};
LayerStart start_layer(const PcaProjection& projection, const PipelineConfig& config,
                       std::vector<CategoryLayer::CategoryPart> parts);

// The bridges whose source items are a slice of rows: row r is corpus item
// first + r of kept category sources[r] (CategoryLayer::kNoCategory for none).
Checked<CategoryLayer::BridgeLists> bridge_part(CategoryLayer context, const PipelineConfig& config,
                                                std::span<const std::size_t> sources, std::size_t first,
                                                std::span<const Embedding> rows);

// Completes the layer's category graph from the bridge parts of slices in corpus
// order (each pair's lists appended in that order).
CategoryLayer finish_layer(const PcaProjection& projection, const PipelineConfig& config, CategoryLayer layer,
                           std::vector<CategoryLayer::BridgeLists> bridge_parts);

// Why a configuration cannot be assembled from parts (the parts answer on the
// sphere), or nothing.
std::optional<std::string> refuse_config(const PipelineConfig& config);

// The pipeline from the item parts in corpus order, the finished layer and one
// group sphere per domain group in group order (none when there are fewer than
// two groups), after checking that they agree with `categories`.
Checked<KorvalenPipeline> assemble(const PcaProjection& projection, const PipelineConfig& config,
                                   std::vector<std::string> categories,
                                   std::vector<std::vector<EmbeddingItem>> item_parts, CategoryLayer layer,
                                   std::vector<std::optional<InnerSphere>> group_parts);

// "categories length (a) != embeddings length (b)"
std::string count_mismatch(std::size_t categories, std::size_t embeddings);

}  // namespace korvalen::distributed
