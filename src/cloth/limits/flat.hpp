// Whether the hair above the ears lies flat on the head: the area-weighted median of the upper
// hair's offset along the head's outward vertex normals is at most 7 mm, asked only when enough
// hair (20 mm and 50 cm²) reaches below the lowest ear point.
//
// Plain C++ without Python types.
#pragma once
#include <cstdint>
#include <span>

#include "core/views.hpp"

namespace vh::fitted {

// `hidden` flags the first min(n, hidden.size()) hair vertices (1 = left out); vertices past it
// count neither above nor below the ears. Areas come from the whole hair mesh. False without
// ear points, head or hair vertices. Every triangle corner is below its mesh's vertex count.
bool hair_is_flat(std::span<const P3> hair, std::span<const Tri> triangles, std::span<const P3> head,
                  std::span<const Tri> head_triangles, std::span<const std::uint8_t> hidden,
                  std::span<const P3> ears);

}  // namespace vh::fitted
