#include "support/text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace korvalen::text {
namespace {

// Long enough for the fixed form of the largest double with a few decimals.
constexpr std::size_t kBuf = 400;

// Writes NaN, inf or -inf and answers true. For a finite value it appends nothing and answers
// false, so callers fall through to their numeric form.
bool append_non_finite(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return true;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return true;
    }
    return false;
}

// The escapes both string forms share, or null for any other byte.
const char* common_escape(unsigned char c) noexcept {
    switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: return nullptr;
    }
}

void append_unicode_escape(std::string& out, unsigned code) {
    char buf[8];
    auto res = std::to_chars(buf, buf + sizeof buf, code, 16);
    out += "\\u{";
    out.append(buf, res.ptr);
    out += '}';
}

// Shortest round-trip significant digits of a finite value: value = 0.d1d2...dn × 10^(exponent+1).
struct Digits {
    char digits[32];
    std::size_t n = 0;
    int exponent = 0;  // scientific exponent of the first digit
    bool negative = false;
};

Digits shortest_digits(double value) {
    Digits d;
    char sci[64];
    auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    std::string_view s(sci, static_cast<std::size_t>(res.ptr - sci));
    d.negative = s[0] == '-';
    if (d.negative) s.remove_prefix(1);
    const auto epos = s.find('e');
    for (char c : s.substr(0, epos))
        if (c != '.') d.digits[d.n++] = c;
    const char* exp_begin = s.data() + epos + 1;
    // std::from_chars does not accept a leading plus sign, so it is skipped; a minus sign is
    // parsed normally.
    if (*exp_begin == '+') ++exp_begin;
    std::from_chars(exp_begin, s.data() + s.size(), d.exponent);
    return d;
}

// Positional (no exponent) form of the digits; `integral_suffix` is appended when
// the value has no fractional digits.
void append_positional(std::string& out, const Digits& d, const char* integral_suffix) {
    if (d.negative) out += '-';
    // Values below one get leading zeros: exponent -3 with digits 1 gives "0.001".
    if (d.exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
        out.append(d.digits, d.n);
        return;
    }
    const auto int_len = static_cast<std::size_t>(d.exponent) + 1;
    // When every digit is integral, zeros pad the result: digits 12 with exponent 3 give "1200"
    // plus the suffix. Otherwise the point splits the digits: 12345 with exponent 3 gives
    // "1234.5".
    if (d.n <= int_len) {
        out.append(d.digits, d.n);
        out.append(int_len - d.n, '0');
        out += integral_suffix;
    } else {
        out.append(d.digits, int_len);
        out += '.';
        out.append(d.digits + int_len, d.n - int_len);
    }
}

}  // namespace

void append_float(std::string& out, double value) {
    if (append_non_finite(out, value)) return;
    // Shortest digits, padded with zeros: 1e21 -> "1000000000000000000000",
    // f64::MAX -> "17976931348623157" followed by zeros (not its exact expansion).
    append_positional(out, shortest_digits(value), "");
}

void append_fixed(std::string& out, double value, int digits) {
    if (append_non_finite(out, value)) return;
    char buf[kBuf + 64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, digits);
    out.append(buf, res.ptr);
}

void append_quoted(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < s.size(); ++i) {
        char ch = s[i];
        auto c = static_cast<unsigned char>(ch);
        // U+0080..U+009F (C1 controls) arrive as 0xC2 0x80..0x9F in UTF-8.
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
            static_cast<unsigned char>(s[i + 1]) >= 0x80) {
            c = static_cast<unsigned char>(s[++i]);
            append_unicode_escape(out, c);
            continue;
        }
        if (const char* escape = common_escape(c)) {
            out += escape;
        } else if (c < 0x20 || c == 0x7f) {
            append_unicode_escape(out, c);
        } else {
            out += ch;
        }
    }
    out += '"';
}

void append_json_number(std::string& out, double value) {
    // JSON has no NaN or infinity, so non-finite values become null.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    const Digits d = shortest_digits(value);
    // Exponents from -5 to 15 print positionally, with ".0" on integers (1e15 gives
    // "1000000000000000.0"). Outside that range the form is scientific: 1.5e16 gives "1.5e16" and
    // 1e-6 gives "1e-6".
    if (d.exponent >= -5 && d.exponent <= 15) {
        append_positional(out, d, ".0");
        return;
    }
    if (d.negative) out += '-';
    out += d.digits[0];
    if (d.n > 1) {
        out += '.';
        out.append(d.digits + 1, d.n - 1);
    }
    out += 'e';
    append_int(out, d.exponent);
}

void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (const char* escape = common_escape(c)) {
            out += escape;
        } else if (c == '\b') {
            out += "\\b";
        } else if (c == '\f') {
            out += "\\f";
        } else if (c < 0x20) {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    out += '"';
}

std::string format_float(double value) {
    std::string out;
    append_float(out, value);
    return out;
}

std::string format_fixed(double value, int digits) {
    std::string out;
    append_fixed(out, value, digits);
    return out;
}

std::string quote(std::string_view s) {
    std::string out;
    append_quoted(out, s);
    return out;
}

std::string preview(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return std::string(s);
    std::size_t cut = max_bytes;
    // Back up to the start of a character: never leave half a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    std::string out(s.substr(0, cut));
    out += "...";
    return out;
}

// Offset of the first byte that does not start or continue a valid UTF-8 sequence.
std::optional<std::size_t> invalid_utf8_at(std::string_view s) {
    std::size_t i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    while (i < s.size()) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned cp = 0;
        // The lead byte fixes the sequence length and supplies the top code-point bits. A stray
        // continuation byte (10xxxxxx) or a byte from 0xF8 up is reported at once.
        if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
        else return i;
        if (i + len > s.size()) return i;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return i;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Overlong forms (such as C0 80 for NUL), values past U+10FFFF and UTF-16 surrogate halves
        // are reported at the lead byte's offset.
        const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
        i += len;
    }
    return std::nullopt;
}

std::string json_number(double value) {
    std::string out;
    append_json_number(out, value);
    return out;
}

// Kind selects which stored member is printed. Quoted text goes through append_quoted with its
// escapes, while Text is appended as is.
void MessageArg::append_to(std::string& out) const {
    switch (kind_) {
        case Kind::Unsigned: append_int(out, unsigned_); break;
        case Kind::Signed: append_int(out, signed_); break;
        case Kind::Float: append_float(out, float_); break;
        case Kind::Text: out += text_; break;
        case Kind::Quoted: append_quoted(out, text_); break;
    }
}

std::string message(std::string_view pattern, std::initializer_list<MessageArg> args) {
    std::string out;
    const MessageArg* next = args.begin();
    // Each {} takes the next argument in order. Once the arguments run out, the rest of the
    // pattern, including any further {}, is copied literally, and surplus arguments are ignored.
    for (std::size_t at = 0;;) {
        const std::size_t hole = pattern.find("{}", at);
        if (hole == std::string_view::npos || next == args.end()) {
            out += pattern.substr(at);
            return out;
        }
        out += pattern.substr(at, hole - at);
        (next++)->append_to(out);
        at = hole + 2;
    }
}

}  // namespace korvalen::text
