// Saved states: the byte layout, round trips of the codec, the projections and the
// pipeline (restored values act bit for bit as the saved ones and save to the same
// bytes), and the refusal of damaged states.
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doctest.h"
#include "pipeline/pipeline_state.h"
#include "projection/projection_state.h"
#include "support/state.h"
#include "test_corpus.h"

using namespace korvalen;

namespace {

enum class Colour { Red, Green, Blue };

// Holds one field of each kind the codec handles: string, array, map, optional enum, boolean and
// signed 64-bit integer.
struct Sample {
    std::string name;
    std::vector<double> values;
    std::map<std::string, std::size_t> counts;
    std::optional<Colour> colour;
    bool flag = false;
    std::int64_t offset = 0;
};

}  // namespace

namespace korvalen::state {
// Registers Colour with Blue as its last value. A stored 3, one past Blue, is refused further down
// as an invalid enumeration value.
KORVALEN_STATE_ENUM(Colour, Colour::Blue);
// Fields are written and read in this order, and the hand-built payloads below follow it: name,
// values, counts, colour, flag, offset.
KORVALEN_STATE_FIELDS(Sample, v.name, v.values, v.counts, v.colour, v.flag, v.offset);
}  // namespace korvalen::state

namespace {

// Packs v under class cls and fails the test at once if packing is refused.
template <typename T>
std::string saved(const T& v, std::string_view cls) {
    auto bytes = state::pack(cls, [&](state::Writer& w) { state::Saved<T>::write(w, v); });
    REQUIRE(bytes.has_value());
    return *bytes;
}

// The value restored from `bytes`, or nullopt with the refusal's reason in `why`.
template <typename T>
std::optional<T> restored(const std::string& bytes, std::string_view cls, std::string* why = nullptr) {
    std::optional<T> out;
    // unpack checks the envelope and hands the payload to the callback; a false return from the
    // callback turns a failed read into a refusal.
    const Status<std::string> status = state::unpack(
        reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), cls, [&](state::Reader& r) {
            out = state::Saved<T>::read(r);
            return out.has_value();
        });
    if (!status) {
        if (why) *why = status.error();
        return std::nullopt;
    }
    // A success status must come with a value, because the callback reports success only when read
    // produced one.
    REQUIRE(out.has_value());
    return out;
}

// Expects a refusal and returns its reason, so each case can compare the exact text.
template <typename T>
std::string refusal(const std::string& bytes, std::string_view cls) {
    std::string why;
    CHECK_FALSE(restored<T>(bytes, cls, &why).has_value());
    return why;
}

// A header and `payload` under class `cls`, with a correct checksum (for states
// whose damage lies past the checksum).
std::string envelope(std::string_view cls, const std::string& payload, std::uint16_t version = state::kVersion) {
    state::Writer w;
    // The header as the layout test spells it out: the four tag bytes, the version as a
    // little-endian u16, and the class as a length-prefixed string.
    w.raw("KVST", 4);
    w.u16(version);
    w.str(cls);
    w.raw(payload.data(), payload.size());
    // The checksum covers every byte written so far and is computed before it is appended. b is
    // the writer's own buffer, so returning it yields the sealed state.
    std::string& b = w.bytes();
    w.u32(state::crc32(reinterpret_cast<const unsigned char*>(b.data()), b.size()));
    return b;
}

// Compares bits rather than using ==, so a restored -0.0 must keep its sign.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_point(const ProjectedPoint& a, const ProjectedPoint& b) {
    return same_bits(a.position.r, b.position.r) && same_bits(a.position.theta, b.position.theta) &&
           same_bits(a.position.phi, b.position.phi) && same_bits(a.certainty, b.certainty) &&
           same_bits(a.intensity, b.intensity) && same_bits(a.projection_magnitude, b.projection_magnitude);
}

// The values stress the codec: a name with non-ASCII bytes, a negative zero, a tiny magnitude, two
// map entries, a present optional and a negative offset.
Sample sample() {
    return Sample{"caf\xc3\xa9", {1.5, -0.0, 1e-300}, {{"a", 1}, {"b", 7}}, Colour::Blue, true, -3};
}

}  // namespace

TEST_CASE("The state layout: little-endian words under a header, closed by zlib's CRC-32") {
    const char* check = "123456789";
    CHECK(state::crc32(reinterpret_cast<const unsigned char*>(check), 9) == 0xCBF43926u);  // CRC-32's check value

    const std::string bytes = saved(std::uint64_t{0x0102030405060708}, "X");
    // The expected body: the tag and version 1, the class length 1 as eight little-endian bytes,
    // the class "X", then the value stored lowest byte first.
    const std::string body = std::string("KVST\x01\x00", 6) + std::string("\x01\0\0\0\0\0\0\0", 8) + "X" +
                             std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8);
    // Exactly four bytes follow the body, the CRC-32 of everything before them.
    REQUIRE(bytes.size() == body.size() + 4);
    CHECK(bytes.substr(0, body.size()) == body);
    const std::uint32_t crc = state::crc32(reinterpret_cast<const unsigned char*>(body.data()), body.size());
    CHECK(std::memcmp(bytes.data() + body.size(), &crc, 4) == 0);
}

TEST_CASE("Codec round trip: strings, arrays, maps, optionals, enums, booleans and signed integers") {
    const Sample v = sample();
    const std::string bytes = saved(v, "Sample");
    const auto back = restored<Sample>(bytes, "Sample");
    REQUIRE(back.has_value());
    CHECK(back->name == v.name);
    REQUIRE(back->values.size() == 3);
    for (std::size_t i = 0; i < 3; ++i) CHECK(same_bits(back->values[i], v.values[i]));
    CHECK(back->counts == v.counts);
    CHECK(back->colour == v.colour);
    CHECK(back->flag);
    CHECK(back->offset == -3);
    // Saving the restored value again gives the same bytes, so nothing is lost or reordered.
    CHECK(saved(*back, "Sample") == bytes);

    // A default Sample covers the empty cases: no colour, an empty name, array and map, false and
    // zero.
    Sample empty;
    const auto none = restored<Sample>(saved(empty, "Sample"), "Sample");
    REQUIRE(none.has_value());
    CHECK_FALSE(none->colour.has_value());
    CHECK(none->values.empty());
}

TEST_CASE("Damaged envelopes are refused with their reason") {
    const std::string good = saved(sample(), "Sample");
    REQUIRE(restored<Sample>(good, "Sample").has_value());

    SUBCASE("truncated anywhere") {
        // The expected reasons place the cuts. Fewer than 6 bytes lack the tag and version. 17
        // bytes is one short of the 18 that tag, version, class length and checksum take. From 18
        // bytes on, the last four are read as a checksum that no longer matches.
        for (std::size_t n : {0, 3, 5}) CHECK(refusal<Sample>(good.substr(0, n), "Sample") == "not a korvalen state");
        CHECK(refusal<Sample>(good.substr(0, 17), "Sample") == "truncated data");
        // Samples every seventh prefix length rather than each one.
        for (std::size_t n = 18; n < good.size(); n += 7)
            CHECK(refusal<Sample>(good.substr(0, n), "Sample") == "checksum mismatch (corrupted or truncated data)");
    }
    SUBCASE("a changed byte or checksum") {
        // Byte 20 is the first payload byte: 6 header bytes, 8 for the class length and 6 for
        // "Sample". The last byte belongs to the checksum itself.
        for (std::size_t at : {std::size_t{20}, good.size() / 2, good.size() - 1}) {
            std::string bad = good;
            bad[at] = static_cast<char>(bad[at] ^ 0x10);
            CHECK(refusal<Sample>(bad, "Sample") == "checksum mismatch (corrupted or truncated data)");
        }
    }
    SUBCASE("a wrong tag, version or class") {
        std::string tag = good;
        // Only the tag is altered and the reason names the tag, so the tag is checked before the
        // checksum.
        tag[3] = 'X';
        CHECK(refusal<Sample>(tag, "Sample") == "not a korvalen state");
        // Cuts the 20-byte header and the 4-byte checksum off a good state, leaving the payload to
        // re-seal with a chosen version or class.
        const std::string payload = good.substr(6 + 8 + 6, good.size() - 4 - (6 + 8 + 6));
        // envelope recomputes the checksum, so each of these cases reaches the version, class or
        // size check it targets.
        CHECK(refusal<Sample>(envelope("Sample", payload, 2), "Sample") ==
              "version 2 is newer than this build reads (1)");
        CHECK(refusal<Sample>(envelope("Sample", payload, 0), "Sample") == "version 0 is not a state version");
        CHECK(refusal<Sample>(envelope("Other", payload), "Sample") == "the state is of class 'Other'");
        // A class name holding a control byte is not quoted back in the reason.
        CHECK(refusal<Sample>(envelope("Oth\x01r", payload), "Sample") == "the state is of another class");
        CHECK(refusal<Sample>(envelope("Sample", payload + "x"), "Sample") ==
              "wrong sizes (unexpected data after the values)");
        CHECK(refusal<Sample>(envelope("Sample", payload.substr(0, payload.size() - 3)), "Sample") ==
              "truncated data");
    }
}

TEST_CASE("Damaged values under a correct checksum are refused") {
    auto payload = [](auto&& write) {
        state::Writer w;
        write(w);
        return w.bytes();
    };
    // Builds a Sample payload with the name "n" and an empty values array, leaving the counts and
    // the later fields to tail.
    auto sample_with = [&](auto&& tail) {
        return payload([&](state::Writer& w) {
            w.str("n");
            w.u64(0);  // values
            tail(w);
        });
    };
    // counts: one entry, then colour, flag and offset.
    auto rest = [](state::Writer& w, std::uint8_t colour_present, std::uint8_t colour, std::uint8_t flag) {
        w.u8(colour_present);
        if (colour_present == 1) w.u8(colour);
        w.u8(flag);
        w.u64(0);
    };
    const std::string bad_utf8 = sample_with([&](state::Writer& w) {
        // One map entry whose key is the single byte 0xFF, which never occurs in UTF-8.
        w.u64(1);
        w.str("\xff");
        w.u64(1);
        rest(w, 0, 0, 0);
    });
    CHECK(refusal<Sample>(envelope("Sample", bad_utf8), "Sample") == "a string is not valid UTF-8");
    const std::string repeated = sample_with([&](state::Writer& w) {
        // Two entries with the same key are refused rather than merged.
        w.u64(2);
        for (int i = 0; i < 2; ++i) {
            w.str("k");
            w.u64(1);
        }
        rest(w, 0, 0, 0);
    });
    CHECK(refusal<Sample>(envelope("Sample", repeated), "Sample") == "wrong sizes (a repeated key)");
    // A map count of 2^60 with no bytes behind it; the reader compares the count with the data
    // left.
    const std::string huge = sample_with([&](state::Writer& w) { w.u64(std::uint64_t{1} << 60); });
    CHECK(refusal<Sample>(envelope("Sample", huge), "Sample") == "wrong sizes (a count exceeds the data)");
    const std::string colour = sample_with([&](state::Writer& w) {
        w.u64(0);
        // Colour is present with the value 3, one past Blue.
        rest(w, 1, 3, 0);
    });
    CHECK(refusal<Sample>(envelope("Sample", colour), "Sample") == "invalid enumeration value");
    const std::string flag = sample_with([&](state::Writer& w) {
        w.u64(0);
        // A flag byte of 2; only 0 and 1 are accepted.
        rest(w, 0, 0, 2);
    });
    CHECK(refusal<Sample>(envelope("Sample", flag), "Sample") == "invalid boolean");

    // A PCA whose mean does not match its dimension, and one with a function radial kind.
    auto pca = [&](std::uint8_t radial_kind, std::size_t mean_size) {
        return payload([&](state::Writer& w) {
            w.u8(radial_kind);
            w.f64(1.0);
            for (int k = 0; k < 3; ++k) state::write(w, std::vector<double>(3, 0.5));
            state::write(w, std::vector<double>(mean_size, 0.0));
            w.u64(3);
            for (int k = 0; k < 4; ++k) w.f64(1.0);
            w.u8(0);
        });
    };
    REQUIRE(restored<PcaProjection>(envelope("P", pca(0, 3)), "P").has_value());
    CHECK(refusal<PcaProjection>(envelope("P", pca(0, 2)), "P") ==
          "wrong sizes (an array does not match the dimension)");
    CHECK(refusal<PcaProjection>(envelope("P", pca(2, 3)), "P") == "invalid radial strategy");
}

TEST_CASE("A radial strategy holding a function has no saved form") {
    const auto rows = clustered_rows(3, 10, 6, 0.3, 4);
    // The radial strategy is built from an arbitrary function, so packing must fail with a reason
    // instead of writing a state.
    auto fitted = PcaProjection::fit(rows, RadialStrategy::magnitude_fn([](double m) { return m; }));
    REQUIRE(fitted.has_value());
    auto bytes = state::pack("P", [&](state::Writer& w) { state::Saved<PcaProjection>::write(w, *fitted); });
    REQUIRE_FALSE(bytes.has_value());
    CHECK(bytes.error() == "its radial strategy is a function");
}

TEST_CASE("Restored projections project bit for bit and save to the same bytes") {
    const auto rows = clustered_rows(4, 20, 12, 0.4, 11);
    const auto queries = clustered_rows(4, 3, 12, 0.6, 12);
    // For one fitted projection: save it, restore it, save again to the same bytes, and compare
    // projections of fresh query rows bit for bit.
    auto check = [&](const auto& fitted) {
        using P = std::decay_t<decltype(fitted)>;
        const std::string bytes = saved(fitted, "P");
        const auto back = restored<P>(bytes, "P");
        REQUIRE(back.has_value());
        CHECK(saved(*back, "P") == bytes);
        for (const Embedding& q : queries) {
            // Types with project_rich are compared on the full projected point, including
            // certainty and intensity; the others are compared on the three coordinates from
            // project.
            if constexpr (requires { fitted.project_rich(q.span()); }) {
                CHECK(same_point(back->project_rich(q.span()), fitted.project_rich(q.span())));
            } else {
                const SphericalPoint a = back->project(q.span()), b = fitted.project(q.span());
                CHECK((same_bits(a.r, b.r) && same_bits(a.theta, b.theta) && same_bits(a.phi, b.phi)));
            }
        }
    };
    SUBCASE("PCA") {
        auto p = PcaProjection::fit(rows, RadialStrategy::fixed(2.0));
        REQUIRE(p.has_value());
        // Turned on so the volumetric flag takes part in the round trip.
        p->set_volumetric(true);
        check(*p);
    }
    SUBCASE("random projection") { check(RandomProjection(12, RadialStrategy::certainty_scaled(1.5), 7)); }
    SUBCASE("kernel PCA") {
        auto p = KernelPcaProjection::fit(rows, RadialStrategy::magnitude());
        REQUIRE(p.has_value());
        check(*p);
    }
    SUBCASE("Laplacian eigenmap") {
        auto p = LaplacianEigenmapProjection::fit_with_params(rows, 6, RadialStrategy::projection_magnitude(), 0.05);
        REQUIRE(p.has_value());
        check(*p);
    }
    SUBCASE("UMAP sphere") {
        UmapFitParams params;
        // Five epochs keep the fit short; the round trip does not depend on how far the fit
        // converges.
        params.n_epochs = 5;
        auto p = UmapSphereProjection::fit(rows, nullptr, RadialStrategy::magnitude(), params);
        REQUIRE(p.has_value());
        check(*p);
    }
}

TEST_CASE("A restored pipeline saves to the same bytes and answers the same") {
    const LabelledCorpus c = clustered_categories(3, 15, 10, 0.5, 21);
    for (ProjectionKind kind : {ProjectionKind::Pca, ProjectionKind::KernelPca, ProjectionKind::LaplacianEigenmap,
                                ProjectionKind::UmapSphere}) {
        CAPTURE(static_cast<int>(kind));
        PipelineConfig config = fast_config(1000);
        config.projection_kind = kind;
        auto p = KorvalenPipeline::new_with_config(c.categories, c.embeddings, config);
        REQUIRE(p.has_value());
        // The 10 passed here comes back as dim after reading.
        auto bytes = state::pack("Pipeline", [&](state::Writer& w) { state::write_pipeline(w, *p, 10); });
        REQUIRE(bytes.has_value());
        std::optional<state::PipelineState> back;
        const Status<std::string> status = state::unpack(
            reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), "Pipeline", [&](state::Reader& r) {
                back = state::read_pipeline(r);
                return back.has_value();
            });
        REQUIRE(status.has_value());
        REQUIRE(back.has_value());
        CHECK(back->dim == 10);
        auto again = state::pack("Pipeline", [&](state::Writer& w) { state::write_pipeline(w, back->pipeline, 10); });
        REQUIRE(again.has_value());
        CHECK(*again == *bytes);
        for (std::size_t i = 0; i < c.embeddings.size(); i += 7)
            CHECK(same_point(back->pipeline.projection().project_rich(c.embeddings[i].span()),
                             p->projection().project_rich(c.embeddings[i].span())));

        // An item labelled with another category than the layer says is refused.
        std::string damaged = bytes->substr(0, bytes->size() - 4);
        // Finds the first length-1 string "a" (an eight-byte length, then the character) and
        // changes it to "c". The expected reason shows this is an item's category, which now
        // disagrees with the category layer.
        const std::size_t at = damaged.find(std::string("\x01\0\0\0\0\0\0\0a", 9));
        REQUIRE(at != std::string::npos);
        damaged[at + 8] = 'c';
        // Skips the tag and version (6 bytes), the class length (8) and "Pipeline" (8), then
        // re-seals, so the checksum passes and the refusal comes from the consistency check.
        const std::string sealed = envelope("Pipeline", damaged.substr(6 + 8 + 8));
        const Status<std::string> refused = state::unpack(
            reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(), "Pipeline",
            [&](state::Reader& r) { return state::read_pipeline(r).has_value(); });
        REQUIRE_FALSE(refused.has_value());
        CHECK(refused.error() == "item categories disagree with the category layer");
    }
}
