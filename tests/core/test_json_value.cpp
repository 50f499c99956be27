#include <cstdint>
#include <string>

#include "doctest.h"
#include "support/json_value.h"

using namespace korvalen;
using json::Value;

TEST_CASE("json::Value: parsed documents keep order, kinds and nesting") {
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
    CHECK(b[0].type() == Value::value_t::number_unsigned);
    CHECK(b[1].type() == Value::value_t::number_integer);
    CHECK(b[2].get<double>() == 2.5);
    CHECK(b[3].string_ref() == "x");
    CHECK(b[4].is_null());
    CHECK(b[5].get<bool>());
    CHECK(b[6]["k"].is_array());
    CHECK(b[6]["k"].empty());
    CHECK(json::dump(*v) == R"({"b":[1,-2,2.5,"x",null,true,{"k":[]}],"a":18446744073709551615})");
}

TEST_CASE("json::Value: building, erasing and comparing") {
    Value v;
    v["z"] = 1;
    v["a"] = Value::array({1.0, "two"});
    v["a"].push_back(Value());
    v["z"] = 2u;  // assignment keeps the member's place
    CHECK(json::dump(v) == R"({"z":2,"a":[1.0,"two",null]})");
    CHECK(v.contains("a"));
    CHECK(v.erase("a") == 1);
    CHECK(v.erase("a") == 0);
    CHECK_FALSE(v.contains("a"));
    // Numbers compare by value across kinds; order of members matters.
    CHECK(Value(2) == Value(2u));
    CHECK(Value(2) == Value(2.0));
    CHECK_FALSE(Value(-1) == Value(UINT64_MAX));
    Value p = Value::object(), q = Value::object();
    p["x"] = 1;
    p["y"] = 2;
    q["y"] = 2;
    q["x"] = 1;
    CHECK_FALSE(p == q);
    CHECK(json::describe(json::opaque("Python object of type 'set'")) == "Python object of type 'set'");
    CHECK(json::dump(json::opaque("x")) == "null");
}

TEST_CASE("json::parse: deep documents build and stop at the nesting limit") {
    std::string ok(128, '[');
    ok += std::string(128, ']');
    CHECK(json::parse(ok).has_value());
    std::string deep(129, '[');
    deep += std::string(129, ']');
    const auto r = json::parse(deep);
    REQUIRE_FALSE(r.has_value());
    CHECK(r.error().rfind("recursion limit exceeded", 0) == 0);
}
