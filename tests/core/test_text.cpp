/*
 * Checks the text helpers against fixed expected strings: floats in shortest, fixed-digit and JSON
 * forms, quoting, JSON string escaping, integer appending and the `{}` message filler. Where a
 * float form has to round trip, the tests also parse the output back with strtod and require the
 * very same double.
 */
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "doctest.h"
#include "support/text.h"

using namespace korvalen::text;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One input and its expected text. A null expected skips the exact comparison and keeps only the
// round-trip check.
struct Case {
    double value;
    const char* expected;
};
}  // namespace

TEST_CASE("format_float: shortest round trip, never an exponent") {
    const Case cases[] = {
        {1.0, "1"},
        {0.1, "0.1"},
        {1e-7, "0.0000001"},
        {1e21, "1000000000000000000000"},
        {-0.0, "-0"},
        {0.0, "0"},
        {kNaN, "NaN"},
        {kInf, "inf"},
        {-kInf, "-inf"},
        {-0.5, "-0.5"},
        {6.283185307179586, "6.283185307179586"},
        {180.5, "180.5"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123456789012345680.0, "123456789012345680"},
        {1.7976931348623157e308, nullptr},  // checked below
    };
    for (const auto& c : cases) {
        CAPTURE(c.expected);
        if (c.expected != nullptr) CHECK(format_float(c.value) == c.expected);
        // isfinite leaves NaN and the infinities out of the round trip. Every other value must
        // parse back to the identical double, so the shortest digits never drop information.
        if (std::isfinite(c.value)) CHECK(std::strtod(format_float(c.value).c_str(), nullptr) == c.value);
    }
    // Shortest digits padded with zeros, not the exact binary expansion.
    CHECK(format_float(1.7976931348623157e308) == "17976931348623157" + std::string(292, '0'));
    // 5e-324 is the smallest positive subnormal double. Its single shortest digit sits at the
    // 324th place after the point, so 323 zeros come before it.
    CHECK(format_float(5e-324) == "0." + std::string(323, '0') + "5");
    // The sign stays ahead of the run of leading zeros.
    CHECK(format_float(-1.5e-10) == "-0.00000000015");
}

// Unlike format_float, this rounds the exact binary value to the requested digits. A decimal that
// looks like a tie can therefore round down, and only a true binary tie such as 0.125 uses
// half-to-even.
TEST_CASE("format_fixed: exactly N digits, exact binary value rounded") {
    struct FixedCase {
        double value;
        int digits;
        const char* expected;
    };
    const FixedCase cases[] = {
        {1.0, 4, "1.0000"},
        {0.5, 3, "0.500"},
        {2.675, 2, "2.67"},     // 2.675 is 2.67499999... in binary
        {1.00005, 4, "1.0001"}, // 1.000050000000000050...
        {0.125, 2, "0.12"},     // exact tie: round half to even
        {-0.00001, 4, "-0.0000"},
        {kNaN, 4, "NaN"},
        {kInf, 4, "inf"},
        {-kInf, 3, "-inf"},
        {3.14159, 0, "3"},
        {1e21, 1, "1000000000000000000000.0"},
    };
    for (const auto& c : cases) {
        CAPTURE(c.expected);
        // -0.00001 rounds to zero but keeps its minus sign. With zero digits no decimal point is
        // written, as the 3.14159 case shows.
        CHECK(format_fixed(c.value, c.digits) == c.expected);
    }
}

TEST_CASE("quote escapes quotes, backslashes and control characters") {
    struct QuoteCase {
        std::string input;
        const char* expected;
    };
    const QuoteCase cases[] = {
        {"plain", "\"plain\""},
        {"", "\"\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\b", "\"a\\\\b\""},
        {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
        {std::string("nul\0x", 5), "\"nul\\u{0}x\""},
        {"\x1b[0m", "\"\\u{1b}[0m\""},
        {"\x7f", "\"\\u{7f}\""},
        {"\xc2\x85", "\"\\u{85}\""},
        {"caf\xc3\xa9 \xe2\x9c\x93 '", "\"caf\xc3\xa9 \xe2\x9c\x93 '\""},
    };
    for (const auto& c : cases) {
        CAPTURE(c.expected);
        CHECK(quote(c.input) == c.expected);
    }
}

// The decimal exponent picks the form. 1e-5 and 9.999999999999998e15 stay plain, while 9.99e-6 and
// 1e16 switch to exponent form, written without ".0", "+" or padding. Non-finite values become
// null because JSON has no spelling for them.
TEST_CASE("json_number: shortest digits, .0 on integral values, exponent outside [-5, 15]") {
    const Case cases[] = {
        {1.0, "1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {150.0, "150.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1e-5, "0.00001"},
        {1.5e-5, "0.000015"},
        {9.99e-6, "9.99e-6"},
        {1e-6, "1e-6"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {-1.5e-7, "-1.5e-7"},
        {1e15, "1000000000000000.0"},
        {9.999999999999998e15, "9999999999999998.0"},
        {1.5e15, "1500000000000000.0"},
        {1234567890123456.7, "1234567890123456.8"},
        {1e16, "1e16"},
        {1.25e16, "1.25e16"},
        {1e100, "1e100"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {123.456, "123.456"},
        {kNaN, "null"},
        {kInf, "null"},
        {-kInf, "null"},
    };
    for (const auto& c : cases) {
        CAPTURE(c.expected);
        CHECK(json_number(c.value) == c.expected);
        // Each finite result must still parse back exactly, whichever of the two forms it took.
        if (std::isfinite(c.value)) CHECK(std::strtod(json_number(c.value).c_str(), nullptr) == c.value);
    }
}

TEST_CASE("json strings escape per JSON") {
    std::string out;
    append_json_string(out, "a\"b\\c\n\x01\xc3\xa9");
    CHECK(out == "\"a\\\"b\\\\c\\n\\u0001\xc3\xa9\"");
}

TEST_CASE("append_int writes integers") {
    std::string out;
    append_int(out, 42);
    out += ' ';
    // The largest std::size_t checks that the unsigned overload keeps all twenty digits.
    append_int(out, static_cast<std::size_t>(18446744073709551615ull));
    out += ' ';
    append_int(out, -7LL);
    CHECK(out == "42 18446744073709551615 -7");
}

TEST_CASE("text::message fills each {} with the next value in its text form") {
    struct Case {
        std::string got, expected;
    };
    const std::string owned = "own";
    for (const Case& c : {
             // Doubles are filled through the float text form, so 2.0 prints "2" here, whereas
             // json_number would print "2.0".
             Case{korvalen::text::message("plain", {}), "plain"},
             Case{korvalen::text::message("{} and {}", {std::size_t{18446744073709551615u}, -3}), "18446744073709551615 and -3"},
             Case{korvalen::text::message("x={}!", {0.1}), "x=0.1!"},
             Case{korvalen::text::message("x={}", {2.0}), "x=2"},
             Case{korvalen::text::message("{}", {-std::numeric_limits<double>::infinity()}), "-inf"},
             Case{korvalen::text::message("a {} b", {owned}), "a own b"},
             Case{korvalen::text::message("q: {}", {MessageArg::quoted("a\"b\n")}), "q: \"a\\\"b\\n\""},
             Case{korvalen::text::message("{}{}", {"{}", 1}), "{}1"},      // an argument is never read as a pattern
             Case{korvalen::text::message("{} {} {}", {1}), "1 {} {}"},    // holes beyond the arguments stay
             Case{korvalen::text::message("{}", {1, 2}), "1"},             // arguments beyond the holes are dropped
         }) {
        CHECK(c.got == c.expected);
    }
}
