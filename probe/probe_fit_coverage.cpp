// Probe entries of the strand fitter's coverage pieces: the texture lightness (resampled and
// direct), the scalp-hair target, the coverage analysis, the covering radius and the key hash
// of `fill`.
#include "fit/coverage.hpp"
#include "fit/fitter_py.hpp"
#include "fit/raster.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "lib/convert.hpp"
#include "probe/probe.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;
using namespace vh::fit;

// A face texture argument (C or Fortran order, at least three channels) as the fits read it.
struct TextureArg {
  Logical<std::uint8_t, 3> view;
  vec<std::uint8_t> copy;
  FaceTexture texture() { return fit::py::face_texture(view, copy); }
};
TextureArg texture_arg(const Array<std::uint8_t, 3>& a) {
  if (a.dim(2) < 3) value_error("The face texture must have at least 3 channels");
  return {logical_arg(a), {}};
}

// The lightness grid (1024, 1024) of a texture: resampled (`hair_target_job`) or, for a
// 1024 x 1024 texture, read directly.
PyObject* fitter_hair_lightness(Call& c) {
  auto t = c.array<std::uint8_t, 3>(0);
  const bool direct = c.convert(1, bool_of);
  TextureArg tex = texture_arg(t);
  if (direct && (tex.view.shape[0] != kRasterSide || tex.view.shape[1] != kRasterSide))
    value_error("A direct read needs a 1024 x 1024 texture");
  Buf<double> light = nogil([&] {
    const FaceTexture f = tex.texture();
    return direct ? direct_lightness(f) : hair_target_job(f);
  });
  return array_from_flat(std::move(light), kRasterSide, kRasterSide).release();
}
VH_PROBE(fitter_hair_lightness, "fitter_hair_lightness(tex_pixels, direct)");

// The scalp-hair target (1024, 1024) uint8 of a texture over the given corner UVs.
PyObject* fitter_hair_target(Call& c) {
  auto t = c.array<std::uint8_t, 3>(0);
  auto uv = c.array<double, 3>(1);
  auto fh = c.array<std::int64_t, 1>(2);
  auto zone = c.array<std::int64_t, 1>(3);
  TextureArg tex = texture_arg(t);
  const auto corners = corner_uvs_from_array(uv, static_cast<std::size_t>(uv.dim(0)));
  const vec<std::uint32_t> fh_list = fit::py::zone_from_array(fh, corners.size());
  const vec<std::uint32_t> zone_list = fit::py::zone_from_array(zone, corners.size());
  Buf<std::uint8_t> target = nogil([&] { return hair_target_raster(tex.texture(), corners, fh_list, zone_list); });
  return array_from_flat(std::move(target), kRasterSide, kRasterSide).release();
}
VH_PROBE(fitter_hair_target, "fitter_hair_target(tex_pixels, corner_uv, fh_zone_tris, zone_tris)");

// The coverage analysis of `fill` / `coverage` arguments: a dict with target, missing (uint8
// (1024, 1024)), root_uvs (S, 2), darkness ((1024, 1024) or None), texel and threshold.
PyObject* fitter_coverage_raster(Call& c) {
  auto self = fit::py::strand_fitter_arg(c, 0);
  const StrandFitter& f = *self;
  fit::py::FitArgs a = fit::py::fit_args(c, f, 1);
  CoverageState s = nogil([&] { return fit_coverage_raster(a.inputs(f)); });
  Ref d = check(PyDict_New());
  const auto put = [&](const char* key, Ref v) {
    if (PyDict_SetItemString(d.get(), key, v.get()) < 0) throw PyErrorSet{};
  };
  put("target", array_from_flat(std::move(s.target), kRasterSide, kRasterSide));
  put("missing", array_from_flat(std::move(s.missing), kRasterSide, kRasterSide));
  Buf<P2> uvs(s.root_uvs.size());
  std::copy(s.root_uvs.begin(), s.root_uvs.end(), uvs.begin());
  put("root_uvs", array_from_rows(std::move(uvs)));
  put("darkness", s.darkness ? array_from_flat(std::move(*s.darkness), kRasterSide, kRasterSide)
                             : Ref::borrowed(Py_None));
  put("texel", check(PyFloat_FromDouble(s.texel)));
  put("threshold", check(PyFloat_FromDouble(s.threshold)));
  return d.release();
}
VH_PROBE(fitter_coverage_raster,
         "fitter_coverage_raster(fitter, kind, strands, counts, zone_tris, fh_zone_tris, tex_pixels=None, "
         "darkness=None)");

PyObject* fitter_covering_radius(Call& c) {
  return PyLong_FromUnsignedLongLong(covering_radius(c.f64(0)));
}
VH_PROBE(fitter_covering_radius, "fitter_covering_radius(texel)");

PyObject* fitter_fill_key_uniform(Call& c) { return PyFloat_FromDouble(fill_key_uniform(c.u64(0))); }
VH_PROBE(fitter_fill_key_uniform, "fitter_fill_key_uniform(key)");

}  // namespace
}  // namespace vh::probe
