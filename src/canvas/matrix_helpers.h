// Geometry on the host's affine matrices that the layers and the drawing
// commands share: growing a box by a mapped rectangle, mapping a displacement,
// and sizing the box around a mapped box.
#pragma once

#include "host.h"

namespace kovra::canvas {

// Grows the accumulator (x, y, width, height, read as the box from (x, y) to
// (x + width, y + height)) by the four corners of rect mapped through matrix.
// Start from (+inf, +inf, -inf, -inf) for an empty box: a far corner that is
// not a number (+inf plus -inf) counts as -inf. Ordered comparisons, so a
// corner that maps to NaN adds nothing.
void transformRect(t_rect& accumulator, const t_jmatrix& matrix, const t_rect& rect);

// Maps a displacement through the linear part of the matrix (no translation).
void transformDistance(const t_jmatrix& matrix, double& dx, double& dy);

// Replaces width and height by the size of the axis-aligned box around the
// box (0, 0)-(width, height) mapped through the linear part of the matrix.
void transformedBoxSize(double& width, double& height, const t_jmatrix& matrix);

}  // namespace kovra::canvas
