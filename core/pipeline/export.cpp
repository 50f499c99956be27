/*
 * Turns a built pipeline's items into owned records, string views, compact JSON text and CSV text,
 * all in corpus order. for_each_exported walks the ids, fills one reused ExportedPoint from the
 * item the embedding index holds (spherical position, certainty, intensity) and from the Cartesian
 * positions list, and passes it to a callback. The pipeline writers append each record straight
 * into a string reserved once from a rough per-point size. The span writers do the same over
 * records the caller already holds. category_of supplies "unknown" for any index past the
 * categories list.
 */
#include "pipeline/export.h"

#include <array>
#include <cmath>
#include <span>
#include <utility>

#include "support/json_writer.h"
#include "support/text.h"

namespace korvalen {

namespace {

// Calls fn(index, point) for every item in corpus order, reusing one record so
// the writers allocate nothing per item beyond their output buffer.
template <typename Fn>
void for_each_exported(const KorvalenPipeline& p, Fn&& fn) {
    const auto& ids = p.ids();
    const auto& positions = p.positions();
    ExportedPoint e;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const EmbeddingItem* item = p.find_item(ids[i]);
        // Every field is reset for each item because the record is reused; without the reset, an
        // id the index cannot find would carry over the previous item's position and figures.
        e.r = e.theta = e.phi = 0.0;
        e.certainty = e.intensity = 1.0;
        if (item != nullptr) {
            e.r = item->position.r;
            e.theta = item->position.theta;
            e.phi = item->position.phi;
            if (item->projected) {
                e.certainty = item->projected->certainty;
                e.intensity = item->projected->intensity;
            } else {
                // With no rich projection, certainty stays at 1 and intensity falls back to the
                // item's magnitude.
                e.intensity = item->magnitude;
            }
        }
        // The positions list may be shorter than the ids, so an item with no entry exports x, y
        // and z as 0.
        const CartesianPoint c = i < positions.size() ? positions[i] : CartesianPoint{0.0, 0.0, 0.0};
        e.x = c.x;
        e.y = c.y;
        e.z = c.z;
        fn(i, e);
    }
}

const std::string& category_of(const KorvalenPipeline& p, std::size_t i) {
    // The fallback is static, so the returned reference stays valid after the call, just as a
    // reference into the pipeline's categories does.
    static const std::string kUnknown = "unknown";
    return i < p.categories().size() ? p.categories()[i] : kUnknown;
}

void append_csv_quoted(std::string& out, std::string_view s) {
    out += '"';
    std::size_t start = 0;
    // Each quote found ends a run that is copied with the quote itself, and then a second quote is
    // added. For example, a"b becomes "a""b".
    for (std::size_t q = s.find('"'); q != std::string_view::npos; q = s.find('"', q + 1)) {
        out.append(s.data() + start, q + 1 - start);
        out += '"';
        start = q + 1;
    }
    out.append(s.data() + start, s.size() - start);
    out += '"';
}

void append_csv_number(std::string& out, double v) {
    // Non-finite values are written as fixed tokens, since six-digit fixed formatting has no form
    // for them.
    if (std::isnan(v)) {
        out += "NaN";
    } else if (std::isinf(v)) {
        out += v > 0 ? "inf" : "-inf";
    } else {
        text::append_fixed(out, v, 6);
    }
}

// One point's JSON object; id and category come separately so the pipeline
// writer need not copy them into the record.
void append_point_json(std::string& out, std::string_view id, std::string_view category, const ExportedPoint& e) {
    JsonWriter(out)
        .begin_object()
        .field("id", id)
        .field("category", category)
        .field("r", e.r)
        .field("theta", e.theta)
        .field("phi", e.phi)
        .field("x", e.x)
        .field("y", e.y)
        .field("z", e.z)
        .field("certainty", e.certainty)
        .field("intensity", e.intensity)
        .end_object();
}

void append_point_csv(std::string& out, std::string_view id, std::string_view category, const ExportedPoint& e) {
    append_csv_quoted(out, id);
    out += ',';
    append_csv_quoted(out, category);
    for (const double v : {e.r, e.theta, e.phi, e.x, e.y, e.z, e.certainty, e.intensity}) {
        out += ',';
        append_csv_number(out, v);
    }
    out += '\n';
}

constexpr std::string_view kCsvHeader = "id,category,r,theta,phi,x,y,z,certainty,intensity\n";
// Rough line lengths, to size the buffer once.
constexpr std::size_t kJsonBytesPerPoint = 220;
constexpr std::size_t kCsvBytesPerPoint = 110;

}  // namespace

std::vector<ExportedPoint> exported_points(const KorvalenPipeline& pipeline) {
    std::vector<ExportedPoint> out;
    out.reserve(pipeline.size());
    for_each_exported(pipeline, [&](std::size_t i, const ExportedPoint& e) {
        out.push_back(e);
        // The callback record leaves id and category empty, so they are set here on the stored
        // copy.
        out.back().id = pipeline.ids()[i];
        out.back().category = category_of(pipeline, i);
    });
    return out;
}

std::vector<ProjectedPointView> projected_points(const KorvalenPipeline& pipeline) {
    const auto& ids = pipeline.ids();
    const auto& positions = pipeline.positions();
    std::vector<ProjectedPointView> out;
    out.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // The views point into the pipeline's ids and categories, or into the static "unknown", so
        // no strings are copied.
        out.push_back({ids[i], category_of(pipeline, i),
                       i < positions.size() ? positions[i] : CartesianPoint{0.0, 0.0, 0.0}});
    }
    return out;
}

std::string to_json(const KorvalenPipeline& pipeline) {
    std::string out;
    // The extra 2 bytes cover the enclosing brackets.
    out.reserve(pipeline.size() * kJsonBytesPerPoint + 2);
    out += '[';
    for_each_exported(pipeline, [&](std::size_t i, const ExportedPoint& e) {
        // A comma goes before every object except the first, so the array has no trailing comma.
        if (i > 0) out += ',';
        append_point_json(out, pipeline.ids()[i], category_of(pipeline, i), e);
    });
    out += ']';
    return out;
}

std::string to_json(std::span<const ExportedPoint> points) {
    std::string out;
    out.reserve(points.size() * kJsonBytesPerPoint + 2);
    out += '[';
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (i > 0) out += ',';
        append_point_json(out, points[i].id, points[i].category, points[i]);
    }
    out += ']';
    return out;
}

std::string to_csv(const KorvalenPipeline& pipeline) {
    std::string out;
    // The buffer is reserved once: about 110 bytes per line plus the header's length.
    out.reserve(pipeline.size() * kCsvBytesPerPoint + kCsvHeader.size());
    out += kCsvHeader;
    for_each_exported(pipeline, [&](std::size_t i, const ExportedPoint& e) {
        append_point_csv(out, pipeline.ids()[i], category_of(pipeline, i), e);
    });
    return out;
}

std::string to_csv(std::span<const ExportedPoint> points) {
    std::string out;
    out.reserve(points.size() * kCsvBytesPerPoint + kCsvHeader.size());
    out += kCsvHeader;
    for (const ExportedPoint& e : points) append_point_csv(out, e.id, e.category, e);
    return out;
}

}  // namespace korvalen
