#include "projection/graph_index.h"

#include <algorithm>
#include <cmath>

#include <hnswlib/hnswlib.h>

#include "support/contract.h"
#include "support/norm.h"

namespace korvalen {

struct GraphIndex::Impl {
    Impl(std::shared_ptr<const CosineBlock> block, const GraphIndexParams& params)
        : keep(std::move(block)),
          rows(*keep),
          space(rows.dim()),
          graph(&space, std::max<std::size_t>(rows.size(), 1), params.m, params.ef_construction,
                static_cast<std::size_t>(params.seed)),
          ef_search(params.ef_search) {}

    // The unit direction of `v` in single precision (zero stays zero).
    void unit(std::span<const double> v, std::vector<float>& out) const {
        const double norm = stable_norm(v.data(), v.size());
        out.resize(v.size());
        for (std::size_t d = 0; d < v.size(); ++d)
            out[d] = norm > 0.0 ? static_cast<float>(v[d] / norm) : 0.0f;
    }

    std::shared_ptr<const CosineBlock> keep;
    const CosineBlock& rows;
    hnswlib::InnerProductSpace space;
    hnswlib::HierarchicalNSW<float> graph;
    std::size_t ef_search;
};

GraphIndex::GraphIndex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GraphIndex::GraphIndex(GraphIndex&&) noexcept = default;
GraphIndex& GraphIndex::operator=(GraphIndex&&) noexcept = default;
GraphIndex::~GraphIndex() = default;

GraphIndex GraphIndex::build(std::shared_ptr<const CosineBlock> block, const GraphIndexParams& params) {
    KORVALEN_ASSERT(block != nullptr, "graph index: no rows");
    auto impl = std::make_unique<Impl>(std::move(block), params);
    const CosineBlock& rows = impl->rows;
    impl->graph.setEf(params.ef_search);
    std::vector<double> row(rows.dim());
    std::vector<float> unit;
    // One insertion after another in row order: the graph does not depend on
    // scheduling (hnswlib's parallel insertion would).
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows.copy_row(i, row);
        impl->unit(row, unit);
        impl->graph.addPoint(unit.data(), static_cast<hnswlib::labeltype>(i));
    }
    return GraphIndex(std::move(impl));
}

std::size_t GraphIndex::size() const noexcept { return impl_->rows.size(); }

std::vector<CosineHit> GraphIndex::search(std::span<const double> query, std::size_t k) const {
    const CosineBlock& rows = impl_->rows;
    KORVALEN_ASSERT(query.size() == rows.dim(), "graph index: query dimension does not match the rows");
    k = std::min(k, rows.size());
    if (k == 0) return {};
    std::vector<float> unit;
    impl_->unit(query, unit);
    // searchKnn answers max(ef, k) candidates' best k; ask for the whole list so the
    // exact re-scoring can reorder it.
    auto found = impl_->graph.searchKnn(unit.data(), std::max(k, impl_->ef_search));
    const double query_norm = stable_norm(query.data(), query.size());
    std::vector<double> row(rows.dim());
    std::vector<CosineHit> hits;
    hits.reserve(found.size());
    while (!found.empty()) {
        const std::size_t index = static_cast<std::size_t>(found.top().second);
        found.pop();
        rows.copy_row(index, row);
        double dot = 0.0;
        for (std::size_t d = 0; d < row.size(); ++d) dot += row[d] * query[d];
        const double product = rows.norm(index) * query_norm;
        hits.push_back({index, product == 0.0 ? 0.0 : dot / product});
    }
    std::sort(hits.begin(), hits.end(), cosine_before);
    if (hits.size() > k) hits.resize(k);
    return hits;
}

}  // namespace korvalen
