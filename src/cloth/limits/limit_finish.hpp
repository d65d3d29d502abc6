// The last limit stage of a polygon hair mesh: level-0 limits lowered at the nape when that hair
// swings further than the hem allows, carried to every level through the nearest level-0
// vertex, capped by each level's blend bytes, propagated along the surface and turned into bytes.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"
#include "lib/arrays.hpp"

namespace vh::fitted {

// Ear points, nape weights, short factor and swing lengths; the nape stage runs only with all.
struct NapeGroup {
  std::span<const P3> ear;
  std::span<const double> nape;
  double short_factor = 0.0;
  std::span<const double> swing;
};

// Samples or profile columns above this count make the hem too large to measure.
inline constexpr double kHemCap = 1e7;

// How uneven the lower edge of the hair below the ears' top and behind their back is, metres;
// 0 with no hem to measure or a hem with non-finite corners. ValueError "The hair's hem is too
// large to measure" when the sample or column count passes kHemCap.
double hem_raggedness(std::span<const P3> points, std::span<const Tri> triangles, double ytop, double zback);

// One byte list per processed level (the shorter of `lods` and `blend`). The caller has checked
// that every per-vertex input holds an entry for every vertex it is read for.
vec<Buf<std::uint8_t>> limit_finish(const vec<py::ClothLod>& lods, std::span<const double> held,
                                    std::span<const double> reach, const vec<std::span<const std::uint8_t>>& blend,
                                    const std::optional<NapeGroup>& nape);

}  // namespace vh::fitted
