// The visualisation page as text: the data block (the JSON form, or the compact form
// with typed arrays in base64), the fixed HTML/JavaScript template (page.html, which
// the build embeds) and the filling of its placeholders. The Python functions that
// write pages live in python/viz.cpp.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "geometry/point.h"

namespace korvalen::viz {

inline constexpr std::string_view kDataPlaceholder = "/*__KORVALEN_DATA__*/";
inline constexpr std::string_view kTitlePlaceholder = "__KORVALEN_TITLE__";
// Where the element that provides Three.js goes (the template's only use of it).
inline constexpr std::string_view kLibraryPlaceholder = "<!--__KORVALEN_LIBRARY__-->";
inline constexpr std::string_view kDefaultTitle = "Korvalen Visualization";
inline constexpr std::string_view kDefaultOutput = "sphere_viz.html";
// What the data block becomes when the points cannot be serialised.
inline constexpr std::string_view kEmptyData = R"({"evr":0.0,"points":[]})";

// Three.js r128 (MIT) from one pinned address with its sha384 digest (the default page).
inline constexpr std::string_view kLibraryCdnElement =
    "<script src=\"https://cdnjs.cloudflare.com/ajax/libs/three.js/r128/three.min.js\"\n"
    "  integrity=\"sha384-CI3ELBVUz9XQO+97x6nwMDPosPR5XvsxW2ua7N1Xeygeh1IxtgqtCkGfQY9WWdHu\"\n"
    "  crossorigin=\"anonymous\" referrerpolicy=\"no-referrer\"></script>";
// The base64 sha384 digest of that file, as in the element's integrity attribute.
inline constexpr std::string_view kLibraryDigest = "CI3ELBVUz9XQO+97x6nwMDPosPR5XvsxW2ua7N1Xeygeh1IxtgqtCkGfQY9WWdHu";
// The file name of the vendored copy installed beside the extension module.
inline constexpr std::string_view kLibraryFileName = "korvalen-three-r128.min.js";

// The page template: python/viz_page.html from its doctype on, which the build
// turns into a source file (cmake/embed_text.cmake) whenever the page changes.
extern const std::string_view kTemplate;

// What the page's stats row calls `evr`. Empty (the default) keeps "PCA variance";
// anything else is written into the data block as "measure", after "evr".
struct DataBlockInput {
    std::span<const std::string_view> categories;
    std::span<const CartesianPoint> cartesian;
    std::span<const SphericalPoint> spherical;  // read by the JSON form only
    std::span<const std::string_view> labels;   // label i is labels[i] when i < labels.size(), else ""
    double evr = 0.0;
    std::string_view measure;
    // Each point's nearest other points in the space named by neighbour_space
    // (neighbour_k indices per point, row-major; empty for none), written after the
    // points as "nnSpace", "nnK" and "nn".
    std::span<const std::int32_t> neighbours;
    std::size_t neighbour_k = 0;
    std::string_view neighbour_space;
    // False when the neighbours come from a graph index (approximate): the block
    // then ends with "nnExact":false (before "classified").
    bool neighbours_exact = true;
    // False when the pipeline skipped classifying its bridges: the block then ends
    // with "classified":false.
    bool bridges_classified = true;
};

// The compact JSON object {"evr": evr, "points": [{"x","y","z","r","theta","phi",
// "cat","label"}, ...]}: one point per index below the shortest of categories,
// cartesian and spherical. With neighbours, "nnSpace" (a string), "nnK" and "nn"
// (one array of neighbour_k indices per point) follow the points; then
// "classified":false when the bridges were not classified. Numbers in shortest round-trip form, non-finite as null.
// Every string is made safe inside an HTML script element while staying valid JSON:
// "</" becomes "<\/", "<!--" becomes "<\u0021--", and U+2028 / U+2029 are written as
// \u escapes. A category or label that is not valid UTF-8 cannot be serialised: the
// message "viz: VizData serialization failed: {error}" goes to standard error and
// the block is kEmptyData.
std::string build_data_json(const DataBlockInput& input);

// The compact form, one JSON object with the keys in this order:
//   "evr", ("measure",) "compact": 1, "n": point count (shortest of categories and
//   cartesian), "categories": the distinct categories in order of first appearance,
//   "catBytes": 1, 2 or 4, "cat": base64 of n little-endian unsigned indices of that
//   width into "categories", "xyz": base64 of 3n little-endian float32 (x, y, z per
//   point; non-finite and out-of-range values stay NaN / ±Infinity), "labels": an
//   array of min(n, labels.size()) strings; with neighbours, "nnSpace", "nnK",
//   "nnBytes": 2, 3 or 4 (the narrowest little-endian unsigned width that holds
//   every index below n) and "nn": base64 of n · nnK indices of that width; then
//   "classified":false when the bridges were not classified.
// The page derives r, θ and φ from x, y, z. Strings are escaped as in the JSON form,
// and invalid UTF-8 fails the same way.
std::string build_compact_data(const DataBlockInput& input);

// & < > " ' as character references, for text inside an HTML element.
std::string escape_html(std::string_view text);

// The page as consecutive pieces of text (views into the template and the
// arguments, which must outlive them): every placeholder occurrence replaced in a
// single pass over the template, the data placeholder by `data`, the title
// placeholder by `safe_title` (already HTML-escaped) and the library placeholder by
// `library` (kLibraryCdnElement or an inline script element). Inserted text is never
// scanned again, so a label holding a placeholder stays literal.
std::vector<std::string_view> render_pieces(std::string_view data, std::string_view safe_title,
                                            std::string_view library);

// An inline script element holding `source`, or "" when the source could end the
// element early ("</script" in any case, or "<!--").
std::string inline_script_element(std::string_view source);

}  // namespace korvalen::viz
