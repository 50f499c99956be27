#include "navigator/lunes.h"

#include <algorithm>

#include "pipeline/category_layer.h"

namespace korvalen {

std::vector<LuneReport> lune_analysis(const CategoryLayer& layer) {
    std::vector<LuneReport> out;
    const auto& bridges = layer.graph.bridges;
    if (layer.summaries.empty() || bridges.empty()) return out;
    // Only pairs present in the bridge map can give a report; visiting the map's
    // keys instead of all C² pairs gives the same reports; the sort at the end puts
    // them in pair order.
    for (const auto& entry : bridges) {
        const auto [s, t] = entry.first;
        // The pair (a, b) is handled at its first key in map order: (a, b) when a
        // bridges toward b, else (b, a) from the b side.
        const std::size_t a = std::min(s, t), b = std::max(s, t);
        if (a == b || a >= layer.summaries.size() || b >= layer.summaries.size()) continue;
        if (s > t && bridges.count({a, b}) != 0) continue;  // already reported at key (a, b)
        LuneReport r;
        r.a = a;
        r.b = b;
        r.category_a = layer.summaries[a].name;
        r.category_b = layer.summaries[b].name;
        // Items of a (source a): toward a when the source affinity is larger.
        for (const BridgeItem& item : layer.graph.bridges_between(a, b)) {
            if (item.affinity_to_source > item.affinity_to_target) ++r.a_leaning_count;
            else if (item.affinity_to_source < item.affinity_to_target) ++r.b_leaning_count;
            else ++r.on_bisector_count;
        }
        // Items of b: the roles swap.
        for (const BridgeItem& item : layer.graph.bridges_between(b, a)) {
            if (item.affinity_to_source > item.affinity_to_target) ++r.b_leaning_count;
            else if (item.affinity_to_source < item.affinity_to_target) ++r.a_leaning_count;
            else ++r.on_bisector_count;
        }
        const std::size_t total = r.a_leaning_count + r.b_leaning_count + r.on_bisector_count;
        if (total == 0) continue;  // keys with empty lists (never built by the layer)
        const double diff = r.a_leaning_count > r.b_leaning_count
                                ? static_cast<double>(r.a_leaning_count - r.b_leaning_count)
                                : static_cast<double>(r.b_leaning_count - r.a_leaning_count);
        r.asymmetry = diff / static_cast<double>(total);
        out.push_back(std::move(r));
    }
    // Map order visits (a, b) keys by source; reports must come by pair (a, b).
    std::sort(out.begin(), out.end(), [](const LuneReport& x, const LuneReport& y) {
        return x.a != y.a ? x.a < y.a : x.b < y.b;
    });
    return out;
}

}  // namespace korvalen
