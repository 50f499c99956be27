#include "viz_page.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "support/text.h"

namespace korvalen::py::viz {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not one
// (overlong forms, surrogates and values above U+10FFFF are refused).
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) return 1;
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return n;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_sequence(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

void append_field(std::string& out, std::string_view key, double value) {
    out += key;
    text::append_json_number(out, value);
}

// A JSON string (the escapes of text::append_json_string) that is also safe inside
// an HTML script element: "</" is written "<\/" and "<!--" as "<\u0021--", so the
// text can neither close the element nor open a comment (which changes how the
// parser looks for the element's end), and U+2028 / U+2029 as \u escapes (line
// terminators to JavaScript parsers before ES2019). '<' occurs only inside strings
// in the data block, so this is the whole rewrite; "\/" and "\u0021" are plain
// JSON escapes of '/' and '!'.
void append_script_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;  // start of the characters not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != 0xE2) continue;
        char control[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        std::string_view replacement;
        std::size_t skip = 0;
        switch (c) {
            case '"': replacement = "\\\""; break;
            case '\\': replacement = "\\\\"; break;
            case '\n': replacement = "\\n"; break;
            case '\r': replacement = "\\r"; break;
            case '\t': replacement = "\\t"; break;
            case '\b': replacement = "\\b"; break;
            case '\f': replacement = "\\f"; break;
            case '<':
                if (s.substr(i + 1, 1) == "/") replacement = "<\\/", skip = 1;
                else if (s.substr(i + 1, 3) == "!--") replacement = "<\\u0021--", skip = 3;
                else continue;
                break;
            case 0xE2:
                if (s.substr(i + 1, 2) == "\x80\xA8") replacement = "\\u2028", skip = 2;
                else if (s.substr(i + 1, 2) == "\x80\xA9") replacement = "\\u2029", skip = 2;
                else continue;
                break;
            default: replacement = std::string_view(control, sizeof control);  // other control characters
        }
        out.append(s.substr(run, i - run));
        out += replacement;
        i += skip;
        run = i + 1;
    }
    out.append(s.substr(run));
    out += '"';
}

// The compact JSON text, or the reason it cannot be written.
std::optional<std::string> serialise(std::span<const std::string_view> categories,
                                     std::span<const CartesianPoint> cartesian,
                                     std::span<const SphericalPoint> spherical,
                                     std::span<const std::string_view> labels, double evr, std::string& error) {
    const std::size_t n = std::min({categories.size(), cartesian.size(), spherical.size()});
    std::string out;
    // About 180 bytes a point before the strings.
    out.reserve(32 + n * 180);
    append_field(out, "{\"evr\":", evr);
    out += ",\"points\":[";
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view label = i < labels.size() ? labels[i] : std::string_view{};
        if (!valid_utf8(categories[i]) || !valid_utf8(label)) {
            error = "point ";
            text::append_int(error, i);
            error += valid_utf8(categories[i]) ? ": label" : ": category";
            error += " is not valid UTF-8";
            return std::nullopt;
        }
        if (i != 0) out += ',';
        append_field(out, "{\"x\":", cartesian[i].x);
        append_field(out, ",\"y\":", cartesian[i].y);
        append_field(out, ",\"z\":", cartesian[i].z);
        append_field(out, ",\"r\":", spherical[i].r);
        append_field(out, ",\"theta\":", spherical[i].theta);
        append_field(out, ",\"phi\":", spherical[i].phi);
        out += ",\"cat\":";
        append_script_string(out, categories[i]);
        out += ",\"label\":";
        append_script_string(out, label);
        out += '}';
    }
    out += "]}";
    return out;
}

}  // namespace

std::string build_data_json(std::span<const std::string_view> categories,
                            std::span<const CartesianPoint> cartesian,
                            std::span<const SphericalPoint> spherical,
                            std::span<const std::string_view> labels, double evr) {
    std::string error;
    std::optional<std::string> json = serialise(categories, cartesian, spherical, labels, evr, error);
    if (!json) {
        std::fprintf(stderr, "viz: VizData serialization failed: %s\n", error.c_str());
        return std::string(kEmptyData);
    }
    return std::move(*json);
}

std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string render_html(std::string_view data, std::string_view title) {
    const std::string safe_title = escape_html(title);
    std::size_t total = 0;
    for (const std::string_view piece : kTemplate) total += piece.size();
    std::string page;
    page.reserve(total + data.size() + safe_title.size());
    // Placeholders never straddle two pieces (the template is cut between lines).
    for (const std::string_view piece : kTemplate) {
        std::size_t at = 0;
        while (at < piece.size()) {
            const std::size_t d = piece.find(kDataPlaceholder, at);
            const std::size_t t = piece.find(kTitlePlaceholder, at);
            const std::size_t next = std::min(d, t);
            if (next == std::string_view::npos) {
                page.append(piece.substr(at));
                break;
            }
            page.append(piece.substr(at, next - at));
            if (next == d) {
                page.append(data);
                at = d + kDataPlaceholder.size();
            } else {
                page.append(safe_title);
                at = t + kTitlePlaceholder.size();
            }
        }
    }
    return page;
}

}  // namespace korvalen::py::viz
