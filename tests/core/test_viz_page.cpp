/*
 * Checks that both data-block builders carry neighbour lists: the compact form as base64
 * little-endian indices of the narrowest byte width, and the JSON form as nested arrays. A Block
 * fixture makes n points with known neighbours, and the field and unbase64 helpers read single
 * values back out of the built text.
 */
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "doctest.h"
#include "viz/page.h"

using namespace korvalen;

namespace {

// The value of "key": in a block, up to the next comma or closing brace.
std::string field(const std::string& block, std::string_view key) {
    std::string marker = "\"";
    marker.append(key);
    marker += "\":";
    const std::size_t at = block.find(marker);
    if (at == std::string::npos) return "<absent>";
    const std::size_t start = at + marker.size();
    // The value keeps any quotes, so nnSpace returns "\"embedding\"". The marker ends in quote and
    // colon, so looking up nn never matches nnSpace or nnK.
    return block.substr(start, block.find_first_of(",}", start) - start);
}

// Base64 decoding (RFC 4648 alphabet, padding ignored).
std::vector<unsigned char> unbase64(std::string_view text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<unsigned char> out;
    std::uint32_t carry = 0;
    int bits = 0;
    for (const char c : text) {
        if (c == '=') break;
        // Each character adds six bits, and each byte takes the eight bits just below the leftover
        // count. For example, AQID decodes to bytes 1, 2, 3.
        carry = (carry << 6) | static_cast<std::uint32_t>(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>(carry >> bits));
        }
    }
    return out;
}

struct Block {
    std::vector<std::string_view> categories;
    std::vector<CartesianPoint> cartesian;
    std::vector<SphericalPoint> spherical;
    std::vector<std::int32_t> neighbours;
    explicit Block(std::size_t n, std::size_t k) : categories(n, "a"), cartesian(n), spherical(n), neighbours(n * k) {
        // Point i's neighbours: (i + 1 + j) mod n, so the largest index n - 1 occurs.
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < k; ++j) neighbours[i * k + j] = static_cast<std::int32_t>((i + 1 + j) % n);
    }
    viz::DataBlockInput input(std::size_t k) const {
        viz::DataBlockInput in{categories, cartesian, spherical, {}, 0.5, {}};
        in.neighbours = neighbours;
        in.neighbour_k = k;
        in.neighbour_space = "embedding";
        return in;
    }
};

}  // namespace

TEST_CASE("compact neighbour block: narrowest index width, every index back") {
    // Each pair is a point count and its expected width. The largest index is n - 1, so 65536
    // points fit two bytes while 65537 points need a third.
    for (const auto& [n, width] : {std::pair<std::size_t, int>{3, 2}, {65536, 2}, {65537, 3}}) {
        CAPTURE(n);
        const Block b(n, 2);
        const std::string block = viz::build_compact_data(b.input(2));
        CHECK(field(block, "nnSpace") == "\"embedding\"");
        CHECK(field(block, "nnK") == "2");
        CHECK(field(block, "nnBytes") == std::to_string(width));
        std::string nn = field(block, "nn");
        REQUIRE(nn.size() >= 2);
        // The quotes are stripped before decoding. There are n points times two neighbours times
        // width bytes.
        const std::vector<unsigned char> bytes = unbase64(std::string_view(nn).substr(1, nn.size() - 2));
        REQUIRE(bytes.size() == n * 2 * static_cast<std::size_t>(width));
        bool all = true;
        for (std::size_t t = 0; t < n * 2; ++t) {
            std::uint32_t v = 0;
            // Byte k supplies bits 8k upward, and the values are compared in order with the flat
            // neighbour list.
            for (int k = 0; k < width; ++k) v |= static_cast<std::uint32_t>(bytes[t * width + k]) << (8 * k);
            all = all && v == static_cast<std::uint32_t>(b.neighbours[t]);
        }
        CHECK(all);
        CHECK(block.back() == '}');
    }
}

TEST_CASE("JSON neighbour lists and the unclassified-bridges mark close the block") {
    const Block b(3, 2);
    viz::DataBlockInput in = b.input(2);
    in.bridges_classified = false;
    const std::string block = viz::build_data_json(in);
    // With n = 3 and k = 2, the lists are [1,2], [2,0], [0,1], and the classified mark comes last.
    CHECK(block.substr(block.find("],\"nnSpace\"")) ==
          "],\"nnSpace\":\"embedding\",\"nnK\":2,\"nn\":[[1,2],[2,0],[0,1]],\"classified\":false}");
    // Without neighbours and with classified bridges the block is as before.
    viz::DataBlockInput plain{b.categories, b.cartesian, b.spherical, {}, 0.5, {}};
    // Without neighbours, no nn key is written.
    CHECK(field(viz::build_data_json(plain), "nn") == "<absent>");
    CHECK(viz::build_data_json(plain).ends_with("}]}"));
    CHECK(viz::build_compact_data(plain).ends_with("\"labels\":[]}"));
}
