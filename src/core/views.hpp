// Plain row types shared by native code: points are rows of three float64, read in place
// from the caller's arrays (see lib/arrays.hpp) as spans of these rows.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vh {

using P2 = std::array<double, 2>;
using P3 = std::array<double, 3>;
using P4 = std::array<double, 4>;
using F3 = std::array<float, 3>;
using Tri = std::array<std::uint32_t, 3>;

static_assert(sizeof(P3) == 3 * sizeof(double) && alignof(P3) == alignof(double));
static_assert(sizeof(Tri) == 3 * sizeof(std::uint32_t));

}  // namespace vh
