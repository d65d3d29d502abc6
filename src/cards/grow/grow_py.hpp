// Boundary readers of the card strand road: textures and per-triangle or per-vertex flags.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "cards/cards.hpp"
#include "lib/arrays.hpp"

namespace vh::grow::py {

// A texture of at least 2 x 2 texels and `least` channels (ValueError "A texture is too small or
// has too few channels"), aligned and contiguous in C or Fortran order (the contiguity
// TypeError). Checked with the interpreter lock held; read with texture_values.
vh::py::Logical<std::uint8_t, 3> texture_from_array(const vh::py::Array<std::uint8_t, 3>& a, std::size_t least);
// The texture's bytes in logical order: its own memory, or a transposing copy kept in `copy`.
// Touches no Python object.
cards::TextureView texture_values(const vh::py::Logical<std::uint8_t, 3>& g, vec<std::uint8_t>& copy);

// An optional flag array of exactly `length` booleans (as bytes, 0 false): absent for None,
// ValueError "A per-triangle or per-vertex flag array has the wrong length" for another length,
// the contiguity TypeError for a non-empty array that is not aligned and contiguous.
std::optional<std::span<const std::uint8_t>> check_flag_array_length(const std::optional<vh::py::Array<bool, 1>>& a,
                                                                     std::size_t length);

}  // namespace vh::grow::py
