// The two visualisation functions, `visualize` (fits a volumetric PCA to raw
// embeddings) and `visualize_pipeline` (reuses a built Pipeline's positions). Each
// writes one self-contained HTML page (viz/page.h in the core), replacing any file at `output`
// only once the new page is complete on disk (keeping that file's permission bits),
// optionally opens it in the browser, and returns the page's canonical absolute
// path. `offline=True` puts the Three.js file installed beside the module into the
// page; `compact=True` writes the compact data block. Both hold the interpreter lock.
#pragma once

#include "binding.h"

namespace korvalen::py {

// Registration (rows 38 and 39 of the module table). visualize_pipeline needs the
// Pipeline class registered first.
int add_visualize(PyObject* module);
int add_visualize_pipeline(PyObject* module);

}  // namespace korvalen::py
