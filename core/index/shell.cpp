/*
 * Sorts the shell boundaries in IEEE total order, drops bit-identical repeats, and keeps one more
 * shell than there are boundaries. shell_for counts the boundaries ≤ r with a total-order binary
 * search.
 */
#include "index/shell.h"

#include <algorithm>

#include "geometry/total_order.h"

namespace korvalen {

ShellIndex::ShellIndex(std::vector<double> boundaries) : boundaries_(std::move(boundaries)) {
    std::sort(boundaries_.begin(), boundaries_.end(), total_order_less);
    // Equal in total order means bit-identical here, so -0 and +0 both stay.
    boundaries_.erase(std::unique(boundaries_.begin(), boundaries_.end(),
                                  [](double a, double b) { return total_order_key(a) == total_order_key(b); }),
                      boundaries_.end());
    shells_.resize(boundaries_.size() + 1);
}

std::size_t ShellIndex::shell_for(double r) const noexcept {
    // With boundaries {1, 2, 3}, r = 2 lands past the 2 and gives shell 2, while r = 0.5 gives
    // shell 0.
    const auto at = std::upper_bound(boundaries_.begin(), boundaries_.end(), r, total_order_less);
    const auto s = static_cast<std::size_t>(at - boundaries_.begin());
    return std::min(s, shells_.size() - 1);
}

}  // namespace korvalen
