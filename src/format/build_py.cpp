// Python entries of the groom writer (format_build) and of the group fitting
// (format_fit_groups), and the bind metadata keys shared by every bind resource writer.
#include "format/build.hpp"
#include "format/fit_groups.hpp"
#include "format/resources_py.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "strands/head_py.hpp"

namespace vh::format::py {

bool dict_set_max_vertex_id(PyObject* dict, std::uint16_t value) {
  // On failure this returns false and leaves the Python error set.
  PyObject* v = PyLong_FromUnsignedLong(value);
  if (v == nullptr) return false;
  const int rc = PyDict_SetItemString(dict, "MaxVertexId", v);
  // The dict holds its own reference, so v is released whether or not the insertion succeeded.
  Py_DECREF(v);
  return rc == 0;
}

bool dict_set_unique_vertex_count(PyObject* dict, vec<std::uint64_t>&& counts) {
  // Moving into a local releases the caller's vector on every path, the early returns included.
  const vec<std::uint64_t> taken = std::move(counts);
  PyObject* l = PyList_New(static_cast<Py_ssize_t>(taken.size()));
  if (l == nullptr) return false;
  for (std::size_t k = 0; k < taken.size(); ++k) {
    PyObject* v = PyLong_FromUnsignedLongLong(taken[k]);
    if (v == nullptr) {
      Py_DECREF(l);
      return false;
    }
    // The list takes over v, so on a later failure only the list itself is released.
    PyList_SET_ITEM(l, static_cast<Py_ssize_t>(k), v);
  }
  const int rc = PyDict_SetItemString(dict, "UniqueVertexCount", l);
  Py_DECREF(l);
  return rc == 0;
}

}  // namespace vh::format::py

namespace {
using namespace vh;
using namespace vh::py;
namespace fmt = vh::format;

void set_item(PyObject* dict, const char* key, Ref value) {
  // A failed insertion is raised as the Python error already set.
  if (PyDict_SetItemString(dict, key, value.get()) != 0) throw PyErrorSet{};
}

Ref float_list(const P3& v) {
  Ref l = check(PyList_New(3));
  // Each float is created and checked, then handed to the list, which takes over its reference.
  for (Py_ssize_t k = 0; k < 3; ++k) PyList_SET_ITEM(l.get(), k, check(PyFloat_FromDouble(v[k])).release());
  return l;
}

Ref resource_pair(const fmt::ResourceBytes& b) { return bytes_pair_to_py(b.data, b.meta); }

// The render metadata of a built groom, in key order.
Ref render_meta(const fmt::GroomBuild& b) {
  Ref d = check(PyDict_New());
  set_item(d.get(), "SkinOnlyRenderPointCount", check(PyLong_FromUnsignedLongLong(b.points)));
  set_item(d.get(), "SkinOnlyRenderStrandCount", check(PyLong_FromUnsignedLongLong(b.strands)));
  // The total strand count repeats the skin-only count.
  set_item(d.get(), "TotalRenderStrandCount", check(PyLong_FromUnsignedLongLong(b.strands)));
  set_item(d.get(), "TotalRenderSegmentCount", check(PyLong_FromUnsignedLongLong(b.segments)));
  // The divisor is at least 1, so zero segments never divide by zero: a width sum of 60 over 2
  // segments gives 30.
  const double average = static_cast<double>(b.width_sum) / static_cast<double>(b.segments > 1 ? b.segments : 1);
  set_item(d.get(), "AverageRenderVertexBitCount", check(PyFloat_FromDouble(average)));
  set_item(d.get(), "RenderStrandsDecimationBlockSize", check(PyLong_FromUnsignedLongLong(b.block_size)));
  set_item(d.get(), "SkinOnlyGridSize", float_list(b.grid_size));
  set_item(d.get(), "SkinOnlyGridCenter", float_list(b.grid_centre));
  // The displacement grid centre reuses the skin-only centre.
  set_item(d.get(), "DisplacementGridCenter", float_list(b.grid_centre));
  set_item(d.get(), "DisplacementGridLength", check(PyFloat_FromDouble(b.grid_length)));
  return d;
}

// Row views and checks, the build with the interpreter lock released, the result dict.
PyObject* format_build_result(fmt::GroomBuildInput in, const Array<double, 2>& roots, const Array<double, 2>& points,
                              const Array<std::uint32_t, 1>& counts, const Array<double, 2>& uvs,
                              const Array<std::uint32_t, 1>& groups, const Array<double, 2>& first_rec,
                              const Array<double, 2>& second_rec) {
  in.roots = rows_from_array<double, 3>(roots);
  // Read in place: the packer's bytes follow the widths of its first pass, whatever it reads next.
  in.points = rows_from_array<double, 3>(points);
  in.uvs = rows_from_array<double, 2>(uvs);
  // The u32 counts are widened into the u64 values the build reads, and wide must outlive the
  // build because in.counts views its values.
  U32Counts wide = u32_counts_from_array(counts);
  const vec<std::uint32_t> group_ids = owned(contiguous(groups));  // checked, then indexed with
  // in.groups views group_ids, so the vector must stay alive until the build returns.
  in.groups = group_ids;
  in.first_rec = rows_from_array<double, 4>(first_rec);
  in.second_rec = rows_from_array<double, 4>(second_rec);
  in.counts = wide.values;
  // The build runs without the interpreter lock, and in holds only views and pointers into objects
  // this call keeps alive.
  fmt::GroomBuild b = nogil([&] { return fmt::build_groom_resources(in); });

  Ref out = check(PyDict_New());
  set_item(out.get(), "groom", resource_pair(b.groom));
  set_item(out.get(), "sim", resource_pair(b.sim));
  set_item(out.get(), "bind", resource_pair(b.bind));
  set_item(out.get(), "bind_res", b.bind_res ? resource_pair(*b.bind_res) : Ref::borrowed(Py_None));
  set_item(out.get(), "zvx", render_meta(b));
  Ref bind_meta = check(PyDict_New());
  // The bind keys appear only when level 0 had used vertices, and otherwise bind_zvx is an empty
  // dict.
  if (b.max_vertex) {
    if (!fmt::py::dict_set_max_vertex_id(bind_meta.get(), *b.max_vertex)) throw PyErrorSet{};
    if (!fmt::py::dict_set_unique_vertex_count(bind_meta.get(), std::move(b.unique_vertex_counts))) throw PyErrorSet{};
  }
  set_item(out.get(), "bind_zvx", std::move(bind_meta));
  return out.release();
}

// Arguments 3 and 14 are optional. The Shared holders keep the templates and the binding alive
// while in points at them.
PyObject* format_build(Call& c) {
  auto groom = fmt::py::strand_set_arg(c, 0);
  auto sim = fmt::py::sim_resource_arg(c, 1);
  auto bind = fmt::py::strand_set_arg(c, 2);
  std::optional<Shared<fmt::Resource>> bind_res;
  // A bind resource is used only when argument 3 is given.
  if (c.present(3)) bind_res.emplace(fmt::py::bind_resource_arg(c, 3));
  fmt::GroomBuildInput in;
  in.group_count = c.u64(4);
  in.mesh_driven = c.boolean(5);
  in.lod_count = c.u64(6);
  auto roots = c.array<double, 2>(7);
  auto points = c.array<double, 2>(8);
  auto counts = c.array<std::uint32_t, 1>(9);
  auto uvs = c.array<double, 2>(10);
  auto groups = c.array<std::uint32_t, 1>(11);
  auto first_rec = c.array<double, 2>(12);
  auto second_rec = c.array<double, 2>(13);
  std::optional<Shared<strands::BoundRoots>> binding;
  if (c.present(14)) binding.emplace(strands::py::bound_roots_arg(c, 14));
  in.groom = &*groom;
  in.sim = &*sim;
  in.bind = &*bind;
  in.bind_res = bind_res ? &**bind_res : nullptr;
  in.binding = binding ? &**binding : nullptr;
  return format_build_result(in, roots, points, counts, uvs, groups, first_rec, second_rec);
}
VH_FUNCTION(format_build,
            "format_build(groom, sim, bind, bind_res, group_count, mesh_driven, lod_count, roots, points, counts, "
            "uvs, groups, first_rec, second_rec, binding)");

PyObject* format_fit_groups(Call& c) {
  auto lengths = c.array<double, 1>(0);
  auto own = c.array<std::uint32_t, 1>(1);
  const std::uint64_t group_count = c.u64(2);
  const bool keep_counts = c.boolean(3);
  auto len = contiguous(lengths);
  // Read in place: the fitting takes every count once (read_once) and clamps it before any use.
  auto owned_counts = contiguous(own);
  // Mismatched lengths raise before the fitting runs.
  if (lengths.count != own.count) value_error("Lengths and counts must match");
  // The fitting runs without the interpreter lock on the two contiguous views, and the counts and
  // groups come back as new arrays in a tuple.
  fmt::FittedGroups g = nogil([&] { return fmt::fit_groups(len, owned_counts, group_count, keep_counts); });
  Ref a = array_from_vec(std::move(g.counts));
  Ref b = array_from_vec(std::move(g.groups));
  return check(PyTuple_Pack(2, a.get(), b.get())).release();
}
VH_FUNCTION(format_fit_groups, "format_fit_groups(lengths, own, group_count, keep_counts)");

}  // namespace
