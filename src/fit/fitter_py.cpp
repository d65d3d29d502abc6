// The StrandFitter class: its constructor, the argument layer every method shares, and the
// methods.
//
// Methods register in the order in which their VH_METHOD lines stand in this file, which is
// the class's member order: snap, cap_lift, hair_texture, eyebrows, beard, patches, coverage,
// fill. Each method has its section below; add a method's body and its VH_METHOD line in its
// own section. A method converts and tests its arguments with the interpreter lock held, in
// the order of fit/fitter_py.hpp, runs its body without the lock and builds its result after
// taking the lock back. Methods only read the instance.
#include "fit/fitter_py.hpp"

#include <cmath>
#include <string>

#include "core/errors.hpp"
#include "fit/beard.hpp"
#include "fit/coverage.hpp"
#include "fit/eyebrows.hpp"
#include "fit/hair_texture.hpp"
#include "fit/patches.hpp"
#include "fit/raster.hpp"
#include "fit/projection.hpp"
#include "fit/roots.hpp"
#include "geometry/vectors/vectors.hpp"
#include "lib/convert.hpp"
#include "lib/module.hpp"

namespace vh::fit::py {
namespace {
using namespace vh::py;

VH_CLASS(StrandFitter);

// StrandFitter(points, triangles, corner_uv=None): converts and copies with the lock held.
PyObject* StrandFitter_new(Call& c) {
  auto points = c.array<double, 2>(0);
  auto triangles = c.array<std::int64_t, 2>(1);
  auto corner_uv = c.opt_array<double, 3>(2);
  const std::span<const P3> rows = points_from_array(points);
  vec<Tri> tris = mesh_triangles_from_array(rows.size(), triangles);
  std::optional<std::span<const CornerUv>> uv;
  if (corner_uv) uv = corner_uvs_from_array(*corner_uv, tris.size());
  StrandFitter f;
  f.points.assign(rows.begin(), rows.end());
  f.triangles = std::move(tris);
  if (uv) f.corner_uv.emplace(uv->begin(), uv->end());
  return new_instance(StrandFitter_class, std::move(f));
}
VH_CONSTRUCTOR(StrandFitter, "StrandFitter(points, triangles, corner_uv=None)");

// --- snap(strands, counts, places) ------------------------------------------------------------

// A place at its neighbourhood's usual height goes onto the head; a lifted one is lowered along
// its triangle's normal by that usual height and keeps its extra height.
MovedStrands snap_strands(const StrandFitter& f, const StrandBuffer& strands, std::span<const P3> places) {
  if (strands.size() == 0) return {};
  const SurfaceSearch search = surface_search(f.points, f.triangles);
  const RootProjection p = project_roots(places, f.points, f.triangles, search);
  const vec<P3> roots = strand_roots(strands);
  vec<P3> targets(strands.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const TriCorners& t = at(search.corners, p.triangle[i]);
    if (p.lifted[i] != 0) {
      const P3 n = triangle_normal(t);
      double len = std::sqrt((n[0] * n[0] + n[1] * n[1]) + n[2] * n[2]);
      len = len > 1e-12 ? len : 1e-12;  // a NaN length too
      for (std::size_t ax = 0; ax < 3; ++ax) targets[i][ax] = places[i][ax] - p.local_offset[i] * (n[ax] / len);
    } else {
      SurfaceHit h;
      h.weights = p.weights[i];
      targets[i] = hit_point(h, t);
    }
  }
  return move_strands_to_roots(strands, roots, targets);
}

PyObject* StrandFitter_snap(Call& c) {
  auto self = borrow<StrandFitter>(c.self());
  auto strands_a = c.array<double, 2>(0);
  auto counts_a = c.array<std::int64_t, 1>(1);
  auto places_a = c.array<double, 2>(2);
  const StrandSetArg strands = strand_set_from_arrays(strands_a, counts_a);
  const vec<P3> places = owned(points_from_array(places_a));  // checked finite below: a copy
  if (places.size() != strands.counts.size()) value_error("Places must match strand count");
  // A place without a closest point would send its strand to the origin.
  for (const P3& q : places)
    if (!std::isfinite(q[0]) || !std::isfinite(q[1]) || !std::isfinite(q[2])) value_error("Places must be finite");
  const StrandFitter& f = *self;
  if (!places.empty()) require_head_triangles(f);
  MovedStrands out = nogil([&] { return snap_strands(f, strands.view(), places); });
  Ref points = array_from_rows(std::move(out.points));
  Ref moved = array_from_vec(std::move(out.moved));
  return PyTuple_Pack(2, points.get(), moved.get());
}
VH_METHOD(StrandFitter, snap, "snap($self, strands, counts, places)");

// --- cap_lift(cap_points) ---------------------------------------------------------------------

// The median signed distance of the cap points to the head (0.0 without points).
double cap_lift(const StrandFitter& f, std::span<const P3> cap) {
  if (cap.empty()) return 0.0;
  Buf<double> d = signed_distances(cap, surface_search(f.points, f.triangles));
  return median_in_place(std::span<double>(d.data(), d.size()));
}

PyObject* StrandFitter_cap_lift(Call& c) {
  auto self = borrow<StrandFitter>(c.self());
  auto cap_a = c.array<double, 2>(0);
  const std::span<const P3> cap = points_from_array(cap_a);
  const StrandFitter& f = *self;
  if (!cap.empty()) require_head_triangles(f);
  const double lift = nogil([&] { return cap_lift(f, cap); });
  return PyFloat_FromDouble(lift);
}
VH_METHOD(StrandFitter, cap_lift, "cap_lift($self, cap_points)");

// --- hair_texture(strands, counts, tex_pixels, fh_zone_tris, hair_zone_tris) ------------------

// The converted and tested arguments of `hair_texture`, handed without the lock to the body.
struct HairTextureArgs {
  StrandBuffer strands;
  const StrandFitter* fitter = nullptr;
  Logical<std::uint8_t, 3> texture;
  std::span<const std::uint32_t> fh_zone;
  std::span<const std::uint32_t> hair_zone;
};

// Releases the lock around the body, reading the texture's height, width and channel count from
// its shape.
HairTextureResult hair_texture_without_lock(const HairTextureArgs& a) {
  vec<std::uint8_t> copy;
  const FaceTexture t = face_texture(a.texture, copy);
  return nogil([&] { return fit_hair_texture(a.strands, head_mesh(*a.fitter), t, a.fh_zone, a.hair_zone); });
}

PyObject* StrandFitter_hair_texture(Call& c) {
  auto self = borrow<StrandFitter>(c.self());
  auto strands_a = c.array<double, 2>(0);
  auto counts_a = c.array<std::int64_t, 1>(1);
  auto texture_a = c.array<std::uint8_t, 3>(2);
  auto fh_a = c.array<std::int64_t, 1>(3);
  auto hair_a = c.array<std::int64_t, 1>(4);
  const StrandFitter& f = *self;
  const StrandSetArg strands = strand_set_from_arrays(strands_a, counts_a);
  require_corner_uvs(f);
  if (texture_a.dim(2) < 3) value_error("The face texture must have at least 3 channels");
  HairTextureArgs a;
  a.texture = logical_arg(texture_a);
  const vec<std::uint32_t> fh = zone_from_array(fh_a, f.triangles.size());
  const vec<std::uint32_t> hair = zone_from_array(hair_a, f.triangles.size());
  if (!strands.counts.empty()) require_head_triangles(f);
  a.strands = strands.view();
  a.fitter = &f;
  a.fh_zone = fh;
  a.hair_zone = hair;
  HairTextureResult r = hair_texture_without_lock(a);
  Ref points = array_from_rows(std::move(r.points));
  Ref push = array_from_vec(std::move(r.push));
  Ref spread = array_from_vec(std::move(r.spread));
  return check(PyTuple_Pack(3, points.get(), push.get(), spread.get())).release();
}
VH_METHOD(StrandFitter, hair_texture, "hair_texture($self, strands, counts, tex_pixels, fh_zone_tris, hair_zone_tris)");

// --- eyebrows(strands, counts, darkness, brow_zone_tris, only=None) ---------------------------

// The converted and tested arguments of `eyebrows`, handed without the lock to the body.
struct EyebrowArgs {
  StrandBuffer strands;
  const StrandFitter* fitter = nullptr;
  Logical<double, 2> darkness;
  std::span<const std::uint32_t> zone;
  std::optional<std::span<const std::uint8_t>> only;
};

// Releases the lock around the body, reading the darkness map's height and width from its shape.
EyebrowResult eyebrows_without_lock(const EyebrowArgs& a) {
  vec<double> copy;
  const DarknessMap d = darkness_map(a.darkness, copy);
  return nogil([&] { return fit_eyebrows(a.strands, head_mesh(*a.fitter), d, a.zone, a.only); });
}

// One flag byte per strand (a flag counts when its byte is 1), copied; an empty array only for
// no strands.
vec<std::uint8_t> eyebrow_only_flags(const Array<bool, 1>& only, std::size_t strands) {
  constexpr const char* kWrongLength = "Only mask must match strand count";
  if (only.empty()) {
    if (strands != 0) value_error(kWrongLength);
    return {};
  }
  vec<std::uint8_t> flags = owned(bool_bytes(only));
  if (flags.size() != strands) value_error(kWrongLength);
  return flags;
}

PyObject* StrandFitter_eyebrows(Call& c) {
  auto self = borrow<StrandFitter>(c.self());
  auto strands_a = c.array<double, 2>(0);
  auto counts_a = c.array<std::int64_t, 1>(1);
  auto darkness_a = c.array<double, 2>(2);
  auto zone_a = c.array<std::int64_t, 1>(3);
  auto only_a = c.opt_array<bool, 1>(4);
  const StrandFitter& f = *self;
  const StrandSetArg strands = strand_set_from_arrays(strands_a, counts_a);
  require_corner_uvs(f);
  EyebrowArgs a;
  a.darkness = logical_arg(darkness_a);
  const vec<std::uint32_t> zone = zone_from_array(zone_a, f.triangles.size());
  vec<std::uint8_t> only;
  if (only_a) {
    only = eyebrow_only_flags(*only_a, strands.counts.size());
    a.only = std::span<const std::uint8_t>(only);
  }
  if (!strands.counts.empty()) {
    require_head_triangles(f);
    if (a.darkness.shape[0] == 0 || a.darkness.shape[1] == 0) value_error("The darkness map has no pixels");
  }
  a.strands = strands.view();
  a.fitter = &f;
  a.zone = zone;
  EyebrowResult r = eyebrows_without_lock(a);
  Ref points = array_from_rows(std::move(r.points));
  Ref moved = array_from_vec(std::move(r.moved));
  return check(PyTuple_Pack(2, points.get(), moved.get())).release();
}
VH_METHOD(StrandFitter, eyebrows, "eyebrows($self, strands, counts, darkness, brow_zone_tris, only=None)");

// --- beard(strands, counts, darkness8, fh_zone_tris, made=None, only=None) --------------------

// The `only` flags of the beard fit, copied: None gives no filter; otherwise a non-empty array
// must be aligned and contiguous and hold one flag per strand (a non-zero byte is set).
std::optional<vec<std::uint8_t>> only_mask_arg(const std::optional<Array<bool, 1>>& only, std::size_t strands) {
  if (!only) return std::nullopt;
  vec<std::uint8_t> flags = owned(bool_bytes(*only));
  if (flags.size() != strands) value_error("Only mask must match strand count");
  return flags;
}

// The converted and tested arguments of `beard`, handed without the lock to the body.
struct BeardArgs {
  StrandBuffer strands;
  const StrandFitter* fitter = nullptr;
  Logical<double, 2> darkness;
  std::span<const std::uint32_t> fh_zone;
  std::optional<std::span<const P3>> made;
  std::optional<std::span<const std::uint8_t>> only;
};

// Releases the lock around the body, reading the darkness map's height and width from its shape.
BeardResult beard_without_lock(const BeardArgs& a) {
  vec<double> copy;
  const DarknessMap d = darkness_map(a.darkness, copy);
  return nogil([&] { return fit_beard(a.strands, head_mesh(*a.fitter), d, a.fh_zone, a.made, a.only); });
}

PyObject* StrandFitter_beard(Call& c) {
  auto self = borrow<StrandFitter>(c.self());
  auto strands_a = c.array<double, 2>(0);
  auto counts_a = c.array<std::int64_t, 1>(1);
  auto darkness_a = c.array<double, 2>(2);
  auto fh_a = c.array<std::int64_t, 1>(3);
  auto made_a = c.opt_array<double, 2>(4);
  auto only_a = c.opt_array<bool, 1>(5);
  const StrandFitter& f = *self;
  const StrandSetArg strands = strand_set_from_arrays(strands_a, counts_a);
  require_corner_uvs(f);
  BeardArgs a;
  a.darkness = logical_arg(darkness_a);
  const vec<std::uint32_t> fh = zone_from_array(fh_a, f.triangles.size());
  // The made strands' points are gridded and searched: copied like the strands.
  vec<P3> made;
  if (made_a) {
    made = owned(points_from_array(*made_a));
    a.made = std::span<const P3>(made);
  }
  const std::optional<vec<std::uint8_t>> only = only_mask_arg(only_a, strands.counts.size());
  if (only) a.only = std::span<const std::uint8_t>(*only);
  if (!strands.counts.empty()) {
    require_head_triangles(f);
    if (a.darkness.shape[0] == 0 || a.darkness.shape[1] == 0) value_error("The darkness map has no pixels");
  }
  a.strands = strands.view();
  a.fitter = &f;
  a.fh_zone = fh;
  BeardResult r = beard_without_lock(a);
  Ref points = array_from_rows(std::move(r.points));
  Ref displacement = array_from_vec(std::move(r.displacement));
  return check(PyTuple_Pack(2, points.get(), displacement.get())).release();
}
VH_METHOD(StrandFitter, beard, "beard($self, strands, counts, darkness8, fh_zone_tris, made=None, only=None)");

// --- patches(kind, strands, counts) -----------------------------------------------------------

PyObject* StrandFitter_patches(Call& c) {
  auto self = borrow<StrandFitter>(c.self());
  const std::string kind_text = c.convert(0, text);
  auto strands_a = c.array<double, 2>(1);
  auto counts_a = c.array<std::int64_t, 1>(2);
  const StrandKind kind = parse_strand_kind(kind_text);
  // Only the roots are read (once each, by the body), so the points stay in place.
  const StrandSetArg strands = strand_set_from_arrays(strands_a, counts_a, false);
  const StrandFitter& f = *self;
  require_corner_uvs(f);
  if (!strands.counts.empty()) require_head_triangles(f);
  vec<Patch> patches = nogil([&] { return strand_patches(kind, strands.view(), head_mesh(f)); });
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(patches.size())));
  for (std::size_t k = 0; k < patches.size(); ++k) {
    Patch& p = patches[k];
    Ref side = check(PyUnicode_FromString(kPatchSideNames[static_cast<std::size_t>(p.side)]));
    Ref cls = check(PyUnicode_FromString(kPatchClassNames[static_cast<std::size_t>(p.cls)]));
    Ref members = array_from_vec(std::move(p.strands));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k),
                    check(PyTuple_Pack(3, side.get(), cls.get(), members.get())).release());
  }
  return list.release();
}
VH_METHOD(StrandFitter, patches, "patches($self, kind, strands, counts)");

// --- coverage(kind, strands, counts, zone_tris, fh_zone_tris, tex_pixels=None, darkness=None) -

// The argument steps of `coverage` and `fill`, then what their bodies need beyond them: a head
// triangle under the strands and a darkness map with a pixel to sample.
FitArgs coverage_args(Call& c, const StrandFitter& f) {
  FitArgs a = fit_args(c, f);
  if (!a.strands.counts.empty()) require_head_triangles(f);
  if (a.kind != StrandKind::hair && a.images.darkness &&
      (a.images.darkness->shape[0] == 0 || a.images.darkness->shape[1] == 0))
    value_error("The darkness map has no pixels");
  return a;
}

PyObject* StrandFitter_coverage(Call& c) {
  auto self = borrow<StrandFitter>(c.self());
  const StrandFitter& f = *self;
  FitArgs a = coverage_args(c, f);
  const FitInputs in = a.inputs(f);
  CoverageResult r = nogil([&] { return fit_coverage(in); });
  Ref image = image_from_flat(std::move(r.image), kRasterSide, kRasterSide, 4);
  Ref coverage = check(PyFloat_FromDouble(r.coverage));
  Ref inside = check(PyFloat_FromDouble(r.inside));
  return check(PyTuple_Pack(3, image.get(), coverage.get(), inside.get())).release();
}
VH_METHOD(StrandFitter, coverage,
          "coverage($self, kind, strands, counts, zone_tris, fh_zone_tris, tex_pixels=None, darkness=None)");

// --- fill(kind, strands, counts, zone_tris, fh_zone_tris, tex_pixels=None, darkness=None) -----

PyObject* StrandFitter_fill(Call& c) {
  auto self = borrow<StrandFitter>(c.self());
  const StrandFitter& f = *self;
  FitArgs a = coverage_args(c, f);
  const FitInputs in = a.inputs(f);
  FillResult r = nogil([&] { return fit_fill(in); });
  Ref points = array_from_rows(std::move(r.points));
  Ref counts = array_from_vec(std::move(r.counts));
  Ref donors = array_from_vec(std::move(r.donors));
  return check(PyTuple_Pack(3, points.get(), counts.get(), donors.get())).release();
}
VH_METHOD(StrandFitter, fill,
          "fill($self, kind, strands, counts, zone_tris, fh_zone_tris, tex_pixels=None, darkness=None)");

}  // namespace

// --- the argument layer -----------------------------------------------------------------------

Shared<StrandFitter> strand_fitter_arg(Call& c, std::size_t i) {
  return instance_arg<StrandFitter>(c, i, StrandFitter_class);
}

StrandKind parse_strand_kind(std::string_view text) {
  if (text == "hair") return StrandKind::hair;
  if (text == "eyebrow") return StrandKind::eyebrow;
  if (text == "facialhair") return StrandKind::facialhair;
  value_error("Unknown strand part kind: expected 'hair', 'eyebrow', or 'facialhair'");
}

StrandSetArg strand_set_from_arrays(const Array<double, 2>& strands, const Array<std::int64_t, 1>& counts,
                                    bool own_rows) {
  StrandSetArg s;
  s.points = points_from_array(strands);
  if (own_rows) {
    s.rows = owned(s.points);
    s.points = s.rows;
  }
  s.counts = strand_counts_from_array(counts, s.points.size());
  return s;
}

std::span<const UvCorners> require_corner_uvs(const StrandFitter& f) {
  if (!f.corner_uv) value_error("Corner UVs are required for this fit operation");
  return *f.corner_uv;
}

void require_head_triangles(const StrandFitter& f) {
  if (f.triangles.empty()) value_error("The head needs at least one triangle");
}

vec<std::uint32_t> zone_from_array(const Array<std::int64_t, 1>& zone, std::size_t triangles) {
  const vec<std::size_t> idx = indices_from_array(contiguous(zone), triangles);
  vec<std::uint32_t> out(idx.size());
  for (std::size_t i = 0; i < idx.size(); ++i) {
    // Heads hold fewer than 2^32 triangles (their searches refuse more).
    if (idx[i] > 0xffffffffu) value_error("A mesh holds fewer than 2^32 triangles");
    out[i] = static_cast<std::uint32_t>(idx[i]);
  }
  return out;
}

FitImages check_fit_inputs(StrandKind kind, const std::optional<Array<std::uint8_t, 3>>& texture,
                           const std::optional<Array<double, 2>>& darkness) {
  FitImages out;
  if (texture) {
    if (texture->dim(2) < 3) value_error("The face texture must have at least 3 channels");
    out.texture = logical_arg(*texture);
  }
  if (darkness) out.darkness = logical_arg(*darkness);
  const bool present = kind == StrandKind::hair ? texture.has_value() : darkness.has_value();
  if (!present) value_error("Missing texture data for strand fitting");
  return out;
}

FaceTexture face_texture(const Logical<std::uint8_t, 3>& t, vec<std::uint8_t>& copy) {
  copy = owned_logical(t);
  return {copy, t.shape[0], t.shape[1], t.shape[2]};
}

DarknessMap darkness_map(const Logical<double, 2>& d, vec<double>& copy) {
  copy = owned_logical(d);
  return {copy, d.shape[0], d.shape[1]};
}

FitArgs fit_args(Call& c, const StrandFitter& f, std::size_t first) {
  FitArgs a;
  const std::string kind = c.convert(first, text);
  a.strands_array = c.array<double, 2>(first + 1);
  a.counts_array = c.array<std::int64_t, 1>(first + 2);
  a.zone_array = c.array<std::int64_t, 1>(first + 3);
  a.fh_zone_array = c.array<std::int64_t, 1>(first + 4);
  a.texture_array = c.opt_array<std::uint8_t, 3>(first + 5);
  a.darkness_array = c.opt_array<double, 2>(first + 6);
  a.kind = parse_strand_kind(kind);
  a.strands = strand_set_from_arrays(a.strands_array, a.counts_array);
  require_corner_uvs(f);
  a.zone_tris = zone_from_array(a.zone_array, f.triangles.size());
  a.fh_zone_tris = zone_from_array(a.fh_zone_array, f.triangles.size());
  a.images = check_fit_inputs(a.kind, a.texture_array, a.darkness_array);
  return a;
}

FitInputs FitArgs::inputs(const StrandFitter& f) {
  FitInputs in;
  in.strands = strands.view();
  in.head = head_mesh(f);
  in.zone_tris = zone_tris;
  in.fh_zone_tris = fh_zone_tris;
  if (images.texture) in.texture = face_texture(*images.texture, texture_copy);
  if (images.darkness) in.darkness = darkness_map(*images.darkness, darkness_copy);
  in.kind = kind;
  return in;
}

}  // namespace vh::fit::py
