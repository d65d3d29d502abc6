// Probe entry that guards the build's float settings: float32 round trips done in pairs, the
// shape the basic-block vectoriser of some compilers turns into a plain copy.
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "probe/probe.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;

__attribute__((noinline)) void round_pairs(const double* x, double* out, std::size_t n) {
  for (std::size_t i = 0; i + 1 < n; i += 2) {
    const float a = static_cast<float>(x[i]), b = static_cast<float>(x[i + 1]);
    out[i] = a;
    out[i + 1] = b;
  }
  if (n % 2) out[n - 1] = static_cast<float>(x[n - 1]);
}

// Every value rounded to float32 and widened back, two at a time.
PyObject* f32_round_pairs(Call& c) {
  auto values = c.array<double, 1>(0);
  auto v = contiguous(values);
  Buf<double> out(v.size());
  round_pairs(v.data(), out.data(), v.size());
  return array_from_vec(std::move(out)).release();
}
VH_PROBE(f32_round_pairs, "f32_round_pairs(values)");

}  // namespace
}  // namespace vh::probe
