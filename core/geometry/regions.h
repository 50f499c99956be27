// Region analytics on the unit sphere, in one include: caps (intersection areas,
// pairwise overlaps, Monte Carlo coverage and exclusivity, coherence), triangles
// (spherical excess, curvature signatures), Voronoi cells by sampling, and the
// seeded sampler they share.
#pragma once

#include "geometry/caps.h"
#include "geometry/curvature.h"
#include "geometry/sampling.h"
#include "geometry/voronoi.h"
