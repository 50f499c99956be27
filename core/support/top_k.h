// Keeping the k best of a stream of values, as a heap in a caller's vector whose
// front is the worst value kept (std heap order under `before`, where before(a, b)
// means a ranks ahead of b, a strict weak order). A value enters while fewer than k
// are kept, and afterwards only when it ranks strictly ahead of the worst kept one,
// which it then replaces, so a tie never displaces a kept value. Under a total order
// the kept set is exactly the k best; otherwise it holds k best values, and which of
// several equal ones at the boundary stays depends on the order of the offers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace korvalen {

// Offers `value` to `heap` (at most k values); true when it was kept.
template <typename T, typename Before>
bool offer_top_k(std::vector<T>& heap, std::size_t k, const T& value, Before&& before) {
    if (heap.size() < k) {
        heap.push_back(value);
        std::push_heap(heap.begin(), heap.end(), before);
        return true;
    }
    if (heap.empty() || !before(value, heap.front())) return false;
    std::pop_heap(heap.begin(), heap.end(), before);
    heap.back() = value;
    std::push_heap(heap.begin(), heap.end(), before);
    return true;
}

}  // namespace korvalen
