/*
 * Runs the navigator's analyses in a fixed order over one category layer. Before each step it logs
 * an INFO progress event carrying the category count, and after each step it polls the stop check,
 * so a stopped run yields no report at all rather than a partial one.
 */
#include "navigator/navigator.h"

#include <cstdint>

#include "pipeline/category_layer.h"
#include "support/log.h"

namespace korvalen {

namespace {

constexpr std::string_view kTarget = "korvalen_embed::navigator";  // Python logger "korvalen.embed.navigator"

// Returns early when logging is off, so the event's field list is never built.
void progress(std::string_view step, std::size_t categories) {
    if (!log::enabled()) return;
    log::emit(log::Level::Info, kTarget, step,
              {{"categories", static_cast<std::uint64_t>(categories)}});
}

}  // namespace

std::optional<NavigatorReport> run_full_analysis(const CategoryLayer& layer,
                                                 std::span<const SphericalPoint> item_positions,
                                                 std::span<const std::string> item_categories, double evr,
                                                 const NavigatorConfig& config, const NavigatorParts& parts,
                                                 const StopCheck& stop) {
    const std::span<const CategorySummary> summaries(layer.summaries);
    NavigatorReport report;
    progress("antipodal analysis", summaries.size());
    report.antipodal = antipodal_analysis(summaries, item_positions, item_categories, config.antipodal_radius,
                                          parts.antipodal_items, stop);
    // A stopped step can still return a value (overlap_analysis returns with entries left
    // unfilled), so this poll after each step turns any stop into an empty result.
    if (stop()) return std::nullopt;
    progress("coverage estimate", summaries.size());
    report.coverage = knowledge_coverage(summaries, config.coverage_samples, stop);
    if (stop()) return std::nullopt;
    progress("voronoi estimate", summaries.size());
    report.voronoi = voronoi_analysis(layer, config.voronoi_samples, stop);
    if (stop()) return std::nullopt;
    // When the caller opts out, report.overlap stays empty and the exclusivity sampling cost is
    // never paid.
    if (parts.overlap) {
        progress("overlap analysis", summaries.size());
        report.overlap = overlap_analysis(summaries, config.exclusivity_samples, stop);
        if (stop()) return std::nullopt;
    }
    progress("curvature analysis", summaries.size());
    report.curvature = curvature_analysis(summaries, config.curvature_top_n, stop);
    if (stop()) return std::nullopt;
    // Lune analysis takes no stop check and only reads the bridge map, so no poll follows it and
    // the remaining assignments always complete.
    progress("lune analysis", summaries.size());
    report.lunes = lune_analysis(layer);
    report.num_categories = summaries.size();
    report.num_items = item_positions.size();
    report.explained_variance_ratio = evr;
    return report;
}

}  // namespace korvalen
