// Python entry of the normal map generator.
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "grids/normals/normals.hpp"

namespace vh::normals {

namespace {
using namespace vh::py;

// Checks that the four images agree in size, reads each in its logical row-major order and runs
// the generator with the lock released.
PyObject* generate_normal(Call& c) {
  auto color = c.array<std::uint8_t, 3>(0);
  auto base = c.array<std::uint8_t, 3>(1);
  auto red = c.array<std::uint8_t, 2>(2);
  auto green = c.array<std::uint8_t, 2>(3);
  const double detail_strength = c.f64(4);
  const auto height = color.dim(0), width = color.dim(1), channels = color.dim(2);
  // A colour texture needs at least 3 channels. Channels past the third are skipped by the core's
  // stride.
  if (channels < 3) value_error("The color texture must have at least 3 channels");
  // All images must match the colour texture's size: for a 512 x 256 x 4 colour texture, base must
  // be 512 x 256 x 3 and each reference 512 x 256.
  if (base.dim(0) != height || base.dim(1) != width || base.dim(2) != 3 || red.dim(0) != height ||
      red.dim(1) != width || green.dim(0) != height || green.dim(1) != width)
    value_error("Reference images must match the color texture's size");
  auto lc = logical_arg(color);
  auto lb = logical_arg(base);
  auto lr = logical_arg(red);
  auto lg = logical_arg(green);
  const auto h = static_cast<std::size_t>(height), w = static_cast<std::size_t>(width);
  auto out = nogil([&] {
    // The four copies live inside the lambda, so every span handed to the core stays valid until
    // it returns.
    vec<std::uint8_t> c1, c2, c3, c4;
    return generate_normal_core(logical_values(lc, c1), static_cast<std::size_t>(channels), w, h,
                                logical_values(lb, c2), logical_values(lr, c3), logical_values(lg, c4),
                                detail_strength);
  });
  return image_from_flat(std::move(out), h, w).release();
}
VH_FUNCTION(generate_normal, "generate_normal(color, base, red_reference, green_reference, detail_strength)");

}  // namespace
}  // namespace vh::normals
