/*
 * Builds the data block of a visualisation page and the pieces of its HTML. build_data_json and
 * build_compact_data both pass through data_or_empty: the first writes every point as a JSON
 * object, the second a category table plus base64 arrays of category indices, float coordinates
 * and neighbour indices. Both refuse a point whose category or label is not valid UTF-8; the
 * reason then goes to standard error and kEmptyData is returned. Every string goes through
 * append_script_string, so the block can sit inside a script element. render_pieces cuts kTemplate
 * at its placeholders and returns views into the template and the given texts, so those must
 * outlive the result.
 */
#include "viz/page.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include "support/text.h"

namespace korvalen::viz {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not one
// (overlong forms, surrogates and values above U+10FFFF are refused).
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) return 1;
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 are refused because they could only start overlong forms of values below 0x80.
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        // E0 with a second byte below A0 would be overlong; ED above 9F would encode a surrogate.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        // F0 below 90 would be overlong; F4 above 8F would exceed U+10FFFF, and F5 and up fall to
        // the else branch.
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of s counts as invalid.
    if (i + n > s.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return n;
}

bool valid_utf8(std::string_view s) {
    // The empty string is valid; one bad sequence anywhere fails the whole text.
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
    // Bytes that need no escape are not copied one by one but appended as a single run when the
    // next escape, or the end, is reached.
    std::size_t run = 0;  // start of the characters not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Printable ASCII other than the special characters, and every byte from 0x80 except 0xE2,
        // passes unchanged, so valid multi-byte UTF-8 is copied as it is.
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
                // substr stops at the end of s, so a '<' in last position compares unequal and the
                // continue leaves it in the pending run.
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
        // Moves past the bytes the replacement covers; for "</" with '<' at i, run becomes i + 2.
        i += skip;
        run = i + 1;
    }
    out.append(s.substr(run));
    out += '"';
}

// The reason point i cannot be written, or "" when its category and label are valid
// UTF-8.
std::string invalid_text(std::string_view category, std::string_view label, std::size_t i) {
    // The category is checked first, so when both are invalid the message names the category, e.g.
    // "point 3: category is not valid UTF-8".
    if (valid_utf8(category) && valid_utf8(label)) return {};
    std::string error = "point ";
    text::append_int(error, i);
    error += valid_utf8(category) ? ": label" : ": category";
    error += " is not valid UTF-8";
    return error;
}

void append_head(std::string& out, const DataBlockInput& input) {
    // The object always opens with evr; measure is written only when non-empty.
    append_field(out, "{\"evr\":", input.evr);
    if (!input.measure.empty()) {
        out += ",\"measure\":";
        append_script_string(out, input.measure);
    }
}

// Whether the block carries neighbour lists for its n points.
bool has_neighbours(const DataBlockInput& input, std::size_t n) {
    // Needs at least n·k entries, e.g. 50 for n = 10 and k = 5; otherwise the whole neighbour
    // section is left out.
    return input.neighbour_k > 0 && input.neighbours.size() >= n * input.neighbour_k;
}

void append_neighbour_head(std::string& out, const DataBlockInput& input) {
    out += ",\"nnSpace\":";
    append_script_string(out, input.neighbour_space);
    out += ",\"nnK\":";
    text::append_int(out, input.neighbour_k);
}

void append_tail(std::string& out, const DataBlockInput& input) {
    // nnExact and classified are written only when false; append_tail also closes the object that
    // append_head opened.
    if (input.neighbour_k > 0 && !input.neighbours_exact) out += ",\"nnExact\":false";
    if (!input.bridges_classified) out += ",\"classified\":false";
    out += '}';
}

// The JSON form, or the reason it cannot be written.
std::optional<std::string> serialise(const DataBlockInput& input, std::string& error) {
    // Points beyond the shortest of the three arrays are dropped; labels may be shorter, and a
    // point without one gets "".
    const std::size_t n = std::min({input.categories.size(), input.cartesian.size(), input.spherical.size()});
    std::string out;
    // About 180 bytes a point before the strings.
    out.reserve(64 + n * 180);
    append_head(out, input);
    out += ",\"points\":[";
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view category = input.categories[i];
        const std::string_view label = i < input.labels.size() ? input.labels[i] : std::string_view{};
        // Stops at the first invalid point and returns no text.
        error = invalid_text(category, label, i);
        if (!error.empty()) return std::nullopt;
        if (i != 0) out += ',';
        append_field(out, "{\"x\":", input.cartesian[i].x);
        append_field(out, ",\"y\":", input.cartesian[i].y);
        append_field(out, ",\"z\":", input.cartesian[i].z);
        append_field(out, ",\"r\":", input.spherical[i].r);
        append_field(out, ",\"theta\":", input.spherical[i].theta);
        append_field(out, ",\"phi\":", input.spherical[i].phi);
        out += ",\"cat\":";
        append_script_string(out, category);
        out += ",\"label\":";
        append_script_string(out, label);
        out += '}';
    }
    out += ']';
    if (has_neighbours(input, n)) {
        append_neighbour_head(out, input);
        out += ",\"nn\":[";
        for (std::size_t i = 0; i < n; ++i) {
            out += i == 0 ? "[" : ",[";
            for (std::size_t k = 0; k < input.neighbour_k; ++k) {
                if (k != 0) out += ',';
                text::append_int(out, static_cast<std::int64_t>(input.neighbours[i * input.neighbour_k + k]));
            }
            out += ']';
        }
        out += ']';
    }
    append_tail(out, input);
    return out;
}

// Standard base64 (RFC 4648, with padding) written as bytes arrive.
class Base64Writer {
public:
    // Holds up to three bytes in the low 24 bits of carry_; finish must be called after the last
    // put, or one or two trailing bytes are never written.
    explicit Base64Writer(std::string& out) : out_(out) {}
    void put(unsigned char byte) {
        // E.g. bytes 0x4D 0x61 0x6E fill carry_ with 0x4D616E, which emit writes as "TWFu".
        carry_ = (carry_ << 8) | byte;
        if (++held_ == 3) {
            emit(4);
            carry_ = 0;
            held_ = 0;
        }
    }
    void put_u32_le(std::uint32_t v) {
        for (int k = 0; k < 4; ++k) put(static_cast<unsigned char>(v >> (8 * k)));
    }
    void finish() {
        if (held_ == 0) return;
        const int held = held_;
        // Moves the leftover bytes to the top of the 24-bit group: one byte gives two characters
        // and "==", two bytes give three characters and "=".
        carry_ <<= 8 * (3 - held);
        emit(held + 1);
        out_.append(static_cast<std::size_t>(3 - held), '=');
        carry_ = 0;
        held_ = 0;
    }
    // Four characters for every started group of three bytes, e.g. 4 bytes give 8 characters.
    static std::size_t encoded_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

private:
    void emit(int chars) {
        static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // Takes the 6-bit groups from bit 18 downwards, most significant first.
        for (int k = 0; k < chars; ++k) out_ += kAlphabet[(carry_ >> (18 - 6 * k)) & 63];
    }
    std::string& out_;
    std::uint32_t carry_ = 0;
    int held_ = 0;
};

std::uint32_t float_bits(double value) {
    // Beyond the float range becomes ±infinity (the page does not draw such a point)
    // and NaN stays NaN: a plain conversion of an out-of-range double is undefined.
    constexpr double kMax = std::numeric_limits<float>::max();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    float f;
    if (std::isnan(value)) f = std::numeric_limits<float>::quiet_NaN();
    else if (value > kMax) f = kInf;
    else if (value < -kMax) f = -kInf;
    else f = static_cast<float>(value);
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// The compact form, or the reason it cannot be written.
std::optional<std::string> serialise_compact(const DataBlockInput& input, std::string& error) {
    // The compact form carries no spherical coordinates, so their count does not limit n.
    const std::size_t n = std::min(input.categories.size(), input.cartesian.size());
    // Only the first labelled points get a label; later points are written with none.
    const std::size_t labelled = std::min(n, input.labels.size());
    // Category table in order of first appearance, one index per point.
    std::unordered_map<std::string_view, std::uint32_t> index_of;
    std::vector<std::string_view> table;
    std::vector<std::uint32_t> index(n);
    std::size_t text_bytes = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view category = input.categories[i];
        const std::string_view label = i < labelled ? input.labels[i] : std::string_view{};
        error = invalid_text(category, label, i);
        if (!error.empty()) return std::nullopt;
        // A repeated category keeps the index of its first appearance; e.g. categories a, b, a
        // give table [a, b] and indices [0, 1, 0].
        const auto [at, added] = index_of.try_emplace(category, static_cast<std::uint32_t>(table.size()));
        if (added) {
            table.push_back(category);
            // Three bytes for quotes and comma; this count only sizes the reservation below.
            text_bytes += category.size() + 3;
        }
        index[i] = at->second;
        text_bytes += label.size() + 3;
    }
    // Indices run from 0 to table.size() − 1, so 256 categories still fit one byte and 65 536 fit
    // two.
    const int width = table.size() <= 0x100 ? 1 : table.size() <= 0x10000 ? 2 : 4;

    std::string out;
    out.reserve(128 + text_bytes + text_bytes / 8 + Base64Writer::encoded_size(n * static_cast<std::size_t>(width)) +
                Base64Writer::encoded_size(12 * n));
    append_head(out, input);
    out += ",\"compact\":1,\"n\":";
    text::append_int(out, n);
    out += ",\"categories\":[";
    for (std::size_t k = 0; k < table.size(); ++k) {
        if (k != 0) out += ',';
        append_script_string(out, table[k]);
    }
    out += "],\"catBytes\":";
    text::append_int(out, width);
    out += ",\"cat\":\"";
    {
        Base64Writer b64(out);
        for (const std::uint32_t v : index)
            for (int k = 0; k < width; ++k) b64.put(static_cast<unsigned char>(v >> (8 * k)));
        b64.finish();
    }
    out += "\",\"xyz\":\"";
    {
        Base64Writer b64(out);
        for (std::size_t i = 0; i < n; ++i) {
            // Twelve bytes per point: x, y and z as single-precision bit patterns, each least
            // significant byte first.
            b64.put_u32_le(float_bits(input.cartesian[i].x));
            b64.put_u32_le(float_bits(input.cartesian[i].y));
            b64.put_u32_le(float_bits(input.cartesian[i].z));
        }
        b64.finish();
    }
    out += "\",\"labels\":[";
    for (std::size_t i = 0; i < labelled; ++i) {
        if (i != 0) out += ',';
        append_script_string(out, input.labels[i]);
    }
    out += ']';
    if (has_neighbours(input, n)) {
        // The same rule as for category indices: up to 65 536 points fit two bytes, up to 16 777
        // 216 three.
        const int nn_width = n <= 0x10000 ? 2 : n <= 0x1000000 ? 3 : 4;
        append_neighbour_head(out, input);
        out += ",\"nnBytes\":";
        text::append_int(out, nn_width);
        out += ",\"nn\":\"";
        Base64Writer b64(out);
        for (std::size_t i = 0; i < n * input.neighbour_k; ++i) {
            // Only the low nn_width bytes of each index are written.
            const auto v = static_cast<std::uint32_t>(input.neighbours[i]);
            for (int k = 0; k < nn_width; ++k) b64.put(static_cast<unsigned char>(v >> (8 * k)));
        }
        // Flushed before the closing quote so the padding lands inside the string.
        b64.finish();
        out += '"';
    }
    append_tail(out, input);
    return out;
}

// Either form, or kEmptyData with the reason on standard error.
template <typename Serialise>
std::string data_or_empty(const DataBlockInput& input, Serialise serialise_form) {
    std::string error;
    std::optional<std::string> json = serialise_form(input, error);
    if (!json) {
        // The caller gets kEmptyData in place of a block; the reason appears only on standard
        // error.
        std::fprintf(stderr, "viz: VizData serialization failed: %s\n", error.c_str());
        return std::string(kEmptyData);
    }
    return std::move(*json);
}

}  // namespace

std::string build_data_json(const DataBlockInput& input) { return data_or_empty(input, serialise); }

std::string build_compact_data(const DataBlockInput& input) { return data_or_empty(input, serialise_compact); }

// Replaces the five HTML-special characters and copies every other byte unchanged.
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

std::vector<std::string_view> render_pieces(std::string_view data, std::string_view safe_title,
                                            std::string_view library) {
    // Each placeholder is paired with the text that replaces it.
    const std::array<std::pair<std::string_view, std::string_view>, 3> fills{
        {{kDataPlaceholder, data}, {kTitlePlaceholder, safe_title}, {kLibraryPlaceholder, library}}};
    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    while (at < kTemplate.size()) {
        std::size_t next = std::string_view::npos;
        const std::pair<std::string_view, std::string_view>* fill = nullptr;
        for (const auto& f : fills) {
            const std::size_t found = kTemplate.find(f.first, at);
            // npos is the largest size_t, so a placeholder that is not found never wins; on a tie
            // the earlier entry in fills wins because the test is strict.
            if (found < next) next = found, fill = &f;
        }
        if (fill == nullptr) {
            pieces.push_back(kTemplate.substr(at));
            break;
        }
        if (next > at) pieces.push_back(kTemplate.substr(at, next - at));
        // A placeholder whose fill is empty produces no piece at all.
        if (!fill->second.empty()) pieces.push_back(fill->second);
        // The search resumes after the placeholder, so placeholder text inside a fill is never
        // replaced.
        at = next + fill->first.size();
    }
    return pieces;
}

std::string inline_script_element(std::string_view source) {
    // The HTML parser ends a script element at "</script" in any case, and "<!--"
    // changes how it looks for that end.
    std::string lower(source);
    // The check runs on a lowercase copy, so "</SCRIPT>" is caught as well.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // An empty string in place of an element signals source that cannot be inlined.
    if (lower.find("</script") != std::string::npos || lower.find("<!--") != std::string::npos) return {};
    std::string element;
    element.reserve(source.size() + 32);
    element += "<script>\n";
    element += source;
    element += "\n</script>";
    return element;
}

}  // namespace korvalen::viz
