// Probe entries of the head model fit and of the generation's head capsules and strip lifts,
// which the module reaches only through cloth generation and the survey.
#include <cstring>

#include "simulation/colliders/colliders_py.hpp"
#include "cloth/generate/generate.hpp"
#include "cloth/headfit/headfit.hpp"
#include "cloth/headfit/headfit_py.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "lib/convert.hpp"
#include "probe/probe.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;
using namespace vh::headfit;
using vh::colliders::Capsule;
using vh::regions::StripRow;

LsqVec vec16_at(Call& c, std::size_t i) {
  auto v = contiguous(c.array<double, 1>(i));
  if (v.size() != lsq::kLsqVars) value_error("Expected 16 values");
  LsqVec o;
  std::memcpy(o.data(), v.data(), sizeof o);
  return o;
}

Ref array16(const LsqVec& v) {
  Buf<double> b(lsq::kLsqVars);
  std::memcpy(b.data(), v.data(), sizeof v);
  return array_from_vec(std::move(b));
}

// Capsules as (n, 9) rows: start, unit axis, r0, r1, length.
Ref capsule_rows(std::span<const Capsule> caps) {
  Buf<double> b(caps.size() * 9);
  if (!caps.empty()) std::memcpy(b.data(), caps.data(), caps.size() * sizeof(Capsule));
  return array_from_flat(std::move(b), caps.size(), 9);
}

// Shapes as (n, 9) rows: centre, axis, r0, r1, half length (kinds are not read).
vec<HeadShape> shapes_at(Call& c, std::size_t i) {
  auto rows = rows_from_array<double, 9>(c.array<double, 2>(i));
  vec<HeadShape> out;
  for (const auto& r : rows) out.push_back({{r[0], r[1], r[2]}, {r[3], r[4], r[5]}, r[6], r[7], r[8], 2});
  return out;
}

// Strips as (R, 6) rows: side 0 x, y, z, side 1 x, y, z.
vec<StripRow> strip_of(PyObject* o) {
  auto rows = rows_from_array<double, 6>(extract<double, 2>(o));
  vec<StripRow> out;
  for (const auto& r : rows) out.push_back({P3{r[0], r[1], r[2]}, P3{r[3], r[4], r[5]}});
  return out;
}
Ref strip_rows(std::span<const StripRow> strip) {
  Buf<double> b(strip.size() * 6);
  for (std::size_t i = 0; i < strip.size(); ++i)
    for (std::size_t s = 0; s < 2; ++s)
      for (std::size_t k = 0; k < 3; ++k) b[6 * i + 3 * s + k] = strip[i][s][k];
  return array_from_flat(std::move(b), strip.size(), 6);
}

// The three head colliders of the fit, as cloth generation reports them.
PyObject* fit_head_model(Call& c) {
  auto head = points_from_array(c.array<double, 2>(0));
  auto extra = points_from_array(c.array<double, 2>(1));
  auto shapes = nogil([&] { return headfit::fit_head_model(head, extra); });
  return new_head_colliders(shapes).release();
}
VH_PROBE(fit_head_model, "fit_head_model(head, extra)");

// The solver's final scaled point for the fit.
PyObject* head_fit_solve(Call& c) {
  auto head = points_from_array(c.array<double, 2>(0));
  auto extra = points_from_array(c.array<double, 2>(1));
  const LsqVec x = nogil([&] {
    HeadFitProblem problem = head_fit_problem(head, extra);
    return lsq::lsq_solve(problem, head_fit_start(), head_fit_lower(), head_fit_upper());
  });
  return array16(x).release();
}
VH_PROBE(head_fit_solve, "head_fit_solve(head, extra)");

// (x0, lower, upper) of the fit in scaled variables.
PyObject* head_fit_bounds(Call&) {
  Ref a = array16(head_fit_start()), b = array16(head_fit_lower()), d = array16(head_fit_upper());
  return PyTuple_Pack(3, a.get(), b.get(), d.get());
}
VH_PROBE(head_fit_bounds, "head_fit_bounds()");

PyObject* head_fit_residuals(Call& c) {
  auto head = points_from_array(c.array<double, 2>(0));
  auto extra = points_from_array(c.array<double, 2>(1));
  const LsqVec x = vec16_at(c, 2);
  const HeadFitProblem problem = head_fit_problem(head, extra);
  vec<double> f = nogil([&] { return headfit::head_fit_residuals(problem, x); });
  Buf<double> b(f.size());
  if (!f.empty()) std::memcpy(b.data(), f.data(), f.size() * sizeof(double));
  return array_from_vec(std::move(b)).release();
}
VH_PROBE(head_fit_residuals, "head_fit_residuals(head, extra, x)");

// The (m, 16) Jacobian at x (the residuals computed here); bounds default to the fit's own.
PyObject* head_fit_jacobian(Call& c) {
  auto head = points_from_array(c.array<double, 2>(0));
  auto extra = points_from_array(c.array<double, 2>(1));
  const LsqVec x = vec16_at(c, 2);
  const LsqVec lo = c.present(3) ? vec16_at(c, 3) : head_fit_lower();
  const LsqVec hi = c.present(4) ? vec16_at(c, 4) : head_fit_upper();
  const HeadFitProblem problem = head_fit_problem(head, extra);
  LsqJacobian j = nogil([&] {
    vec<double> f = headfit::head_fit_residuals(problem, x);
    return headfit::head_fit_jacobian(problem, x, f, lo, hi, vec<double>{});
  });
  Buf<double> b(j.m * 16);
  for (std::size_t i = 0; i < j.m; ++i)
    for (std::size_t k = 0; k < 16; ++k) b[i * 16 + k] = j.values[k * j.m + i];
  return array_from_flat(std::move(b), j.m, 16).release();
}
VH_PROBE(head_fit_jacobian, "head_fit_jacobian(head, extra, x, lower=None, upper=None)");

PyObject* head_model_capsules(Call& c) {
  const LsqVec x = vec16_at(c, 0);
  const HeadFitProblem problem;
  const auto caps = headfit::head_model_capsules(problem, x);
  return capsule_rows(caps).release();
}
VH_PROBE(head_model_capsules, "head_model_capsules(x)");

PyObject* head_shape_capsule(Call& c) {
  const vec<HeadShape> shapes = shapes_at(c, 0);
  return capsule_rows(generate::head_shape_capsule(shapes)).release();
}
VH_PROBE(head_shape_capsule, "head_shape_capsule(shapes)");

// A (R, 6) strip lifted out of (m, 9) collider rows.
PyObject* lift_strip_rows(Call& c) {
  const vec<StripRow> strip = c.convert(0, strip_of);
  const vec<Capsule> caps = colliders::read_collider_shapes(c.array<double, 2>(1));
  const double gap = c.f64(2);
  vec<StripRow> out = nogil([&] { return generate::lift_strip_rows(strip, caps, gap); });
  return strip_rows(out).release();
}
VH_PROBE(lift_strip_rows, "lift_strip_rows(strip, colliders, gap)");

// (head colliders, head capsules (3, 9), all capsules (3 + b, 9)).
PyObject* fit_head_capsules(Call& c) {
  auto covers = points_from_array(c.array<double, 2>(0));
  auto points0 = points_from_array(c.array<double, 2>(1));
  auto hold0 = contiguous(c.array<double, 1>(2));
  const vec<Capsule> body = colliders::read_collider_shapes(c.array<double, 2>(3));
  generate::HeadCapsules out = nogil([&] { return generate::fit_head_capsules(covers, points0, hold0, body); });
  Ref a = new_head_colliders(out.shapes), b = capsule_rows(out.head), d = capsule_rows(out.all);
  return PyTuple_Pack(3, a.get(), b.get(), d.get());
}
VH_PROBE(fit_head_capsules, "fit_head_capsules(covers, points0, hold0, body)");

// A list of (R, 6) strips lifted; head and all capsules as collider rows.
PyObject* lift_strips(Call& c) {
  vec<vec<StripRow>> strips;
  c.convert(0, [&](PyObject* o) {
    for_each_item(o, [&](PyObject* item) { strips.push_back(strip_of(item)); });
    return 0;
  });
  auto raised = contiguous(c.array<std::uint8_t, 1>(1));
  const bool second = c.boolean(2);
  const vec<Capsule> head = colliders::read_collider_shapes(c.array<double, 2>(3));
  const vec<Capsule> all = colliders::read_collider_shapes(c.array<double, 2>(4));
  auto out = nogil([&] { return generate::lift_strips(strips, raised, second, head, all); });
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(out.size())));
  for (std::size_t i = 0; i < out.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), strip_rows(out[i]).release());
  return list.release();
}
VH_PROBE(lift_strips, "lift_strips(strips, raised, second_pass, head, all)");

}  // namespace
}  // namespace vh::probe
