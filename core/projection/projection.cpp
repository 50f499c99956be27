/*
 * Supplies the default batch projection, which fills each output slot from project_rich on the
 * worker pool, and the dimension check shared by the projection families, which builds its message
 * by appending integers and passes it to contract_failure.
 */
#include "projection/projection.h"

#include "support/contract.h"
#include "support/parallel.h"
#include "support/text.h"

namespace korvalen {
namespace {

// Below this many rows a batch runs on the caller's thread.
constexpr std::size_t kMinParallelRows = 256;

}  // namespace

void Projection::project_rich_batch(std::span<const Embedding> rows, std::span<ProjectedPoint> out) const {
    KORVALEN_ASSERT(rows.size() == out.size(), "one output per row");
    // Each index reads only rows[i] and writes only out[i], so the workers share no mutable state.
    parallel::for_each_index(rows.size(), kMinParallelRows,
                             [&](std::size_t i) { out[i] = project_rich(rows[i].span()); });
}

void check_dimension(std::size_t dim, std::size_t len) {
    if (dim == len) [[likely]] return;
    std::string msg = "expected dimension ";
    text::append_int(msg, dim);
    msg += ", got ";
    text::append_int(msg, len);
    contract_failure(msg);
}

}  // namespace korvalen
