// Python objects and the JSON value model, and PipelineConfig in its Python form.
//
// Records cross the boundary as dictionaries with the same key structure as their
// JSON form: a Python object is converted to the value model (to_json_value in
// convert.h, JsonMode::Opaque) and read by the same reader as JSON text; a record is written to the value model and converted to a
// dict (keys inserted in field order).
#pragma once

#include <string_view>

#include "binding.h"
#include "convert.h"
#include "pipeline/config.h"
#include "support/json_value.h"

namespace korvalen::py {

// The Python form of a value: dict (keys in stored order), list, str, int, float,
// bool, None. New reference, nullptr with an exception set.
PyObject* from_json_value(const json::Value& value);

// Reads a PipelineConfig from a Python object (normally a dict). On a reading error
// raises ValueError "{prefix}{reader's message}" and returns false; interpreter
// failures propagate unchanged. Each unknown key is a UserWarning naming it and the
// closest field ("unknown configuration key 'faithfull' ignored; did you mean
// 'faithful'?"); false when the warnings filter turns it into an exception.
bool read_pipeline_config(PyObject* obj, PipelineConfig& out,
                          std::string_view prefix = "invalid PipelineConfig dict: ");

// The record as a dict with keys in field order, nested records as nested dicts,
// projection_kind as its variant name, unsigned fields as int, floats as float.
PyObject* pipeline_config_to_dict(const PipelineConfig& config);

}  // namespace korvalen::py
