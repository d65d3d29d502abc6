// The texel conversions of the texture sampler, one table of 256 values each.
#include <cmath>

#include "cards/cards.hpp"

namespace vh::cards {
namespace {

std::array<double, 256> make_table(TexelConversion conversion) {
  std::array<double, 256> t{};
  for (int b = 0; b < 256; ++b) {
    const double s = static_cast<double>(b) / 255.0;
    if (conversion == TexelConversion::plain)
      t[b] = s;
    else
      t[b] = s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  }
  return t;
}

const std::array<double, 256> kPlain = make_table(TexelConversion::plain);
const std::array<double, 256> kSrgb = make_table(TexelConversion::srgb);

}  // namespace

const std::array<double, 256>& texel_table(TexelConversion conversion) noexcept {
  return conversion == TexelConversion::srgb ? kSrgb : kPlain;
}

}  // namespace vh::cards
