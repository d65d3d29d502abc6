/*
 * Builds new Python objects from a LaidHair record and its SimMeta. Small helpers turn doubles
 * into lists and insert values into a dict, and throw PyErrorSet when an insertion fails. The
 * array attributes copy the record's buffers into fresh storage before handing them to the array
 * wrappers, so the returned objects share no memory with the record.
 */
#include "groom/moving/laid_hair_py.hpp"

#include <algorithm>
#include <cstdint>

#include "lib/arrays.hpp"

namespace vh::moving::py {
namespace {
using vh::py::check;
using vh::py::PyErrorSet;
using vh::py::Ref;

// PyList_SET_ITEM steals the float's reference, so each Ref is released into its slot rather than
// dropped.
Ref float_list(const double* v, std::size_t n) {
  Ref l = check(PyList_New(static_cast<Py_ssize_t>(n)));
  for (std::size_t i = 0; i < n; ++i)
    PyList_SET_ITEM(l.get(), static_cast<Py_ssize_t>(i), check(PyFloat_FromDouble(v[i])).release());
  return l;
}

// PyDict_SetItemString does not steal the value, so v keeps its own reference, and the dict holds
// a separate one.
void put(PyObject* d, const char* key, Ref v) {
  if (PyDict_SetItemString(d, key, v.get()) < 0) throw PyErrorSet{};
}
void put_u64(PyObject* d, const char* key, std::uint64_t v) {
  put(d, key, check(PyLong_FromUnsignedLongLong(v)));
}
void put_f64(PyObject* d, const char* key, double v) { put(d, key, check(PyFloat_FromDouble(v))); }
void put_p3(PyObject* d, const char* key, const P3& v) { put(d, key, float_list(v.data(), 3)); }

}  // namespace

Ref sim_meta_dict(const SimMeta& m) {
  Ref d = check(PyDict_New());
  PyObject* o = d.get();
  put_u64(o, "SimStrandsTotalCount", m.SimStrandsTotalCount);
  put_u64(o, "RodSimPointCount", m.RodSimPointCount);
  put_u64(o, "InterpolatedRenderPointCount", m.InterpolatedRenderPointCount);
  put_u64(o, "InterpolationOffsetCount", m.InterpolatedRenderPointCount);
  put_u64(o, "SkinOnlyRenderPointCount", m.SkinOnlyRenderPointCount);
  put_u64(o, "SkinOnlyRenderStrandCount", m.SkinOnlyRenderStrandCount);
  put_u64(o, "TotalRenderStrandCount", m.TotalRenderStrandCount);
  put_u64(o, "TotalRenderSegmentCount", m.TotalRenderSegmentCount);
  put_u64(o, "RenderStrandsDecimationBlockSize", m.RenderStrandsDecimationBlockSize);
  put_p3(o, "SkinOnlyGridSize", m.SkinOnlyGridSize);
  put_p3(o, "SkinOnlyGridCenter", m.SkinOnlyGridCenter);
  put_p3(o, "DisplacementGridCenter", m.DisplacementGridCenter);
  put_f64(o, "DisplacementGridLength", m.DisplacementGridLength);
  put_f64(o, "SimToRenderStrandRatio", m.SimToRenderStrandRatio);
  return d;
}

Ref laid_hair_points(const LaidHair& h) {
  Buf<P3> out(h.points.size());
  std::copy(h.points.begin(), h.points.end(), out.begin());
  return vh::py::array_from_rows(std::move(out));
}

Ref laid_hair_counts(const LaidHair& h) {
  // The uint32 counts are widened into int64 storage so the array comes out as int64.
  Buf<std::int64_t> out(h.counts.size());
  std::copy(h.counts.begin(), h.counts.end(), out.begin());
  return vh::py::array_from_vec(std::move(out));
}

Ref laid_hair_blocks(const LaidHair& h) { return check(PyLong_FromUnsignedLongLong(h.blocks)); }

Ref laid_hair_max_segment_lengths(const LaidHair& h) {
  // Slot 0 stands for class 0, the still strands, which have no guide list, so it is fixed at 0.0.
  const double v[3] = {0.0, max_segment_length(h.class1_guides), max_segment_length(h.class2_guides)};
  return float_list(v, 3);
}

Ref laid_hair_top(const LaidHair& h) { return sim_meta_dict(h.sim_meta); }

}  // namespace vh::moving::py
