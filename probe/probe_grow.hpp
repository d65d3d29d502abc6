// Shared readers of the card and head-surface probe entries.
#pragma once
#include <memory>

#include "cards/cards.hpp"
#include "cards/grow/lookup.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"

namespace vh::probe {

// A card record from a dict of grids (the keys of the analysis probe's records); the optional
// keys "covered_width", "covered_area" and "card" fill those fields.
cards::CardAnalysis card_from_dict(PyObject* d);
// A texture (rows, columns, channels >= least, at least 2 x 2) in logical order; `copy` holds the
// bytes when the array is not C-ordered.
cards::TextureView texture_view(const vh::py::Logical<std::uint8_t, 3>& g, vec<std::uint8_t>& copy, std::size_t least);
// A colour texture (rows, columns, channels >= 3, at least 2 x 2) in logical order; `copy` holds
// the bytes when the array is not C-ordered.
cards::TextureView colour_texture(const vh::py::Array<std::uint8_t, 3>& a, vec<std::uint8_t>& copy);

// A head built from arguments `first` (vertices (n, 3) float64) and `first + 1` (triangles
// (t, 3) int64) with its surface lookup; the lookup refers to the rows held here.
struct SurfaceHead {
  vec<P3> vertices;
  vec<Tri> triangles;
  grow::SurfaceLookup lookup;
};
std::unique_ptr<SurfaceHead> surface_head_of(vh::py::Call& c, std::size_t first = 0);

}  // namespace vh::probe
