/*
 * Tests json::Value and its helpers. parse keeps member order and the signed, unsigned or floating
 * kind of each number, and dump writes compact text. Assignment and erase edit objects in place.
 * Equality compares numbers by value across kinds but compares objects member by member in order,
 * and parse rejects nesting deeper than 128. A constexpr table of Field entries drives both
 * write_record and Reader::read_record, so one description of Sample serves writing, reading and
 * error reporting.
 */
#include <cstdint>
#include <optional>
#include <string>

#include "doctest.h"
#include "support/json_value.h"

using namespace korvalen;
using json::Value;

TEST_CASE("json::Value: parsed documents keep order, kinds and nesting") {
    // 18446744073709551615 is UINT64_MAX. It must stay an unsigned integer and not be turned into
    // a double.
    const auto v = json::parse(R"({"b": [1, -2, 2.5, "x", null, true, {"k": []}], "a": 18446744073709551615})");
    REQUIRE(v.has_value());
    REQUIRE(v->is_object());
    REQUIRE(v->size() == 2);
    auto it = v->begin();
    CHECK(it.key() == "b");
    ++it;
    CHECK(it.key() == "a");
    CHECK(it.value().is_number_unsigned());
    CHECK(it.value().get<std::uint64_t>() == UINT64_MAX);
    const Value& b = (*v)["b"];
    REQUIRE(b.size() == 7);
    // A non-negative integer such as 1 parses as number_unsigned, while -2 needs number_integer.
    CHECK(b[0].type() == Value::value_t::number_unsigned);
    CHECK(b[1].type() == Value::value_t::number_integer);
    CHECK(b[2].get<double>() == 2.5);
    CHECK(b[3].string_ref() == "x");
    CHECK(b[4].is_null());
    CHECK(b[5].get<bool>());
    CHECK(b[6]["k"].is_array());
    CHECK(b[6]["k"].empty());
    // The dump has no whitespace, keeps member order ("b" before "a") and writes the full unsigned
    // maximum.
    CHECK(json::dump(*v) == R"({"b":[1,-2,2.5,"x",null,true,{"k":[]}],"a":18446744073709551615})");
}

TEST_CASE("json::Value: building, erasing and comparing") {
    Value v;
    v["z"] = 1;
    v["a"] = Value::array({1.0, "two"});
    v["a"].push_back(Value());
    v["z"] = 2u;  // assignment keeps the member's place
    // The double 1.0 is written as "1.0", keeping its floating kind, while z, reassigned from 2u,
    // is written as plain 2.
    CHECK(json::dump(v) == R"({"z":2,"a":[1.0,"two",null]})");
    CHECK(v.contains("a"));
    // erase returns how many members it removed: 1 the first time and 0 once the key is gone.
    CHECK(v.erase("a") == 1);
    CHECK(v.erase("a") == 0);
    CHECK_FALSE(v.contains("a"));
    // Numbers compare by value across kinds; order of members matters.
    CHECK(Value(2) == Value(2u));
    CHECK(Value(2) == Value(2.0));
    // -1 and UINT64_MAX must not compare equal through an unsigned conversion.
    CHECK_FALSE(Value(-1) == Value(UINT64_MAX));
    Value p = Value::object(), q = Value::object();
    p["x"] = 1;
    p["y"] = 2;
    q["y"] = 2;
    q["x"] = 1;
    // p and q hold the same members in opposite order, and that alone makes them unequal.
    CHECK_FALSE(p == q);
    // An opaque value carries a description for messages but is written as null.
    CHECK(json::describe(json::opaque("Python object of type 'set'")) == "Python object of type 'set'");
    CHECK(json::dump(json::opaque("x")) == "null");
}

TEST_CASE("json::parse: deep documents build and stop at the nesting limit") {
    // 128 nested arrays is the deepest document that parses. 129 fails with an error whose text
    // starts with the limit message, which rfind at position 0 tests as a prefix.
    std::string ok(128, '[');
    ok += std::string(128, ']');
    CHECK(json::parse(ok).has_value());
    std::string deep(129, '[');
    deep += std::string(129, ']');
    const auto r = json::parse(deep);
    REQUIRE_FALSE(r.has_value());
    CHECK(r.error().rfind("recursion limit exceeded", 0) == 0);
}

namespace {

enum class Shade { Light, Dark, Dim };
// The names are listed in enum order, so Shade::Dim is written as "dim".
constexpr std::string_view kShadeNames[] = {"light", "dark", "dim"};

struct Inner {
    double weight = 1.0;
    bool operator==(const Inner&) const = default;
};
struct Sample {
    std::uint64_t count = 3;
    double ratio = 0.0;
    std::string name = "a";
    std::optional<double> lift;
    Shade shade = Shade::Light;
    Inner inner;
    bool flag = false;
    Shade tint = Shade::Light;
    bool operator==(const Sample&) const = default;
};

// The same Inner table is reused for the nested record member of Sample.
constexpr json::Field<Inner> kInnerFields[] = {json::member<&Inner::weight>("weight")};
// The second argument true on "count" marks it required: the last bad case below omits count and
// gets "missing field". In the default record, flag (false) and tint (Light) are left out of the
// written text, while shade at Light is still written.
constexpr json::Field<Sample> kSampleFields[] = {
    json::member<&Sample::count>("count", true),
    json::member<&Sample::ratio>("ratio"),
    json::member<&Sample::name>("name"),
    json::member<&Sample::lift>("lift"),
    json::variant_member<&Sample::shade, kShadeNames>("shade"),
    json::record_member<&Sample::inner, kInnerFields, "Inner">("inner"),
    json::member_if_set<&Sample::flag>("flag"),
    json::variant_member<&Sample::tint, kShadeNames, true>("tint"),
};

}  // namespace

TEST_CASE("one field table reads and writes a record") {
    struct Case {
        Sample record;
        const char* written;
    };
    Sample changed;
    changed.count = 7;
    changed.ratio = 2.0;
    changed.name = "b";
    changed.lift = 0.5;
    changed.shade = Shade::Dim;
    changed.inner.weight = 0.25;
    changed.flag = true;
    changed.tint = Shade::Dark;
    // The first case is the default Sample, and the second changes every field so that the
    // optional, conditional and enum members all appear in the output.
    for (const Case& c : {Case{Sample{}, R"({"count":3,"ratio":0.0,"name":"a","lift":null,"shade":"light","inner":{"weight":1.0}})"},
                          Case{changed, R"({"count":7,"ratio":2.0,"name":"b","lift":0.5,"shade":"dim","inner":{"weight":0.25},"flag":true,"tint":"dark"})"}}) {
        const Value written = json::write_record(kSampleFields, c.record);
        CHECK(json::dump(written) == c.written);
        // Read back into a default record: the same record.
        Sample back;
        json::Reader reader;
        // Reading the written value into a fresh default Sample must give back an equal record, so
        // writing and reading lose nothing for either case.
        REQUIRE(reader.read_record(written, "Sample", kSampleFields, back));
        CHECK(back == c.record);
    }
    // The readers keep the common rules: types checked, required fields demanded.
    struct Bad {
        const char* text;
        const char* message;
    };
    // Each bad document fails on one rule: flag given as a number, lift given as a string, a tint
    // name not in kShadeNames (the message quotes "grey"), and count missing.
    for (const Bad& b : {Bad{R"({"count":1,"flag":1})", "expected a boolean"},
                         Bad{R"({"count":1,"lift":"x"})", "expected a number"},
                         Bad{R"({"count":1,"tint":"grey"})", "grey"}, Bad{R"({"ratio":1})", "missing field"}}) {
        CAPTURE(b.text);
        Sample s;
        json::Reader reader;
        CHECK_FALSE(reader.read_record(*json::parse(b.text), "Sample", kSampleFields, s));
        CHECK(reader.error().message.find(b.message) != std::string::npos);
    }
}
