// The module function `auto_tune`: searches pipeline configurations for one corpus
// and returns the best pipeline with a report dictionary. The trial loop runs with
// the interpreter lock released; between trials it checks for a pending signal,
// so Ctrl-C stops a run with KeyboardInterrupt.
#pragma once

#include "binding.h"

namespace korvalen::py {

// Registration (row 41 of the module table). Needs Pipeline registered first.
int add_auto_tune(PyObject* module);

}  // namespace korvalen::py
