/*
 * Turns an explained-variance ratio into zero or one ProjectionWarning. The severity band comes
 * from the header's fixed thresholds, and the message opens with the ratio as a percentage.
 */
#include "pipeline/projection_warnings.h"

#include "support/text.h"

namespace korvalen {

std::string_view warning_severity_name(WarningSeverity severity) noexcept {
    switch (severity) {
        case WarningSeverity::Info: return "Info";
        case WarningSeverity::Warning: return "Warning";
        case WarningSeverity::Critical: return "Critical";
    }
    // Reached only for a severity value outside the three enumerators.
    return "Info";
}

std::vector<ProjectionWarning> projection_warnings(double evr) {
    // NaN fails this comparison, so it is not dropped here and goes on to the banding below.
    if (evr >= kRecommendedEvr) return {};
    std::string message = "EVR=";
    // Scales to percent with one decimal, so 0.123 prints as "EVR=12.3".
    text::append_fixed(message, evr * 100.0, 1);
    message += "% \u2014 ";
    WarningSeverity severity;
    // A NaN ratio fails every comparison; it is treated as the gravest case.
    if (!(evr >= kCriticalEvr)) {
        severity = WarningSeverity::Critical;
        message += "projection captures very little variance. Category routing and bridges are unreliable. "
                   "Use inner spheres.";
    } else if (evr < kLossyEvr) {
        severity = WarningSeverity::Warning;
        message += "projection is lossy. Bridge counts may be inflated. Certainty-weighted results recommended.";
    } else {
        severity = WarningSeverity::Info;
        message += "below recommended ";
        text::append_float(message, 35.0);  // kRecommendedEvr in percent
        message += "%. Results usable with caution.";
    }
    return {ProjectionWarning{severity, evr, std::move(message)}};
}

}  // namespace korvalen
