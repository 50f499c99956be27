// Saved states: the byte form in which the library's values are kept and restored
// (the binding's pickling), read and written here with no Python involved.
//
// State layout (bytes, little-endian):
//   "KVST"  u16 version  str class name  payload  u32 CRC-32 (zlib's) of all before
// where str is u64 length + UTF-8 bytes. The payload is the value's fields in
// order: numbers as their 8 (u64, f64) or 1 (bool, enum) bytes, containers as a
// u64 count followed by the elements, optionals as a presence byte. Any state that
// is not exactly this (a newer version, another class, a bad checksum, a truncated
// or oversized payload, sizes that do not fit together, a string that is not
// UTF-8) is refused with a reason (unpack).
//
// A plain struct lists its fields with KORVALEN_STATE_FIELDS; a class with private
// fields lists them once in a public static member
//   template <typename Self, typename Visitor>
//   static bool visit_state(Self& self, Visitor&& visit) { return visit(self.a_, self.b_, ...); }
// which saving calls with a const Self and restoring with a mutable one, and gives
// a public static read_state(Reader&) -> std::optional<T> that restores through
// the same list and checks that the fields fit together.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/result.h"
#include "support/text.h"

namespace korvalen::state {

class Writer {
public:
    void raw(const void* p, std::size_t n) { out_.append(static_cast<const char*>(p), n); }
    void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void u16(std::uint16_t v) { uint(v); }
    void u32(std::uint32_t v) { uint(v); }
    void u64(std::uint64_t v) { uint(v); }
    void f64(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, 8);
        u64(bits);
    }
    // Numbers whose saved form is their own little-endian bytes (8-byte integers
    // and doubles), many at once: one copy on a little-endian machine.
    template <typename T>
    void words(const T* p, std::size_t n) {
        static_assert(sizeof(T) == 8 && (std::is_integral_v<T> || std::is_same_v<T, double>));
        if constexpr (std::endian::native == std::endian::little) {
            if (n != 0) raw(p, n * 8);
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                std::uint64_t bits;
                std::memcpy(&bits, p + i, 8);
                u64(bits);
            }
        }
    }
    void str(std::string_view s) {
        u64(s.size());
        raw(s.data(), s.size());
    }
    // A value that has no saved form (set by a codec; the first one is kept).
    void fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
    }
    const std::string& error() const noexcept { return error_; }
    std::string& bytes() noexcept { return out_; }

private:
    template <typename U>
    void uint(U v) {
        if constexpr (std::endian::native == std::endian::little) {
            raw(&v, sizeof(U));
        } else {
            unsigned char b[sizeof(U)];
            for (std::size_t i = 0; i < sizeof(U); ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
            raw(b, sizeof(U));
        }
    }

    std::string out_;
    std::string error_;
};

class Reader {
public:
    Reader(const unsigned char* data, std::size_t size) : p_(data), end_(data + size) {}
    std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - p_); }
    bool ok() const noexcept { return error_.empty(); }
    const std::string& error() const noexcept { return error_; }
    bool fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }
    bool raw(void* out, std::size_t n) {
        if (!ok()) return false;
        if (remaining() < n) return fail("truncated data");
        std::memcpy(out, p_, n);
        p_ += n;
        return true;
    }
    bool u8(std::uint8_t& v) { return raw(&v, 1); }
    template <typename U>
    bool uint(U& v) {
        if constexpr (std::endian::native == std::endian::little) {
            return raw(&v, sizeof(U));
        } else {
            unsigned char b[sizeof(U)];
            if (!raw(b, sizeof(U))) return false;
            v = 0;
            for (std::size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(static_cast<U>(b[i]) << (8 * i));
            return true;
        }
    }
    // The counterpart of Writer::words.
    template <typename T>
    bool words(T* p, std::size_t n) {
        static_assert(sizeof(T) == 8 && (std::is_integral_v<T> || std::is_same_v<T, double>));
        if constexpr (std::endian::native == std::endian::little) {
            if (n == 0) return ok();
            if (n > remaining() / 8) return fail("truncated data");
            if (!raw(p, n * 8)) return false;
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                std::uint64_t bits;
                if (!uint(bits)) return false;
                std::memcpy(p + i, &bits, 8);
            }
        }
        if constexpr (std::is_same_v<T, double>) {
            if (finite_)
                for (std::size_t i = 0; i < n; ++i)
                    if (!std::isfinite(p[i])) return fail("a number is not finite");
        }
        return true;
    }
    bool f64(double& v) {
        std::uint64_t bits;
        if (!uint(bits)) return false;
        std::memcpy(&v, &bits, 8);
        if (finite_ && !std::isfinite(v)) return fail("a number is not finite");
        return true;
    }
    // While on, every float read must be finite (NaN and infinities are refused):
    // the parts of a value whose queries compute with them.
    void require_finite(bool on) noexcept { finite_ = on; }
    bool finite_required() const noexcept { return finite_; }
    // A count of elements each taking at least `min_size` bytes: refused when the
    // rest of the state cannot hold that many (so no oversized allocation).
    bool count(std::size_t& n, std::size_t min_size) {
        std::uint64_t v;
        if (!uint(v)) return false;
        if (min_size == 0) min_size = 1;
        if (v > remaining() / min_size) return fail("wrong sizes (a count exceeds the data)");
        n = static_cast<std::size_t>(v);
        return true;
    }
    // A string; every saved string is UTF-8 text (ids, names, messages, JSON), so
    // anything else is refused here rather than when the binding later decodes it.
    bool str(std::string& s) {
        std::size_t n;
        if (!count(n, 1)) return false;
        s.assign(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        if (text::invalid_utf8_at(s)) return fail("a string is not valid UTF-8");
        return true;
    }

private:
    const unsigned char* p_;
    const unsigned char* end_;
    std::string error_;
    bool finite_ = false;
};

// ---- field codecs ------------------------------------------------------------------------------
// Codec<T>::write(Writer&, const T&) and Codec<T>::read(Reader&, T&) -> bool.
// Structs list their fields with KORVALEN_STATE_FIELDS; enums give their largest
// value with KORVALEN_STATE_ENUM (both used in namespace korvalen::state).
template <typename T, typename = void>
struct Codec;

template <typename T>
struct Fields;  // static auto tie(T& v) { return std::tie(v.a, v.b, ...); }

template <typename E>
struct EnumMax;  // static constexpr unsigned value

// The smallest number of bytes one saved T takes (bounds element counts).
template <typename T>
constexpr std::size_t min_size() {
    if constexpr (std::is_same_v<T, bool> || std::is_enum_v<T>) return 1;
    else if constexpr (std::is_arithmetic_v<T>) return 8;
    else return 1;
}

template <typename T>
void write(Writer& w, const T& v) {
    Codec<T>::write(w, v);
}
template <typename T>
bool read(Reader& r, T& v) {
    return Codec<T>::read(r, v);
}

template <typename T>
struct Codec<T, std::enable_if_t<std::is_same_v<T, bool>>> {
    static void write(Writer& w, bool v) { w.u8(v ? 1 : 0); }
    static bool read(Reader& r, bool& v) {
        std::uint8_t b;
        if (!r.u8(b)) return false;
        if (b > 1) return r.fail("invalid boolean");
        v = b == 1;
        return true;
    }
};

template <typename T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static void write(Writer& w, T v) { w.u64(static_cast<std::uint64_t>(v)); }
    static bool read(Reader& r, T& v) {
        std::uint64_t u;
        if (!r.uint(u)) return false;
        if constexpr (std::is_unsigned_v<T> && sizeof(T) < 8) {
            if (u > std::numeric_limits<T>::max()) return r.fail("integer out of range");
        }
        v = static_cast<T>(u);
        return true;
    }
};

template <>
struct Codec<double> {
    static void write(Writer& w, double v) { w.f64(v); }
    static bool read(Reader& r, double& v) { return r.f64(v); }
};

template <typename E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E>>> {
    static void write(Writer& w, E v) { w.u8(static_cast<std::uint8_t>(v)); }
    static bool read(Reader& r, E& v) {
        std::uint8_t b;
        if (!r.u8(b)) return false;
        if (b > EnumMax<E>::value) return r.fail("invalid enumeration value");
        v = static_cast<E>(b);
        return true;
    }
};

template <>
struct Codec<std::string> {
    static void write(Writer& w, const std::string& v) { w.str(v); }
    static bool read(Reader& r, std::string& v) { return r.str(v); }
};

// Whether a T is saved as exactly its own 8 bytes (so a run of them is one copy).
template <typename T>
inline constexpr bool is_word_v =
    sizeof(T) == 8 && (std::is_same_v<T, double> || (std::is_integral_v<T> && !std::is_same_v<T, bool>));

template <typename T>
struct Codec<std::vector<T>> {
    static void write(Writer& w, const std::vector<T>& v) {
        w.u64(v.size());
        if constexpr (is_word_v<T>) {
            w.words(v.data(), v.size());
        } else {
            for (const T& x : v) state::write(w, x);
        }
    }
    static bool read(Reader& r, std::vector<T>& v) {
        std::size_t n;
        if (!r.count(n, min_size<T>())) return false;
        v.clear();
        v.resize(n);
        if constexpr (is_word_v<T>) {
            return r.words(v.data(), n);
        } else {
            for (T& x : v)
                if (!state::read(r, x)) return false;
            return true;
        }
    }
};

template <typename T, std::size_t N>
struct Codec<std::array<T, N>> {
    static void write(Writer& w, const std::array<T, N>& v) {
        for (const T& x : v) state::write(w, x);
    }
    static bool read(Reader& r, std::array<T, N>& v) {
        for (T& x : v)
            if (!state::read(r, x)) return false;
        return true;
    }
};

template <typename T>
struct Codec<std::optional<T>> {
    static void write(Writer& w, const std::optional<T>& v) {
        w.u8(v ? 1 : 0);
        if (v) state::write(w, *v);
    }
    static bool read(Reader& r, std::optional<T>& v) {
        bool present;
        if (!Codec<bool>::read(r, present)) return false;
        if (!present) {
            v.reset();
            return true;
        }
        T value{};
        if (!state::read(r, value)) return false;
        v = std::move(value);
        return true;
    }
};

template <typename A, typename B>
struct Codec<std::pair<A, B>> {
    static void write(Writer& w, const std::pair<A, B>& v) {
        state::write(w, v.first);
        state::write(w, v.second);
    }
    static bool read(Reader& r, std::pair<A, B>& v) { return state::read(r, v.first) && state::read(r, v.second); }
};

template <typename K, typename V, typename C>
struct Codec<std::map<K, V, C>> {
    static void write(Writer& w, const std::map<K, V, C>& m) {
        w.u64(m.size());
        for (const auto& [k, v] : m) {
            state::write(w, k);
            state::write(w, v);
        }
    }
    static bool read(Reader& r, std::map<K, V, C>& m) {
        std::size_t n;
        if (!r.count(n, min_size<K>() + min_size<V>())) return false;
        m.clear();
        for (std::size_t i = 0; i < n; ++i) {
            K k{};
            V v{};
            if (!state::read(r, k) || !state::read(r, v)) return false;
            if (!m.emplace(std::move(k), std::move(v)).second) return r.fail("wrong sizes (a repeated key)");
        }
        return true;
    }
};

// Structs with a Fields<T> specialisation.
template <typename T>
struct Codec<T, std::void_t<decltype(Fields<T>::tie(std::declval<T&>()))>> {
    static void write(Writer& w, const T& v) {
        std::apply([&w](const auto&... f) { (state::write(w, f), ...); }, Fields<T>::tie(const_cast<T&>(v)));
    }
    static bool read(Reader& r, T& v) {
        return std::apply([&r](auto&... f) { return (state::read(r, f) && ...); }, Fields<T>::tie(v));
    }
};

#define KORVALEN_STATE_FIELDS(Type, ...)                                                 \
    template <>                                                                          \
    struct Fields<Type> {                                                                \
        static auto tie(Type& v) { return std::tie(__VA_ARGS__); }                      \
    }
#define KORVALEN_STATE_ENUM(Type, Max)                                                   \
    template <>                                                                          \
    struct EnumMax<Type> {                                                               \
        static constexpr unsigned value = static_cast<unsigned>(Max);                    \
    }

// ---- classes with a field list ---------------------------------------------------------------------
// The visitors a class's visit_state is called with.
struct FieldWriter {
    Writer& w;
    template <typename... F>
    bool operator()(const F&... f) const {
        (state::write(w, f), ...);
        return true;
    }
};
struct FieldReader {
    Reader& r;
    template <typename... F>
    bool operator()(F&... f) const {
        return (state::read(r, f) && ...);
    }
};

// The saved form of a whole value: Saved<T>::write(Writer&, const T&) and
// Saved<T>::read(Reader&) -> std::optional<T> (nullopt with the reason in the
// reader). A class with visit_state and read_state is saved through them; any
// other T through Codec<T>, every value its fields can hold accepted. Specialised
// by values that must pass checks of their own (the points).
template <typename T>
struct Saved {
    static void write(Writer& w, const T& v) {
        if constexpr (requires { T::visit_state(v, FieldWriter{w}); }) {
            T::visit_state(v, FieldWriter{w});
        } else {
            state::write(w, v);
        }
    }
    static std::optional<T> read(Reader& r) {
        if constexpr (requires { T::read_state(r); }) {
            return T::read_state(r);
        } else {
            T v{};
            if (!state::read(r, v)) return std::nullopt;
            return v;
        }
    }
};

// ---- the envelope -----------------------------------------------------------------------------------
inline constexpr std::uint16_t kVersion = 1;

// CRC-32 as zlib computes it.
std::uint32_t crc32(const unsigned char* data, std::size_t size) noexcept;

// A whole state of class `cls`: header, the payload `body(Writer&)` writes,
// checksum. The bytes, or the reason a value has no saved form (the first
// Writer::fail).
template <typename Body>
Result<std::string, std::string> pack(std::string_view cls, Body&& body) {
    Writer w;
    w.raw("KVST", 4);
    w.u16(kVersion);
    w.str(cls);
    body(w);
    if (!w.error().empty()) return unexpected(w.error());
    std::string& b = w.bytes();
    w.u32(crc32(reinterpret_cast<const unsigned char*>(b.data()), b.size()));
    return std::move(b);
}

// Checks the header and checksum of `data` (size bytes) as a state of class `cls`
// and runs `body(Reader&)` on the payload, which must read all of it; `body`
// reports a bad payload through the reader (or by answering false: "invalid
// values"). On refusal the reason, in printable ASCII (other bytes become '?').
Status<std::string> unpack(const unsigned char* data, std::size_t size, std::string_view cls,
                           const std::function<bool(Reader&)>& body);

}  // namespace korvalen::state
