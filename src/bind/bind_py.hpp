// The Python side of binding, shared by qs_bind and the rebind entry.
#pragma once
#include <cstdint>

#include "bind/bind.hpp"
#include "lib/arrays.hpp"

namespace vh::bind {

// Checks and converts the three mesh arguments and builds the mesh (interpreter lock held).
// Errors in order: "Points and triangles need three columns" (rest or triangles), the
// contiguity TypeError (triangle_regions), "Every triangle needs a region", "A head for
// binding has at most 65536 triangles". A negative corner makes its triangle unusable.
BindMesh bind_mesh_from_arrays(const py::Array<float, 2>& rest, const py::Array<std::int64_t, 2>& triangles,
                               const py::Array<std::uint32_t, 1>& triangle_regions);

}  // namespace vh::bind
