// The visualisation page as text: the JSON data block, the fixed HTML/JavaScript
// template (viz_template.cpp) and the filling of its two placeholders. Plain C++, no
// Python objects; the module functions live in viz.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "geometry/point.h"

namespace korvalen::py::viz {

inline constexpr std::string_view kDataPlaceholder = "/*__KORVALEN_DATA__*/";
inline constexpr std::string_view kTitlePlaceholder = "__KORVALEN_TITLE__";
inline constexpr std::string_view kDefaultTitle = "Korvalen Visualization";
inline constexpr std::string_view kDefaultOutput = "sphere_viz.html";
// What the data block becomes when the points cannot be serialised.
inline constexpr std::string_view kEmptyData = R"({"evr":0.0,"points":[]})";

// The template in pieces, each well under the 16 KiB that some compilers allow
// for one string literal; joined in order they form the page.
inline constexpr std::size_t kTemplatePieces = 4;
extern const std::array<std::string_view, kTemplatePieces> kTemplate;

// The compact JSON object {"evr": evr, "points": [{"x","y","z","r","theta","phi",
// "cat","label"}, ...]}: one point per index below the shortest of categories,
// cartesian and spherical; label i is labels[i] when i < labels.size(), else "".
// Numbers in shortest round-trip form, non-finite as null. The text is then made
// safe inside an HTML script element while staying valid JSON: "</" becomes "<\/",
// "<!--" becomes "<\u0021--", and U+2028 / U+2029 are written as \u escapes.
// A category or label that is not valid UTF-8 cannot be serialised: the message
// "viz: VizData serialization failed: {error}" goes to standard error and the
// block is kEmptyData.
std::string build_data_json(std::span<const std::string_view> categories,
                            std::span<const CartesianPoint> cartesian,
                            std::span<const SphericalPoint> spherical,
                            std::span<const std::string_view> labels, double evr);

// & < > " ' as character references, for text inside an HTML element.
std::string escape_html(std::string_view text);

// The template with each placeholder occurrence replaced, in a single pass over the
// template: the data placeholder by `data`, the title placeholder by the
// HTML-escaped title. Inserted text is never scanned again, so a label holding a
// placeholder stays literal.
std::string render_html(std::string_view data, std::string_view title);

}  // namespace korvalen::py::viz
