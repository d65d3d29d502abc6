// Boundary readers of the collider arrays (interpreter lock held), shared by every entry that
// takes collider rows or a rotation.
#pragma once
#include <span>

#include "simulation/colliders/colliders.hpp"
#include "lib/arrays.hpp"

namespace vh::colliders {

// (m, 9) collider shape rows as capsules, one per row in row order. Another column count raises
// ValueError "Every collider needs its shape: centre, axis, the two radii and half length"; a
// non-empty array that is not C-contiguous and aligned raises the contiguity TypeError.
vec<Capsule> read_collider_shapes(const py::Array<double, 2>& a);

// (n, 19) head-space collider rows read in place. Another column count, or a non-empty array that
// is not C-contiguous and aligned, raises ValueError "Placed collider rows have the wrong length".
std::span<const ColliderRow> collider_rows_from_array(const py::Array<double, 2>& a);

// A (3, 3) rotation in its logical order (the matrix as written, C or Fortran memory alike).
// Another shape raises ValueError "A rotation must be 3 by 3"; memory contiguous in neither
// order the contiguity TypeError. Not checked to be a rotation.
Rotation rotation_from_array(const py::Array<double, 2>& a);

}  // namespace vh::colliders
