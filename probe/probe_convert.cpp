// Probe entries of the conversion solvers' shared helpers.
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "probe/probe.hpp"
#include "vectors/vectors.hpp"

namespace vh::probe {
using namespace vh::py;

namespace {

PyObject* median_of(Call& c) {
  auto values = c.array<double, 1>(0);
  return PyFloat_FromDouble(vh::median_of(contiguous(values)));
}
VH_PROBE(median_of, "median_of(values)");

}  // namespace
}  // namespace vh::probe
