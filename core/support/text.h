// Text forms of numbers and strings shared by every message, repr and JSON writer.
//
// * format_float: the shortest decimal that reads back to the same double, never
//   with an exponent; whole numbers print without a fractional part ("1"), NaN as
//   "NaN", infinities as "inf" / "-inf".
// * format_fixed: exactly `digits` digits after the point, the exact binary value
//   correctly rounded (the "{:.N}" form).
// * quote: the string in double quotes with `"` and `\` backslash-escaped and
//   control characters escaped (\n, \r, \t, others as \u{hex}).
// * preview: at most `max_bytes` bytes of a string for a message, cut on a UTF-8
//   character boundary and followed by "..." when something was left out, so no
//   message grows with the input it quotes.
// * JSON: floats in the shortest round-trip digits, integral values keep ".0",
//   decimal notation while the scientific exponent is within [-5, 15], otherwise
//   "1.5e-7" / "1e16" (no "+", no zero padding); non-finite values are null.
//
// The append_* forms write into an existing buffer so that large writers never
// allocate per field.
#pragma once

#include <cstddef>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace korvalen::text {

// The longest piece of an input quoted in a message.
inline constexpr std::size_t kPreviewBytes = 60;

void append_float(std::string& out, double value);
void append_fixed(std::string& out, double value, int digits);
void append_quoted(std::string& out, std::string_view s);
void append_json_number(std::string& out, double value);
void append_json_string(std::string& out, std::string_view s);

template <typename Int>
void append_int(std::string& out, Int value);

std::string format_float(double value);
std::string format_fixed(double value, int digits);
std::string quote(std::string_view s);
std::string preview(std::string_view s, std::size_t max_bytes = kPreviewBytes);
// The offset of the first byte that does not start or continue a valid UTF-8
// sequence (overlong forms, surrogates and code points above U+10FFFF included),
// or none when all of `s` is UTF-8.
std::optional<std::size_t> invalid_utf8_at(std::string_view s);
std::string json_number(double value);

// One value of a message: an integer (decimal), a float (format_float), a string as
// it stands, or a string quoted (quote).
class MessageArg {
public:
    template <std::integral Int>
        requires(!std::same_as<Int, bool>)
    MessageArg(Int v) noexcept {
        if constexpr (std::is_signed_v<Int>) {
            kind_ = Kind::Signed;
            signed_ = v;
        } else {
            kind_ = Kind::Unsigned;
            unsigned_ = v;
        }
    }
    MessageArg(double v) noexcept : kind_(Kind::Float), float_(v) {}
    MessageArg(std::string_view s) noexcept : kind_(Kind::Text), text_(s) {}
    MessageArg(const std::string& s) noexcept : MessageArg(std::string_view(s)) {}
    MessageArg(const char* s) noexcept : MessageArg(std::string_view(s)) {}
    static MessageArg quoted(std::string_view s) noexcept {
        MessageArg a(s);
        a.kind_ = Kind::Quoted;
        return a;
    }
    void append_to(std::string& out) const;

private:
    enum class Kind { Unsigned, Signed, Float, Text, Quoted } kind_;
    std::uint64_t unsigned_ = 0;
    std::int64_t signed_ = 0;
    double float_ = 0.0;
    std::string_view text_;
};

// `pattern` with each "{}" replaced by the next of `args`, in order (an error kind's
// message written as one line).
std::string message(std::string_view pattern, std::initializer_list<MessageArg> args);

}  // namespace korvalen::text

#include "support/text_inl.h"
