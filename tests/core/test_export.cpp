/*
 * Tests how a built pipeline's items are exported as records, views, JSON and CSV. A fixture
 * builds a four-item pipeline through a fixed projection with unit axes, zero mean and radius 1,
 * so each point keeps its embedding's direction. Its category names carry quotes, a comma and a
 * line break to stress the writers. Helpers split text at line breaks, strip JSON string literals
 * so whitespace checks ignore names, and build one record with fixed values. The cases check field
 * sources, key order, number spellings including non-finite ones, CSV quoting, and that two builds
 * write the same text.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "doctest.h"
#include "pipeline/export.h"
#include "pipeline/pipeline.h"
#include "projection/pca.h"
#include "test_corpus.h"

using namespace korvalen;

namespace {

// Four items on known directions, categories interleaved (not grouped), with
// awkward category names for the writers.
struct Fixture {
    // "b" appears at items 0 and 2, so the export must follow corpus order, not category grouping.
    std::vector<std::string> categories{"b", "a \"quoted\"", "b", "comma, and\nline"};
    std::vector<Embedding> embeddings{
        Embedding(std::vector<double>{2, 0, 0}),
        Embedding(std::vector<double>{0, 3, 0}),
        Embedding(std::vector<double>{0, 0, 1}),
        Embedding(std::vector<double>{1, 1, 1}),
    };

    KorvalenPipeline build() const {
        const PipelineConfig config = fast_config(1000);
        // Unit axes, zero mean, radius 1: the projection keeps directions.
        auto pca = PcaProjection::from_eigendecomp({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, std::vector<double>{1, 1, 1},
                                                   {0, 0, 0}, 3, RadialStrategy::fixed(1.0), 3.0);
        auto p = KorvalenPipeline::with_projection_and_config(categories, embeddings, std::move(pca), config);
        REQUIRE(p.has_value());
        // Moves the pipeline out of the optional, which REQUIRE has just checked is filled.
        return std::move(*p);
    }
};

// Splitting at n line breaks gives n + 1 pieces. A trailing break therefore leaves an empty last
// piece, which the CSV test relies on.
std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl = s.find('\n'); nl != std::string::npos; nl = s.find('\n', start)) {
        out.push_back(s.substr(start, nl - start));
        start = nl + 1;
    }
    out.push_back(s.substr(start));
    return out;
}

// The JSON text with every string literal removed.
std::string outside_strings(const std::string& json) {
    std::string out;
    bool in_string = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (in_string) {
            // A backslash skips the next character, so an escaped quote does not end the literal.
            // The quotes themselves are dropped too, so {"a\"b":1} becomes {:1}.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else {
            out += c;
        }
    }
    return out;
}

ExportedPoint record(std::string id, std::string category) {
    ExportedPoint e;
    e.id = std::move(id);
    e.category = std::move(category);
    e.r = 1.0;
    e.theta = 0.5;
    e.phi = 1.25;
    // x, y and z have six decimals, so the CSV's six-decimal form prints them unchanged.
    e.x = 0.832812;
    e.y = 0.454967;
    e.z = 0.315322;
    e.certainty = 0.9;
    e.intensity = 2.0;
    return e;
}

}  // namespace

TEST_CASE("export: exported points follow corpus order and the two projections") {
    const Fixture f;
    const KorvalenPipeline p = f.build();
    const auto points = exported_points(p);
    REQUIRE(points.size() == 4);
    for (std::size_t i = 0; i < points.size(); ++i) {
        CAPTURE(i);
        const ExportedPoint& e = points[i];
        CHECK(e.id == p.ids()[i]);
        CHECK(e.category == f.categories[i]);
        const EmbeddingItem* item = p.find_item(e.id);
        REQUIRE(item != nullptr);
        // Spherical coordinates come from the item found by id. Cartesian ones come from
        // positions() at the same corpus index.
        CHECK(e.r == item->position.r);
        CHECK(e.theta == item->position.theta);
        CHECK(e.phi == item->position.phi);
        CHECK(e.x == p.positions()[i].x);
        CHECK(e.y == p.positions()[i].y);
        CHECK(e.z == p.positions()[i].z);
        // certainty and intensity come from the item's projected data.
        CHECK(e.certainty == item->projected->certainty);
        CHECK(e.intensity == item->projected->intensity);
    }
    // Item 1 lies on +y with radius 1; its intensity is its magnitude 3.
    CHECK(points[1].r == 1.0);
    CHECK(points[1].y == doctest::Approx(1.0));
    CHECK(points[1].intensity == doctest::Approx(3.0));

    const auto views = projected_points(p);
    REQUIRE(views.size() == 4);
    for (std::size_t i = 0; i < views.size(); ++i) {
        CHECK(views[i].id == p.ids()[i]);
        // Equal data pointers show the id is a view into the pipeline's own storage, so these
        // views cannot outlive p.
        CHECK(views[i].id.data() == p.ids()[i].data());  // a view, not a copy
        CHECK(views[i].category == f.categories[i]);
        CHECK(views[i].position.z == p.positions()[i].z);
    }
}

TEST_CASE("export: JSON is a compact array of ten keys per item") {
    const Fixture f;
    const KorvalenPipeline p = f.build();
    const std::string text = to_json(p);
    // The category holding a line break must appear escaped, so the whole document is one line.
    CHECK(text.find('\n') == std::string::npos);  // the line break in a name is escaped
    // With string literals removed, no whitespace remains anywhere in the text.
    CHECK(outside_strings(text).find_first_of(" \t\r\n") == std::string::npos);
    // ordered_json keeps keys in the order written, so the key-order check below sees the writer's
    // order.
    const auto doc = nlohmann::ordered_json::parse(text);
    REQUIRE(doc.is_array());
    REQUIRE(doc.size() == 4);
    const auto points = exported_points(p);
    const std::vector<std::string> keys{"id", "category", "r", "theta", "phi", "x", "y", "z", "certainty", "intensity"};
    for (std::size_t i = 0; i < doc.size(); ++i) {
        std::vector<std::string> got;
        for (const auto& [key, value] : doc[i].items()) got.push_back(key);
        CHECK(got == keys);
        CHECK(doc[i]["id"] == points[i].id);
        CHECK(doc[i]["category"] == points[i].category);
        // Shortest round-trip numbers read back to the same bits.
        CHECK(doc[i]["theta"].get<double>() == points[i].theta);
        CHECK(doc[i]["x"].get<double>() == points[i].x);
        CHECK(doc[i]["intensity"].get<double>() == points[i].intensity);
    }
    CHECK(text == to_json(points));
    // rfind at position 0 is a starts-with test: r = 1 is written as 1.0, not 1.
    CHECK(text.rfind("[{\"id\":\"s-0000\",\"category\":\"b\",\"r\":1.0,", 0) == 0);
}

TEST_CASE("export: JSON number forms") {
    ExportedPoint e = record("s-0000", "a");
    e.r = 1e-7;
    e.theta = 0.0;
    e.certainty = std::numeric_limits<double>::quiet_NaN();
    e.intensity = std::numeric_limits<double>::infinity();
    e.x = -std::numeric_limits<double>::infinity();
    const std::vector<ExportedPoint> points{e};
    // 1e-7 is written as 1e-7 and zero as 0.0. NaN, +inf and -inf all become null, since JSON has
    // no spelling for them.
    CHECK(to_json(points) ==
          "[{\"id\":\"s-0000\",\"category\":\"a\",\"r\":1e-7,\"theta\":0.0,\"phi\":1.25,\"x\":null,"
          "\"y\":0.454967,\"z\":0.315322,\"certainty\":null,\"intensity\":null}]");
    // No points give an empty array.
    CHECK(to_json(std::vector<ExportedPoint>{}) == "[]");
}

TEST_CASE("export: CSV lines, quoting and number forms") {
    SUBCASE("the documented example line") {
        const std::vector<ExportedPoint> points{record("s-0000", "a")};
        // Ids and categories are always quoted, and every number has six fixed decimals.
        CHECK(to_csv(points) ==
              "id,category,r,theta,phi,x,y,z,certainty,intensity\n"
              "\"s-0000\",\"a\",1.000000,0.500000,1.250000,0.832812,0.454967,0.315322,0.900000,2.000000\n");
    }
    SUBCASE("quotes are doubled, commas and line breaks kept") {
        // A quote is doubled, so a lone quote becomes four quote characters. Commas and line
        // breaks stay inside the quotes, backslashes are left alone, and an empty name becomes "".
        const std::vector<std::pair<const char*, const char*>> cases{
            {"say \"hi\"", "\"say \"\"hi\"\"\""},
            {"\"", "\"\"\"\""},
            {"a,b", "\"a,b\""},
            {"two\nlines", "\"two\nlines\""},
            {"back\\slash", "\"back\\slash\""},
            {"", "\"\""},
        };
        for (const auto& [category, quoted] : cases) {
            const std::vector<ExportedPoint> points{record("s-0001", category)};
            const std::string csv = to_csv(points);
            const std::string expect_prefix = std::string("id,category,r,theta,phi,x,y,z,certainty,intensity\n") +
                                              "\"s-0001\"," + quoted + ",1.000000,";
            CHECK(csv.rfind(expect_prefix, 0) == 0);
        }
    }
    SUBCASE("non-finite numbers") {
        ExportedPoint e = record("s-0000", "a");
        e.r = std::numeric_limits<double>::quiet_NaN();
        e.theta = std::numeric_limits<double>::infinity();
        e.phi = -std::numeric_limits<double>::infinity();
        e.x = -0.0000004;  // rounds to "-0.000000"
        e.y = 123456789.1234567;
        const std::vector<ExportedPoint> points{e};
        // Non-finite values are written as NaN, inf and -inf. -0.0000004 keeps its sign as
        // -0.000000, and a large value stays in fixed form with six decimals, not exponent form.
        CHECK(split_lines(to_csv(points))[1] ==
              "\"s-0000\",\"a\",NaN,inf,-inf,-0.000000,123456789.123457,0.315322,0.900000,2.000000");
    }
    SUBCASE("a pipeline: header, one line per item, every line ends with one newline") {
        const Fixture f;
        const KorvalenPipeline p = f.build();
        const std::string csv = to_csv(p);
        CHECK(csv == to_csv(exported_points(p)));
        REQUIRE(csv.back() == '\n');
        // The text ends in exactly one line break, with no blank line after it.
        CHECK(csv[csv.size() - 2] != '\n');
        // Four items, one of whose names holds a line break: 1 + 4 + 1 breaks.
        CHECK(std::count(csv.begin(), csv.end(), '\n') == 6);
        const auto lines = split_lines(csv);
        CHECK(lines[0] == "id,category,r,theta,phi,x,y,z,certainty,intensity");
        CHECK(lines[1].rfind("\"s-0000\",\"b\",1.000000,", 0) == 0);
        CHECK(lines[2].rfind("\"s-0001\",\"a \"\"quoted\"\"\",", 0) == 0);
        CHECK(lines[4] == "\"s-0003\",\"comma, and");
        CHECK(lines[5].rfind("line\",1.000000,", 0) == 0);
        // The final line break leaves an empty last piece.
        CHECK(lines.back().empty());
    }
}

TEST_CASE("export: two builds write identical text") {
    const Fixture f;
    const KorvalenPipeline a = f.build();
    const KorvalenPipeline b = f.build();
    // Two separate builds from the same input must produce byte-identical JSON and CSV.
    CHECK(to_json(a) == to_json(b));
    CHECK(to_csv(a) == to_csv(b));
}
