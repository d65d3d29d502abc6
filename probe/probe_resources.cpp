// Test entries of the resource kinds' native readers that Python cannot reach through the
// classes: the bind resource's level-0 bindings, the packed stream size and the guide arrays of
// a raw image.
#include <string>

#include "format/bind_resource.hpp"
#include "format/resource_py.hpp"
#include "format/sim_resource.hpp"
#include "format/strand_set.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "probe/probe.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;
using namespace vh::format;
using format::py::data_arg;
using format::py::resource_meta_from_arg;

PyObject* res_bind_bindings(Call& c) {
  Bytes data = data_arg(c, 0);
  auto meta = resource_meta_from_arg(c.raw(1));
  Resource r = open_bind_resource(data, meta);
  DecodedBindings b = bind_resource_bindings(r);
  Ref w = array_from_rows(std::move(b.weights));
  Ref t = array_from_rows(std::move(b.vertices));
  return PyTuple_Pack(2, w.get(), t.get());
}
VH_PROBE(res_bind_bindings, "res_bind_bindings(data, meta)");

PyObject* res_packed_size(Call& c) {
  Bytes data = data_arg(c, 0);
  auto meta = resource_meta_from_arg(c.raw(1));
  StrandSet s = open_strand_set(data, meta);
  return PyLong_FromUnsignedLongLong(packed_stream_size(s));
}
VH_PROBE(res_packed_size, "res_packed_size(data, meta)");

// The guide arrays of any image: "points" or "frames".
PyObject* res_guide_array(Call& c) {
  Bytes data = data_arg(c, 0);
  const char* which = PyUnicode_AsUTF8(c.raw(1));
  if (which == nullptr) throw PyErrorSet{};
  if (std::string(which) == "points") return array_from_rows(sim_guide_points(data)).release();
  return array_from_rows(sim_guide_frames(data)).release();
}
VH_PROBE(res_guide_array, "res_guide_array(image, which)");

}  // namespace
}  // namespace vh::probe
