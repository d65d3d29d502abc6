// Normal map generation: the fine detail of an 8-bit colour texture turned into surface slopes,
// matched to two reference images and composed with a base normal map.
//
// Plain C++ without Python types.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/memory.hpp"

namespace vh::normals {

// The composed normal of every pixel as height x width x 3 bytes (x, y, 0), row-major. `color`
// holds height x width x channels bytes (channels >= 3, the first three read as red, green and
// blue), `base` height x width x 3 bytes, the references height x width bytes each, all in
// logical row-major order. ValueError when the texture is smaller than 16 pixels either way.
// Runs on the worker pool; the bytes do not depend on the thread count.
Buf<std::uint8_t> generate_normal_core(std::span<const std::uint8_t> color, std::size_t channels, std::size_t width,
                                       std::size_t height, std::span<const std::uint8_t> base,
                                       std::span<const std::uint8_t> red_reference,
                                       std::span<const std::uint8_t> green_reference, double detail_strength);

}  // namespace vh::normals
