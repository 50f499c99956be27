// The module function run_self_tune: one self-tune loop over concept dictionaries,
// embedded by the synthetic embedder with the caller's seed, run without the
// interpreter lock (Ctrl-C stops it between iterations).
#pragma once

#include "binding.h"

namespace korvalen::py {

// Registration (row 42 of the module table).
int add_run_self_tune(PyObject* module);

}  // namespace korvalen::py
