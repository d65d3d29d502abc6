// Bind resources ("StrandHairBindResource"): per level of detail L = 0..5 the roots'
// barycentric pairs (descriptor 12L, two half floats a root), triangles (72 + 12L, three u16
// vertex numbers a root) and used vertices (216 + 12L, u16 each).
//
// Header (little-endian): 0-599 descriptor table (50 entries of 12 bytes), 600-603 stream-area
// size (written by rebuilds), 604-611 base pointer slot, the only fixup. No trailer: a rebuilt
// image has the fixup table right after the stream area padded to 16 bytes.
#pragma once
#include <cstdint>
#include <span>

#include "format/container.hpp"
#include "format/encodings.hpp"

namespace vh::format {

inline constexpr const char* kNotBindLayoutText = "Not the Orvel StrandHairBindResource layout";

// Opens an image: the container, the single fixup 604, the base pointer, the descriptors.
Resource open_bind_resource(Bytes image, Bytes meta);

// The streams laid out again, the new stream-area size at 600, padding to 16, the fixup table.
ResourceBytes finish_bind_resource(const Resource& r, std::span<const StreamReplacement> replacements);

// The level-0 bindings: (u, v, 1 - (u + v)) per 4 bytes of descriptor 0, three vertex numbers
// per 6 bytes of descriptor 72 (the two lists keep their own lengths).
DecodedBindings bind_resource_bindings(const Resource& r);

// Whether any level's barycentric stream (0, 12, ..., 60) holds data.
bool bind_resource_guided(const Resource& r) noexcept;

}  // namespace vh::format
