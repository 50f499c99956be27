// Projection-quality warnings: whether the global projection keeps enough of the
// corpus variance (its explained-variance ratio, EVR) for category routing and
// bridges to be trusted. The thresholds are fixed constants, not configuration.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvalen {

// In increasing order of gravity (codes 0, 1, 2).
enum class WarningSeverity { Info, Warning, Critical };

// "Info", "Warning", "Critical".
std::string_view warning_severity_name(WarningSeverity severity) noexcept;

struct ProjectionWarning {
    WarningSeverity severity = WarningSeverity::Info;
    double evr = 0.0;  // the ratio that triggered the warning
    std::string message;
    bool operator==(const ProjectionWarning&) const = default;
};

// EVR at or above which no warning is given, and the two lower bands.
inline constexpr double kRecommendedEvr = 0.35;
inline constexpr double kLossyEvr = 0.25;
inline constexpr double kCriticalEvr = 0.15;

// At most one warning: none when evr >= 0.35; Critical below 0.15, Warning below
// 0.25, Info otherwise. Messages print evr × 100 with one decimal ("EVR=12.3% — ...",
// em dash U+2014). A NaN ratio compares below every threshold and is Critical.
std::vector<ProjectionWarning> projection_warnings(double evr);

}  // namespace korvalen
