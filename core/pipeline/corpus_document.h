// The corpus document that Pipeline.from_json builds from: a JSON object with a
// "categories" array of strings and an "embeddings" array of number arrays. No
// Python in here.
//
// The text is read as a stream of parse events (no document tree is built, so a
// large corpus costs only its own values and any nesting depth is safe). It must be
// strict JSON: a syntax error or a key given twice in one object is reported first,
// with "at line L, column C". Then, in this order:
//   "missing 'categories' array"              (no such key, or not an array)
//   "category at index {i} must be a string"
//   "missing 'embeddings' array"
//   "embedding at index {i} must be an array"
//   "embedding[{i}][{j}] must be a number"    (integers are accepted)
// Other keys are ignored, as is everything when the top level is not an object
// (which then reports the missing categories).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "projection/embedding.h"
#include "support/result.h"

namespace korvalen {

struct PipelineDocument {
    std::vector<std::string> categories;
    std::vector<Embedding> embeddings;  // rows as given (lengths are not compared here)
};

Result<PipelineDocument, std::string> read_pipeline_document(std::string_view text);

}  // namespace korvalen
