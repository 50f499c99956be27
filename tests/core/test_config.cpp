/*
 * Tests that pipeline configuration records survive a write and a read through JSON text and
 * through the json::Value model. They cover the writer's key order and number forms, defaults for
 * absent fields, positional arrays, the accepted variant names and the exact error text readers
 * give, with field paths and line and column positions. The helpers read_ok and read_err wrap
 * read_pipeline_config_json so that every failure shows its input: the first demands success and
 * returns the record, the second demands failure and returns the message. A last group checks
 * json::parse and json::dump on their own.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "doctest.h"
#include "pipeline/config.h"
#include "support/json_value.h"

using namespace korvalen;

namespace {

// The exact compact text written for a default PipelineConfig. Its key order is the order the
// writer must keep, and its numbers fix the written forms: integers bare, a zero float as 0.0 with
// its decimal point, and the seed as a plain unsigned integer. kernel_pca_solver is absent because
// the default solver is not written.
constexpr const char* kDefaultJson =
    R"({"projection_kind":"Pca",)"
    R"("inner_sphere":{"min_size":20,"min_evr_improvement":0.1,"kernel_pca_min_size":80,"min_kernel_improvement":0.05},)"
    R"("bridges":{"threshold_base":0.5,"threshold_evr_penalty":0.4,"overlap_artifact_territorial":0.3,)"
    R"("balanced_affinity_quantile":0.25,"min_evr_for_classification":0.2},)"
    R"("routing":{"num_domain_groups":5,"group_routing_alpha":0.8,"low_evr_threshold":0.35},)"
    R"("laplacian":{"k_neighbors":15,"active_threshold":0.05},)"
    R"("umap":{"n_neighbors":15,"n_epochs":200,"category_weight":1.5,"min_dist":0.1,"warm_start_anchor":0.0,)"
    R"("seed":2712847316},)"
    R"("spatial":{"coverage_samples":100000,"exclusivity_samples":30000,"voronoi_samples":100000},)"
    R"("min_category_size":1})";

// REQUIRE_MESSAGE ends the test case on failure and prints the reader's error; the conditional
// calls error() only on a failed result. INFO attaches the input text to any failure reported in
// this scope.
PipelineConfig read_ok(const std::string& text) {
    auto r = read_pipeline_config_json(text);
    INFO("input: " << text);
    REQUIRE_MESSAGE(r.has_value(), (r ? std::string() : r.error()));
    return *r;
}

// Returns the error string so that callers can match it, after requiring that the read failed.
std::string read_err(const std::string& text) {
    auto r = read_pipeline_config_json(text);
    INFO("input: " << text);
    REQUIRE_FALSE(r.has_value());
    return r.error();
}

}  // namespace

TEST_CASE("config: the default record writes in table order with the JSON number forms") {
    const PipelineConfig def;
    // Compared byte for byte, so any change in key order, spacing or number form breaks this
    // check.
    CHECK(pipeline_config_to_json(def) == kDefaultJson);
    CHECK(read_ok(kDefaultJson) == def);

    // Every field changed away from its default survives both written forms.
    PipelineConfig c;
    c.projection_kind = ProjectionKind::LaplacianEigenmap;
    // The values stress number writing: tiny and huge exponents, 1/3, which reads back equal only
    // when written with enough digits, negative zero, zero for unsigned fields, and UINT64_MAX,
    // which a double cannot hold exactly.
    c.inner_sphere = {7, 0.125, 9, 1e-7};
    c.bridges = {0.1, 0.2, 0.3, 0.4, 1e300};
    c.routing = {0, -2.5, 3.0};
    c.laplacian = {4, 0.0};
    c.umap = {1, 2, 3.5, 1.0 / 3.0, -0.0, UINT64_MAX};
    c.spatial = {1, 2, 3};
    c.min_category_size = 0;
    // Every indent, including -1 and 0, must give text that reads back to the same record; the
    // second check takes the value-model path, which skips text entirely.
    for (int indent : {-1, 0, 2, 4}) {
        const std::string text = pipeline_config_to_json(c, indent);
        CHECK(read_ok(text) == c);
        CHECK(read_pipeline_config(pipeline_config_to_value(c)).value() == c);
    }
    const std::string pretty = pipeline_config_to_json(def, 2);
    // rfind with position 0 is a prefix test. At indent 2 each key is followed by a colon and a
    // space, and a nested record's keys move in two more spaces.
    CHECK(pretty.rfind("{\n  \"projection_kind\": \"Pca\",\n  \"inner_sphere\": {\n    \"min_size\": 20,", 0) == 0);
    const std::string tail = "\n  \"min_category_size\": 1\n}";
    // The pretty form closes with the outer brace at column 1 and no trailing newline.
    CHECK(pretty.substr(pretty.size() - tail.size()) == tail);

    // An indented record inside a larger document continues that document's level.
    std::string embedded = "[\n  ";
    // The last argument is the starting level. At level 1 with indent 2 the record's keys sit four
    // spaces in and its closing brace two spaces in, so it nests under the array already opened in
    // the string.
    append_pipeline_config_json(embedded, def, 2, 1);
    CHECK(embedded.find("\n    \"projection_kind\"") != std::string::npos);
    CHECK(embedded.substr(embedded.size() - 4) == "\n  }");
}

TEST_CASE("config: absent fields and records take their defaults at every level") {
    // An empty object and an empty array both read as the all-default record.
    CHECK(read_ok("{}") == PipelineConfig{});
    CHECK(read_ok("[]") == PipelineConfig{});

    PipelineConfig expected;
    expected.umap.n_epochs = 50;
    // A nested record with one field given keeps defaults for all its other fields.
    CHECK(read_ok(R"({"umap": {"n_epochs": 50}})") == expected);

    // Unknown keys (with values of any shape) are skipped at the top and nested.
    expected = {};
    expected.min_category_size = 3;
    expected.spatial.voronoi_samples = 9;
    // Key matching is case-sensitive: "VORONOI_samples" with a string value is skipped as unknown
    // rather than failing as a badly typed voronoi_samples.
    CHECK(read_ok(R"({"min_category_size": 3, "extra": {"a": [1, {"b": null}]},
                      "spatial": {"voronoi_samples": 9, "VORONOI_samples": "x"}})") == expected);

    // Arrays are read positionally at any level; missing trailing elements keep defaults.
    expected = {};
    expected.projection_kind = ProjectionKind::KernelPca;
    expected.inner_sphere.min_size = 30;
    expected.inner_sphere.min_evr_improvement = 0.2;
    expected.bridges.threshold_base = 0.7;
    // Array elements follow the written key order: projection_kind, inner_sphere, bridges and so
    // on. Nested records may be arrays or objects inside either form, and [30, 0.2] sets only the
    // first two fields of inner_sphere.
    CHECK(read_ok(R"(["KernelPca", [30, 0.2], {"threshold_base": 0.7}])") == expected);
    // routing [2] sets only num_domain_groups, its first field, so the record read from the object
    // form must match this one.
    expected.routing.num_domain_groups = 2;
    CHECK(read_ok(R"({"projection_kind": "KernelPca", "inner_sphere": [30, 0.2],
                      "bridges": [0.7], "routing": [2]})") == expected);
}

// The solver is left out at its default, and when set it is written last, after min_category_size,
// by its lowercase name. The unit-variant object form also reads, and an explicit "power" equals
// the default.
TEST_CASE("config: the kernel PCA solver is written only when it is not the power iteration") {
    PipelineConfig config;
    CHECK(pipeline_config_to_json(config).find("kernel_pca_solver") == std::string::npos);
    config.kernel_pca_solver = KernelPcaProjection::Solver::Lanczos;
    const std::string text = pipeline_config_to_json(config);
    CHECK(text.ends_with(R"(,"min_category_size":1,"kernel_pca_solver":"lanczos"})"));
    CHECK(read_ok(text) == config);
    CHECK(read_ok(R"({"kernel_pca_solver": {"lanczos": null}})") == config);
    CHECK(read_ok(R"({"kernel_pca_solver": "power"})") == PipelineConfig{});
}

// Each kind is accepted as its exact variant name string or as an object with that single key and
// a null value; every kind the writer emits must read back unchanged.
TEST_CASE("config: projection kinds are exact variant names or the unit-variant object") {
    struct Case {
        const char* kind;
        ProjectionKind expected;
    };
    for (const Case& c : {Case{R"("Pca")", ProjectionKind::Pca}, Case{R"("KernelPca")", ProjectionKind::KernelPca},
                          Case{R"("LaplacianEigenmap")", ProjectionKind::LaplacianEigenmap},
                          Case{R"("UmapSphere")", ProjectionKind::UmapSphere},
                          Case{R"({"UmapSphere": null})", ProjectionKind::UmapSphere}}) {
        // Builds the document {"projection_kind": <kind>} around each candidate.
        CHECK(read_ok(std::string(R"({"projection_kind": )") + c.kind + "}").projection_kind == c.expected);
    }
    for (ProjectionKind k : {ProjectionKind::Pca, ProjectionKind::KernelPca, ProjectionKind::LaplacianEigenmap,
                             ProjectionKind::UmapSphere}) {
        PipelineConfig c;
        c.projection_kind = k;
        CHECK(read_ok(pipeline_config_to_json(c)).projection_kind == k);
    }
}

// Float fields accept integer literals and out-of-range values such as -3 and 1e308. The seed
// takes the full uint64 range, and the subnormal 1e-320 is kept exactly.
TEST_CASE("config: unsigned fields take non-negative integers, float fields any number") {
    PipelineConfig c = read_ok(R"({"routing": {"low_evr_threshold": 1, "group_routing_alpha": -3}})");
    CHECK(c.routing.low_evr_threshold == 1.0);
    CHECK(c.routing.group_routing_alpha == -3.0);
    c = read_ok(R"({"umap": {"seed": 18446744073709551615, "min_dist": 1e308}})");
    CHECK(c.umap.seed == UINT64_MAX);
    c = read_ok(R"({"umap": {"seed": 0, "warm_start_anchor": 1e-320}})");
    CHECK(c.umap.seed == 0);
    CHECK(c.umap.warm_start_anchor == 1e-320);
}

TEST_CASE("config: reading errors name the key, the string or the type, with line and column") {
    struct Case {
        std::string text;
        std::string message;
    };
    // Each message is matched as a prefix, so cases given without a position still pass when one
    // follows. Positions point at the closing quote of the offending token: in the second
    // duplicate-key case, the repeated key spans columns 26 to 44. 15.0 is refused although
    // integral because it is read as floating point, and 2^64 overflows to a float printed as
    // 18446744073709552000. 129 nested arrays pass the depth limit, while 128 are accepted in the
    // json test below.
    const std::vector<Case> cases = {
        {R"({"projection_kind": "umap"})",
         R"(field "projection_kind": unknown variant "umap", expected one of "Pca", "KernelPca", )"
         R"("LaplacianEigenmap", "UmapSphere" at line 1, column 26)"},
        {R"({"projection_kind": {"Pca": 1}})",
         R"(field "projection_kind": expected null as the value of unit variant "Pca", found integer 1)"},
        {R"({"projection_kind": {"Pca": null, "KernelPca": null}})",
         R"(field "projection_kind": expected a variant name (a string, or an object with one key), found object)"},
        {R"({"projection_kind": 0})", R"(field "projection_kind": expected a variant name)"},
        {R"({"routing": {"num_domain_groups": 2.5}})",
         R"(field "routing.num_domain_groups": expected a non-negative integer, found floating point 2.5 at line 1, column 37)"},
        {R"({"umap": {"n_neighbors": 15.0}})",
         R"(field "umap.n_neighbors": expected a non-negative integer, found floating point 15)"},
        {R"({"min_category_size": -1})",
         R"(field "min_category_size": expected a non-negative integer, found integer -1)"},
        {R"({"min_category_size": "3"})",
         R"(field "min_category_size": expected a non-negative integer, found string "3")"},
        {R"({"min_category_size": true})",
         R"(field "min_category_size": expected a non-negative integer, found boolean true)"},
        {R"({"umap": {"seed": 18446744073709551616}})",
         R"(field "umap.seed": expected a non-negative integer, found floating point 18446744073709552000)"},
        {R"({"bridges": {"threshold_base": "0.5"}})",
         R"(field "bridges.threshold_base": expected a number, found string "0.5")"},
        {R"({"bridges": {"threshold_base": null}})", R"(field "bridges.threshold_base": expected a number, found null)"},
        {R"({"umap": null})", R"(field "umap": expected an object or array for UmapConfig, found null)"},
        {R"({"umap": 3})", R"(field "umap": expected an object or array for UmapConfig, found integer 3)"},
        {R"("Pca")", R"(expected an object or array for PipelineConfig, found string "Pca" at line 1, column 5)"},
        {R"(["Pca", {}, {}, {}, {}, {}, {}, 1, "sphere", "sphere", false, "auto", "power", 2])",
         R"(expected at most 13 elements for PipelineConfig, found an array of 14)"},
        {R"({"kernel_pca_solver": "arpack"})",
         R"(field "kernel_pca_solver": unknown variant "arpack", expected one of "power", "lanczos")"},
        {R"(["Pca", [1, "x"]])",
         R"(field "inner_sphere.min_evr_improvement": expected a number, found string "x" at line 1, column 15)"},
        {"{\n  \"routing\": {\n    \"group_routing_alpha\": 0.5,\n    \"num_domain_groups\": -2\n  }\n}",
         R"(field "routing.num_domain_groups": expected a non-negative integer, found integer -2 at line 4, column 27)"},
        // Duplicate keys are refused wherever they occur.
        {"{\"inner_sphere\": {\"min_size\": 3,\n \"min_size\": 4}}", R"(duplicate field "min_size" at line 2, column 11)"},
        {R"({"min_category_size": 3, "min_category_size": 3})", R"(duplicate field "min_category_size" at line 1, column 44)"},
        // Syntax errors carry the parser's description and position.
        {R"({"umap": })", "syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal at line 1, column 10"},
        {"{\"umap\": {}\n", "syntax error while parsing object - unexpected end of input; expected '}' at line 2, column 1"},
        {R"({} x)", "syntax error while parsing value - invalid literal; last read: '{} x'; expected end of input at line 1, column 4"},
        {R"({"umap": {"min_dist": 1e400}})", "number overflow parsing '1e400' at line 1, column 27"},
        {std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded at line 1, column 129"},
        {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1, column 1"},
    };
    // Each message is rechecked with its input attached, so a failing case shows which text
    // produced the error.
    for (const Case& c : cases) {
        const std::string err = read_err(c.text);
        INFO("input: " << c.text);
        CHECK_MESSAGE(err.rfind(c.message, 0) == 0, err);
    }
}

// A valid field read before the failing one must not leak out: the result carries only the error.
TEST_CASE("config: a failed read never returns part of a record") {
    // The first field is valid and read before the failing one; the result is an error only.
    auto r = read_pipeline_config_json(R"({"min_category_size": 9, "umap": {"n_epochs": -1}})");
    CHECK_FALSE(r.has_value());
    // Reading from an already built value model reports the same error with its path.
    json::Value v = json::Value::object();
    v["routing"] = json::Value::object();
    // An opaque value carries a description of a non-JSON object, and the reader quotes it after
    // "found".
    v["routing"]["num_domain_groups"] = json::opaque("Python object of type 'set'");
    auto e = read_pipeline_config(v);
    REQUIRE_FALSE(e.has_value());
    CHECK(e.error().message ==
          R"(field "routing.num_domain_groups": expected a non-negative integer, found Python object of type 'set')");
    REQUIRE(e.error().path.size() == 2);
    CHECK(e.error().path[1].key == "num_domain_groups");
    // An opaque value under an unknown key is skipped.
    v = json::Value::object();
    v["other"] = json::opaque("Python object of type 'set'");
    // Unknown keys are skipped without inspecting their values, opaque ones included.
    CHECK(read_pipeline_config(v).value() == PipelineConfig{});
}

// Compact dump reproduces the parsed text exactly. Key order is kept as read (b, a, c), and
// escapes and number forms such as 1e-7, 1e16 and -2 are unchanged.
TEST_CASE("json: parse and append agree on nested values, escapes and number forms") {
    const std::string text = R"({"b":[1,-2,0.5,1e-7,1e16,true,null,"q\"\\\n"],"a":{},"c":[]})";
    auto v = json::parse(text);
    REQUIRE(v.has_value());
    CHECK(json::dump(*v) == text);
    CHECK(json::dump(*v, 1) ==
          "{\n \"b\": [\n  1,\n  -2,\n  0.5,\n  1e-7,\n  1e16,\n  true,\n  null,\n  \"q\\\"\\\\\\n\"\n ],\n \"a\": {},\n \"c\": []\n}");
    // A NaN has no JSON form and is dumped as null; a whole-valued double keeps its decimal point,
    // as in 2.0.
    CHECK(json::dump(json::Value(std::nan(""))) == "null");
    const std::string deep = std::string(128, '[') + std::string(128, ']');
    REQUIRE(json::parse(deep).has_value());
    CHECK(json::dump(*json::parse(deep)) == deep);
    CHECK(json::dump(json::Value(2.0)) == "2.0");
}

// Names match case-insensitively, with or without underscores between words, but are always
// written back as the canonical variant name.
TEST_CASE("config: projection kinds by their variant or short names in any letter case") {
    const std::pair<const char*, ProjectionKind> cases[] = {
        {"pca", ProjectionKind::Pca},           {"PCA", ProjectionKind::Pca},
        {"kernel_pca", ProjectionKind::KernelPca}, {"kernelpca", ProjectionKind::KernelPca},
        {"Laplacian_Eigenmap", ProjectionKind::LaplacianEigenmap}, {"umap_sphere", ProjectionKind::UmapSphere},
        {"UMAPSPHERE", ProjectionKind::UmapSphere},
    };
    for (const auto& [name, kind] : cases) {
        CAPTURE(name);
        const auto config = read_pipeline_config_json(std::string(R"({"projection_kind": ")") + name + "\"}");
        REQUIRE(config.has_value());
        CHECK(config->projection_kind == kind);
        // Written with the variant name.
        CHECK(pipeline_config_to_value(*config)["projection_kind"].string_ref() == projection_kind_name(kind));
    }
    // A bare "umap" and a name with a trailing space both fail, so neither prefixes nor
    // surrounding spaces are accepted.
    CHECK_FALSE(projection_kind_from_name("umap").has_value());
    CHECK_FALSE(projection_kind_from_name("pca ").has_value());
}

TEST_CASE("config: non-finite floats are refused when read and found in records made in code") {
    // JSON text holds no NaN or infinity; a value model converted from elsewhere can.
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()}) {
        json::Value value = json::Value::object();
        value["bridges"] = json::Value::object();
        value["bridges"]["threshold_base"] = json::Value(bad);
        const auto config = read_pipeline_config(value);
        REQUIRE_FALSE(config.has_value());
        CHECK(config.error().message.rfind(R"(field "bridges.threshold_base": expected a finite number, found floating point )", 0) == 0);
    }
    PipelineConfig config;
    CHECK_FALSE(non_finite_config_field(config).has_value());
    config.umap.learning_rate = std::numeric_limits<double>::quiet_NaN();
    config.routing.low_evr_threshold = std::numeric_limits<double>::infinity();
    // With two non-finite fields set, the routing field is reported, not the umap field; once it
    // is made finite, the umap field is reported.
    CHECK(non_finite_config_field(config) == std::optional<std::string>("routing.low_evr_threshold"));
    config.routing.low_evr_threshold = 0.35;
    CHECK(non_finite_config_field(config) == std::optional<std::string>("umap.learning_rate"));
}

TEST_CASE("config: an unknown key is reported with the closest field of its record") {
    // Passing a vector collects unknown keys while the read still succeeds. Each entry holds the
    // dotted path and the nearest field name of the same record, in document order, with an empty
    // name when no field is close.
    std::vector<UnknownConfigKey> unknown;
    const json::Value value = json::parse(R"({"faithfull": true, "umap": {"n_neighbours": 9, "zzz": 1}})").value();
    REQUIRE(read_pipeline_config(value, &unknown).has_value());
    REQUIRE(unknown.size() == 3);
    CHECK(unknown[0].key == "faithfull");
    CHECK(unknown[0].closest == "faithful");
    CHECK(unknown[1].key == "umap.n_neighbours");
    CHECK(unknown[1].closest == "umap.n_neighbors");
    CHECK(unknown[2].key == "umap.zzz");
    CHECK(unknown[2].closest.empty());
}
