/*
 * Appends an integer's decimal digits through std::to_chars and a 24-byte stack buffer, so nothing
 * is allocated per value.
 */
#pragma once

#include <charconv>

namespace korvalen::text {

template <typename Int>
void append_int(std::string& out, Int value) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

}  // namespace korvalen::text
