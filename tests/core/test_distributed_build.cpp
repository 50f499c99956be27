// A pipeline built in parts (slices of rows, one category, one domain group at a
// time) and assembled equals the single-process build of the same rows with the
// same PCA; every check of the steps refuses with its message.
#include "doctest.h"

#include <map>
#include <string>
#include <vector>

#include "pipeline/distributed_build.h"
#include "pipeline/pipeline_state.h"
#include "test_corpus.h"

using namespace korvalen;

namespace {

// Lowering min_category_size to 2 drops only the one-row category the first test adds. Setting
// num_domain_groups to 3 means group parts are built when the layer finds at least two groups.
PipelineConfig small_config() {
    PipelineConfig c = sampled_config(20000);
    c.min_category_size = 2;
    c.inner_sphere.min_size = 30;
    c.inner_sphere.min_evr_improvement = -1.0;  // keep every inner sphere
    c.routing.num_domain_groups = 3;
    return c;
}

// Serialising both pipelines and comparing the bytes checks all written state at once, not just
// selected fields.
std::string saved(const KorvalenPipeline& p, std::size_t dim) {
    state::Writer w;
    state::write_pipeline(w, p, dim);
    return w.bytes();
}

std::vector<Embedding> rows_of(const LabelledCorpus& corpus, const std::vector<std::size_t>& ids) {
    std::vector<Embedding> rows;
    for (const std::size_t i : ids) rows.push_back(corpus.embeddings[i]);
    return rows;
}

// The whole distributed build of `corpus` with `slices` item and bridge slices.
distributed::Checked<KorvalenPipeline> build_in_parts(const LabelledCorpus& corpus, const PcaProjection& pca,
                                                      const PipelineConfig& config, std::size_t slices) {
    const std::size_t n = corpus.embeddings.size();
    // Slice s covers rows [n·s/slices, n·(s+1)/slices). For example, n = 10 with 3 slices gives
    // [0,3), [3,6) and [6,10), so each row lands in exactly one slice.
    auto slice_rows = [&](std::size_t s) {
        const std::size_t begin = n * s / slices, end = n * (s + 1) / slices;
        std::vector<std::size_t> ids;
        for (std::size_t i = begin; i < end; ++i) ids.push_back(i);
        return ids;
    };
    std::vector<std::vector<EmbeddingItem>> items;
    for (std::size_t s = 0; s < slices; ++s) items.push_back(*distributed::item_part(pca, rows_of(corpus, slice_rows(s))));
    // Categories are taken in first-appearance order. Only those with at least min_category_size
    // members get a category part, so "lonely" gets none.
    auto [names, members] = members_by_first_appearance(corpus.categories);
    std::vector<CategoryLayer::CategoryPart> parts;
    for (const std::string& name : names)
        if (members[name].size() >= config.min_category_size)
            parts.push_back(*distributed::category_part(pca, config, name, members[name], rows_of(corpus, members[name])));
    // start_layer consumes the parts and returns the bridge context, the partial layer and the
    // domain groups. These drive the bridge and group steps below.
    distributed::LayerStart start = distributed::start_layer(pca, config, std::move(parts));
    std::vector<CategoryLayer::BridgeLists> bridges;
    for (std::size_t s = 0; s < slices; ++s) {
        const std::vector<std::size_t> ids = slice_rows(s);
        std::vector<std::size_t> sources;
        for (const std::size_t i : ids)
            sources.push_back(start.context.category_index(corpus.categories[i]).value_or(CategoryLayer::kNoCategory));
        // The slice's first row id is passed as its offset. An empty slice passes 0, since it has
        // no first id.
        bridges.push_back(*distributed::bridge_part(start.context, config, sources, ids.empty() ? 0 : ids[0],
                                                    rows_of(corpus, ids)));
    }
    std::vector<std::optional<InnerSphere>> groups;
    // With fewer than two domain groups, no group parts are made and groups stays empty. The
    // second test checks that assemble accepts only that case.
    if (start.groups.size() >= 2) {
        for (const std::vector<std::size_t>& group : start.groups) {
            std::vector<std::size_t> ids, sizes;
            for (const std::size_t c : group) {
                // Member ids are joined category by category. The sizes record each category's
                // share of the joined list for group_part.
                const std::vector<std::size_t>& m = start.layer.summaries[c].member_indices;
                ids.insert(ids.end(), m.begin(), m.end());
                sizes.push_back(m.size());
            }
            groups.push_back(*distributed::group_part(pca, config, ids, rows_of(corpus, ids), sizes));
        }
    }
    // finish_layer merges the bridge lists from every slice into the layer that start_layer began.
    CategoryLayer layer = distributed::finish_layer(pca, config, std::move(start.layer), std::move(bridges));
    return distributed::assemble(pca, config, corpus.categories, std::move(items), std::move(layer),
                                 std::move(groups));
}

}  // namespace

TEST_CASE("distributed build: the assembled pipeline equals the single-process build") {
    LabelledCorpus corpus = clustered_categories(6, 40, 12, 0.9, 0x5eed);
    // The extra row reuses row 3's embedding under a new one-member label, which min_category_size
    // then excludes.
    corpus.categories.push_back("lonely");  // too small to keep
    corpus.embeddings.push_back(corpus.embeddings[3]);
    auto pca = PcaProjection::fit(corpus.embeddings, RadialStrategy::magnitude());
    REQUIRE(pca.has_value());
    const PipelineConfig config = small_config();
    auto built = KorvalenPipeline::with_projection_and_config(corpus.categories, corpus.embeddings, *pca, config);
    REQUIRE(built.has_value());
    // Both a single slice and five slices must give bytes identical to the single-process build.
    for (const std::size_t slices : {std::size_t{1}, std::size_t{5}}) {
        CAPTURE(slices);
        auto assembled = build_in_parts(corpus, *pca, config, slices);
        REQUIRE(assembled.has_value());
        CHECK(saved(*assembled, pca->dimensionality()) == saved(*built, pca->dimensionality()));
    }
}

TEST_CASE("distributed build: each step refuses inputs that do not fit") {
    const LabelledCorpus corpus = clustered_categories(3, 10, 6, 0.5, 7);
    auto pca = PcaProjection::fit(corpus.embeddings, RadialStrategy::magnitude());
    REQUIRE(pca.has_value());
    PipelineConfig config = small_config();
    // With one domain group there are no group parts, so assemble must receive an empty group
    // list.
    config.routing.num_domain_groups = 1;  // no group parts to give
    // A two-component row cannot match the projection's dimension.
    const std::vector<Embedding> short_rows{Embedding(std::vector<double>{1.0, 2.0})};
    CHECK(distributed::item_part(*pca, short_rows).error() == "rows do not have the projection's dimension");
    CHECK(distributed::category_part(*pca, config, "a", {}, {}).error() ==
          "a category part needs one row per member, and at least one member");
    CHECK(distributed::group_part(*pca, config, {0, 1}, rows_of(corpus, {0})).error() ==
          "a group part needs one row per member");

    std::vector<CategoryLayer::CategoryPart> parts;
    for (const char* name : {"a", "b", "c"}) {
        std::vector<std::size_t> ids;
        for (std::size_t i = 0; i < corpus.categories.size(); ++i)
            if (corpus.categories[i] == name) ids.push_back(i);
        parts.push_back(*distributed::category_part(*pca, config, name, ids, rows_of(corpus, ids)));
    }
    const distributed::LayerStart start = distributed::start_layer(*pca, config, std::move(parts));
    // The check requires the bridge context's first summary to carry no member indices.
    CHECK(start.context.summaries[0].member_indices.empty());
    const std::vector<Embedding> two = rows_of(corpus, {0, 1});
    const std::vector<std::size_t> one_source{0};
    CHECK(distributed::bridge_part(start.context, config, one_source, 0, two).error() == "one source per row is needed");
    // Source 9 is out of range, since there are three category parts.
    const std::vector<std::size_t> far{0, 9};
    CHECK(distributed::bridge_part(start.context, config, far, 0, two).error() ==
          "argument 'sources': a category index out of range");
    // The sources are valid here, so the dimension check on the two-component rows is the one that
    // fails.
    const std::vector<std::size_t> sources{0, CategoryLayer::kNoCategory};
    const std::vector<Embedding> short_two{short_rows[0], short_rows[0]};
    CHECK(distributed::bridge_part(start.context, config, sources, 0, short_two).error() ==
          "rows do not have the centroids' dimension");

    PipelineConfig faithful = config;
    faithful.faithful = true;
    // refuse_config returns a value (a refusal) for a faithful config and nothing for the plain
    // one.
    CHECK(distributed::refuse_config(faithful).has_value());
    CHECK_FALSE(distributed::refuse_config(config).has_value());
    std::vector<std::vector<EmbeddingItem>> items{*distributed::item_part(*pca, corpus.embeddings)};
    const CategoryLayer layer = distributed::finish_layer(*pca, config, start.layer, {});
    // One label against the 30 rows of clustered_categories(3, 10, ...) triggers the length check.
    CHECK(distributed::assemble(*pca, config, {"a"}, items, layer, {}).error() ==
          "categories length (1) != embeddings length (30)");
    std::vector<std::string> swapped = corpus.categories;
    // Swapping the first two labels must make the items disagree with the category parts, as the
    // expected error requires.
    std::swap(swapped[0], swapped[1]);
    CHECK(distributed::assemble(*pca, config, swapped, items, layer, {}).error() ==
          "item categories disagree with the category parts");
    // The layer has fewer than two groups, so a list holding one nullopt is refused and only the
    // empty list is accepted.
    REQUIRE(layer.domain_groups.size() < 2);
    CHECK(distributed::assemble(*pca, config, corpus.categories, items, layer, {std::nullopt}).error() ==
          "one group part per domain group is needed");
    CHECK(distributed::assemble(*pca, config, corpus.categories, items, layer, {}).has_value());
}
