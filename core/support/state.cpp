// The state envelope: checksum and the checks of a state's header.
#include "support/state.h"

#include <array>

namespace korvalen::state {

// Slicing by eight: eight tables, eight input bytes per step (the same value as the
// bytewise loop, several times faster on states of tens of megabytes).
std::uint32_t crc32(const unsigned char* data, std::size_t size) noexcept {
    using Tables = std::array<std::array<std::uint32_t, 256>, 8>;
    // Built once on first use. Table 0 is the bytewise reflected CRC table, and each table s
    // advances table s-1 by one further zero byte, so eight lookups consume eight bytes.
    static const Tables tables = [] {
        Tables t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        for (std::uint32_t i = 0; i < 256; ++i)
            for (std::size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFFu];
        return t;
    }();
    // Follows zlib's convention of starting from all ones and inverting at the end, so an empty
    // input gives 0.
    std::uint32_t c = 0xFFFFFFFFu;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        // Folds the running CRC into the first four bytes read little-endian, then looks up all
        // eight bytes at once: tables[7] serves the earliest byte and tables[0] the last.
        const std::uint32_t lo = c ^ (std::uint32_t{data[i]} | std::uint32_t{data[i + 1]} << 8 |
                                      std::uint32_t{data[i + 2]} << 16 | std::uint32_t{data[i + 3]} << 24);
        c = tables[7][lo & 0xFFu] ^ tables[6][(lo >> 8) & 0xFFu] ^ tables[5][(lo >> 16) & 0xFFu] ^
            tables[4][lo >> 24] ^ tables[3][data[i + 4]] ^ tables[2][data[i + 5]] ^ tables[1][data[i + 6]] ^
            tables[0][data[i + 7]];
    }
    // The up to seven leftover bytes take the bytewise path, which gives the same value.
    for (; i < size; ++i) c = tables[0][(c ^ data[i]) & 0xFFu] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

Status<std::string> unpack(const unsigned char* data, std::size_t size, std::string_view cls,
                           const std::function<bool(Reader&)>& body) {
    auto refuse = [](std::string_view reason) -> Status<std::string> {
        // Reasons may quote damaged bytes: anything but printable ASCII becomes '?'.
        std::string printable;
        printable.reserve(reason.size());
        for (char c : reason) printable += (c >= 0x20 && c < 0x7f) ? c : '?';
        return unexpected(std::move(printable));
    };
    // Six bytes hold the magic and the version, so anything shorter cannot be a state.
    if (size < 6 || std::memcmp(data, "KVST", 4) != 0) return refuse("not a korvalen state");
    const std::uint16_t version = static_cast<std::uint16_t>(data[4] | (data[5] << 8));
    if (version > kVersion) {
        std::string why = "version ";
        text::append_int(why, version);
        why += " is newer than this build reads (";
        text::append_int(why, kVersion);
        why += ")";
        return refuse(why);
    }
    if (version == 0) return refuse("version 0 is not a state version");
    // The smallest acceptable state adds an 8-byte class-name length and the 4-byte checksum to
    // the header.
    if (size < 6 + 8 + 4) return refuse("truncated data");
    const std::size_t body_size = size - 4;
    std::uint32_t stored = 0;
    // The checksum is the last four bytes, read little-endian, and covers everything before them,
    // including the magic and the version.
    for (int i = 0; i < 4; ++i) stored |= static_cast<std::uint32_t>(data[body_size + i]) << (8 * i);
    if (crc32(data, body_size) != stored) return refuse("checksum mismatch (corrupted or truncated data)");

    // The reader sees only the bytes between the version and the checksum, so neither the name nor
    // the body can read into the checksum.
    Reader r(data + 6, body_size - 6);
    std::string name;
    if (!r.str(name)) return refuse(r.error());
    if (name != cls) {
        // The name is echoed only when it can be a class name (plain ASCII letters).
        bool plain = !name.empty() && name.size() <= 64;
        for (char c : name)
            plain = plain && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
        return refuse(plain ? "the state is of class '" + name + "'" : std::string("the state is of another class"));
    }
    const bool ok = body(r);
    // A reader error is the more specific reason and takes precedence. A body that answers false
    // without setting one is reported as invalid values.
    if (!ok || !r.ok()) return refuse(r.ok() ? std::string("invalid values") : r.error());
    // Trailing bytes refuse the state even when every field was read without error.
    if (r.remaining() != 0) return refuse("wrong sizes (unexpected data after the values)");
    return {};
}

}  // namespace korvalen::state
