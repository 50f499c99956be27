// Python faces of the two non-linear projection families: KernelPcaProjection
// (kernel PCA with an RBF kernel) and LaplacianEigenmap (the Laplacian eigenmap over
// active-axis overlap). Both are created by their `fit` classmethod only (no public
// constructor), are immutable, and share the four projection methods of
// projection.h. `fit`, `project_batch` and `project_rich_batch` run without the
// interpreter lock.
#pragma once

#include "binding.h"

namespace korvalen::py {

// Registration (one per row of the module table).
int add_kernel_pca_class(PyObject* module);
int add_laplacian_eigenmap_class(PyObject* module);

}  // namespace korvalen::py
