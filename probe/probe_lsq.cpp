// Probe entries of the bounded least-squares solver: every kernel on its own, the decomposition
// with its triangle, the solver over Python callables (with call counts) and over a native test
// problem (a chained Rosenbrock with extra linear rows) for the benchmark.
#include <cstring>

#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "geometry/lsq/lsq.hpp"
#include "probe/probe.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;
using namespace vh::lsq;

// Turns a 1-D array into a fixed LsqVec. The length must equal kLsqVars exactly, because the byte
// copy fills the whole LsqVec from the contiguous run of doubles.
LsqVec vec16(const Array<double, 1>& a) {
  auto v = contiguous(a);
  if (v.size() != kLsqVars) value_error("Expected 16 values");
  LsqVec o;
  std::memcpy(o.data(), v.data(), sizeof o);
  return o;
}
// Reads call argument i as such a 16-value vector and raises a ValueError on any other length.
LsqVec vec16_at(Call& c, std::size_t i) { return vec16(c.array<double, 1>(i)); }

// Copies a fixed vector into a new 1-D array of kLsqVars doubles, one element at a time.
Ref array16(const LsqVec& v) {
  Buf<double> b(kLsqVars);
  for (std::size_t i = 0; i < kLsqVars; ++i) b[i] = v[i];
  return array_from_vec(std::move(b));
}
// Does the same for a span of any length. It is used for the n-entry prefixes the bound helpers
// fill and for the product vectors, whose length is set by the Jacobian.
Ref array_of(std::span<const double> v) {
  Buf<double> b(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) b[i] = v[i];
  return array_from_vec(std::move(b));
}
// A 16 by 16 column-major matrix as a (16, 16) array in logical order.
Ref matrix16(const std::array<double, 256>& a) {
  Buf<double> b(256);
  // Element (row i, column j) sits at a[i + 16 * j] in the source and at b[i * 16 + j] in the
  // output. For example, a[1] (row 1, column 0) lands at b[16].
  for (std::size_t i = 0; i < 16; ++i)
    for (std::size_t j = 0; j < 16; ++j) b[i * 16 + j] = a[i + 16 * j];
  return array_from_flat(std::move(b), 16, 16);
}

// An (m, 16) array as a column-stored Jacobian (any strides are read in logical order).
LsqJacobian jacobian_of(const Array<double, 2>& a) {
  // Only the column count is checked. Any row count m, zero included, gives a Jacobian of 16 * m
  // values.
  if (a.dim(1) != 16) value_error("Expected (m, 16) array");
  LsqJacobian j;
  j.m = static_cast<std::size_t>(a.dim(0));
  j.values.resize(16 * j.m);
  // Column k holds its m entries together at values[k * m .. k * m + m). For example, with m = 3,
  // entry (2, 1) goes to values[5]. Reading through the byte strides lets transposed or sliced
  // NumPy arrays be used as they are.
  for (std::size_t i = 0; i < j.m; ++i)
    for (std::size_t k = 0; k < 16; ++k)
      j.values[k * j.m + i] = *reinterpret_cast<const double*>(a.data + static_cast<npy_intp>(i) * a.strides[0] +
                                                               static_cast<npy_intp>(k) * a.strides[1]);
  return j;
}
LsqJacobian jacobian_at(Call& c, std::size_t i) { return jacobian_of(c.array<double, 2>(i)); }

// PyTuple_Pack takes its own references to a and b, so the two Refs can drop theirs on return. A
// null result is raised through check.
Ref pair(Ref a, Ref b) { return check(PyTuple_Pack(2, a.get(), b.get())); }

// Returns what lsq_gradient gives for the Jacobian and the contiguous w as a 16-value array. w is
// passed as it stands, with no length check here.
PyObject* lsq_gradient_probe(Call& c) {
  LsqJacobian j = jacobian_at(c, 0);
  auto w = c.array<double, 1>(1);
  return array16(lsq_gradient(j, contiguous(w))).release();
}
VH_PROBE(lsq_gradient_probe, "lsq_gradient_probe(jacobian, w)");

// Returns the 16 values lsq_column_norms gives for the Jacobian in argument 0.
PyObject* lsq_column_norms_probe(Call& c) { return array16(lsq_column_norms(jacobian_at(c, 0))).release(); }
VH_PROBE(lsq_column_norms_probe, "lsq_column_norms_probe(jacobian)");

// The length of the returned array follows the vector lsq_jacobian_times returns, not a fixed 16.
PyObject* lsq_jacobian_times_probe(Call& c) {
  LsqJacobian j = jacobian_at(c, 0);
  const LsqVec a = vec16_at(c, 1), b = vec16_at(c, 2);
  vec<double> out = lsq_jacobian_times(j, a, b);
  return array_of(out).release();
}
VH_PROBE(lsq_jacobian_times_probe, "lsq_jacobian_times_probe(jacobian, a, b)");

PyObject* lsq_bound_scaling_probe(Call& c) {
  auto x = c.array<double, 1>(0);
  auto g = c.array<double, 1>(1);
  const LsqVec lo = vec16_at(c, 2), hi = vec16_at(c, 3);
  auto xv = contiguous(x), gv = contiguous(g);
  // x may have fewer than 16 entries, but never more, and g must cover at least every entry of x.
  // The lower and upper bounds are always full 16-value vectors.
  if (xv.size() > 16 || gv.size() < xv.size()) value_error("Expected x of at most 16 values and g at least as long");
  LsqBoundScaling s = lsq_bound_scaling(xv, gv, lo, hi);
  // Both outputs are cut to the s.n entries the helper reports, because v and dv are fixed-size
  // storage.
  return pair(array_of(std::span(s.v.data(), s.n)), array_of(std::span(s.dv.data(), s.n))).release();
}
VH_PROBE(lsq_bound_scaling_probe, "lsq_bound_scaling_probe(x, g, lower, upper)");

PyObject* lsq_step_to_bounds_probe(Call& c) {
  const LsqVec x = vec16_at(c, 0);
  auto p = c.array<double, 1>(1);
  const LsqVec lo = vec16_at(c, 2), hi = vec16_at(c, 3);
  auto pv = contiguous(p);
  if (pv.size() > 16) value_error("Expected at most 16 values");
  // The hit flags are widened to int64 for NumPy. The pair returned is (min_step as a float, hits
  // array).
  LsqBoundStep s = lsq_step_to_bounds(x, pv, lo, hi);
  Buf<std::int64_t> hits(s.n);
  for (std::size_t i = 0; i < s.n; ++i) hits[i] = s.hits[i];
  Ref m = check(PyFloat_FromDouble(s.min_step));
  return pair(std::move(m), array_from_vec(std::move(hits))).release();
}
VH_PROBE(lsq_step_to_bounds_probe, "lsq_step_to_bounds_probe(x, p, lower, upper)");

PyObject* lsq_secular_function_probe(Call& c) {
  auto s = c.array<double, 1>(0);
  auto su = c.array<double, 1>(1);
  const double delta = c.f64(2), alpha = c.f64(3);
  // The two results come back as a plain tuple of floats, phi first and dphi second.
  auto [phi, dphi] = lsq_secular_function(contiguous(s), contiguous(su), delta, alpha);
  return Py_BuildValue("(dd)", phi, dphi);
}
VH_PROBE(lsq_secular_function_probe, "lsq_secular_function_probe(s, su, delta, alpha)");

// (s, vt (16, 16), uf, R (16, 16), q) or None when a singular value is NaN.
PyObject* lsq_augmented_svd_probe(Call& c) {
  LsqJacobian j = jacobian_at(c, 0);
  const LsqVec d = vec16_at(c, 1), h = vec16_at(c, 2);
  auto f = c.array<double, 1>(3);
  auto fv = contiguous(f);
  if (fv.size() < j.m) value_error("Expected at least m residuals");
  LsqWorkspace ws;
  std::optional<LsqSvd> svd = lsq_augmented_svd(j, d, h, fv, ws);
  if (!svd) Py_RETURN_NONE;
  // The workspace matrix has m + 16 rows stored column by column. Only the upper triangle (i <=
  // col) of its first 16 rows is copied out, and the rest of r stays zero. For example, with m =
  // 4, rows = 20 and entry (2, 5) is ws.a[5 * 20 + 2] = ws.a[102].
  const std::size_t rows = j.m + 16;
  std::array<double, 256> r{};
  for (std::size_t col = 0; col < 16; ++col)
    for (std::size_t i = 0; i <= col; ++i) r[i + 16 * col] = ws.a[col * rows + i];
  Ref s = array16(svd->s), vt = matrix16(svd->vt), uf = array16(svd->uf), rr = matrix16(r);
  // q is the first 16 entries of ws.f_aug as they stand after lsq_augmented_svd.
  Ref q = array_of(std::span(ws.f_aug.data(), 16));
  return PyTuple_Pack(5, s.get(), vt.get(), uf.get(), rr.get(), q.get());
}
VH_PROBE(lsq_augmented_svd_probe, "lsq_augmented_svd_probe(jacobian, d, h, f)");

// (sigma, u, vt) of a 16 by 16 matrix, unordered.
PyObject* lsq_svd16_probe(Call& c) {
  auto a = c.array<double, 2>(0);
  if (a.dim(0) != 16 || a.dim(1) != 16) value_error("Expected (16, 16) array");
  // r is filled column-major from the logical (i, k) order through the byte strides, the layout
  // matrix16 converts back on the way out.
  std::array<double, 256> r, u, vt;
  for (std::size_t i = 0; i < 16; ++i)
    for (std::size_t k = 0; k < 16; ++k)
      r[i + 16 * k] = *reinterpret_cast<const double*>(a.data + static_cast<npy_intp>(i) * a.strides[0] +
                                                       static_cast<npy_intp>(k) * a.strides[1]);
  LsqVec sigma;
  // u is passed by address and vt by reference, and both are returned in logical order through
  // matrix16.
  lsq_svd16(r, sigma, &u, vt);
  Ref s = array16(sigma), uu = matrix16(u), vv = matrix16(vt);
  return PyTuple_Pack(3, s.get(), uu.get(), vv.get());
}
VH_PROBE(lsq_svd16_probe, "lsq_svd16_probe(r)");

// Reads an LsqSvd from three consecutive arguments starting at first: s, then vt as a (16, 16)
// array, then uf.
LsqSvd svd_of(Call& c, std::size_t first) {
  LsqSvd svd;
  svd.s = vec16_at(c, first);
  auto vt = c.array<double, 2>(first + 1);
  if (vt.dim(0) != 16 || vt.dim(1) != 16) value_error("Expected (16, 16) array");
  auto rows = rows_from_array<double, 16>(vt);
  // Row k, column col of the given vt is stored at k + 16 * col, the column-major layout matrix16
  // reads back.
  for (std::size_t k = 0; k < 16; ++k)
    for (std::size_t col = 0; col < 16; ++col) svd.vt[k + 16 * col] = rows[k][col];
  svd.uf = vec16_at(c, first + 2);
  return svd;
}

PyObject* lsq_subproblem_probe(Call& c) {
  LsqSvd svd = svd_of(c, 0);
  // m is read as a signed value so that a negative count is rejected before the size_t cast, which
  // would otherwise wrap it to a huge number.
  const std::int64_t m = c.i64(3);
  if (m < 0) value_error("Expected m >= 0");
  auto [p, alpha] = lsq_subproblem(svd, static_cast<std::size_t>(m), c.f64(4), c.f64(5));
  return pair(array16(p), check(PyFloat_FromDouble(alpha))).release();
}
VH_PROBE(lsq_subproblem_probe, "lsq_subproblem_probe(s, vt, uf, m, delta, alpha)");

// The ten arguments follow the order of the signature. The tuple returned holds step, step_h and
// the predicted value.
PyObject* lsq_select_step_probe(Call& c) {
  const LsqVec x = vec16_at(c, 0), p_h = vec16_at(c, 1), d = vec16_at(c, 2);
  LsqJacobian j = jacobian_at(c, 3);
  const LsqVec g_h = vec16_at(c, 4), h = vec16_at(c, 5);
  const double delta = c.f64(6), theta = c.f64(7);
  const LsqVec lo = vec16_at(c, 8), hi = vec16_at(c, 9);
  LsqSelected s = lsq_select_step(x, p_h, d, j, g_h, h, delta, theta, lo, hi);
  Ref a = array16(s.step), b = array16(s.step_h), p = check(PyFloat_FromDouble(s.predicted));
  return PyTuple_Pack(3, a.get(), b.get(), p.get());
}
VH_PROBE(lsq_select_step_probe, "lsq_select_step_probe(x, p_h, d, jacobian, g_h, h, delta, theta, lower, upper)");

PyObject* lsq_model_value_probe(Call& c) {
  LsqJacobian j = jacobian_at(c, 0);
  const LsqVec d = vec16_at(c, 1), g_h = vec16_at(c, 2), h = vec16_at(c, 3), s = vec16_at(c, 4);
  return PyFloat_FromDouble(lsq_model_value(j, d, g_h, h, s));
}
VH_PROBE(lsq_model_value_probe, "lsq_model_value_probe(jacobian, d, g_h, h, s)");

PyObject* lsq_line_model_probe(Call& c) {
  LsqJacobian j = jacobian_at(c, 0);
  const LsqVec d = vec16_at(c, 1), g_h = vec16_at(c, 2), h = vec16_at(c, 3), r = vec16_at(c, 4);
  // Argument 5 is optional. When it is absent, lsq_line_model gets a null pointer instead of a
  // start vector.
  std::optional<LsqVec> s0;
  if (c.present(5)) s0 = vec16_at(c, 5);
  LsqLine q = lsq_line_model(j, d, g_h, h, r, s0 ? &*s0 : nullptr);
  // The three line-model coefficients come back as floats in the order a, b, c, the same order
  // lsq_line_minimum_probe takes its first three arguments.
  return Py_BuildValue("(ddd)", q.a, q.b, q.c);
}
VH_PROBE(lsq_line_model_probe, "lsq_line_model_probe(jacobian, d, g_h, h, r, s0=None)");

PyObject* lsq_line_minimum_probe(Call& c) {
  // The arguments are a, b, c, lo and hi, in order. The pair returned is (t, y) as
  // lsq_line_minimum gives it.
  auto [t, y] = lsq_line_minimum(c.f64(0), c.f64(1), c.f64(2), c.f64(3), c.f64(4));
  return Py_BuildValue("(dd)", t, y);
}
VH_PROBE(lsq_line_minimum_probe, "lsq_line_minimum_probe(a, b, c, lo, hi)");

PyObject* lsq_radius_crossing_probe(Call& c) {
  const LsqVec p = vec16_at(c, 0), r = vec16_at(c, 1);
  return PyFloat_FromDouble(lsq_radius_crossing(p, r, c.f64(2)));
}
VH_PROBE(lsq_radius_crossing_probe, "lsq_radius_crossing_probe(p, r, delta)");

PyObject* lsq_nudge_inside_probe(Call& c) {
  const LsqVec x = vec16_at(c, 0), lo = vec16_at(c, 1), hi = vec16_at(c, 2);
  return array16(lsq_nudge_inside(x, lo, hi)).release();
}
VH_PROBE(lsq_nudge_inside_probe, "lsq_nudge_inside_probe(x, lower, upper)");

// ---- solver over Python callables ----

// residuals(x) -> 1-D float64 array; jacobian(x) -> (m, 16) float64 array. Runs with the lock held.
struct PythonProblem final : LsqProblem {
  // res and jac are kept as raw pointers, and no reference is taken here, so they must stay alive
  // for the whole solve.
  PyObject* res;
  PyObject* jac;
  std::size_t residual_calls = 0, jacobian_calls = 0;
  bool recycled_ok = true;  // every Jacobian after the first got the previous storage back
  // Data pointer of the last Jacobian handed to the solver, compared with the buffer the next call
  // receives.
  const double* last_storage = nullptr;

  PythonProblem(PyObject* r, PyObject* j) : res(r), jac(j) {}

  // Each callback gets a new 16-value array of x. A Python exception from the callable is raised
  // through check.
  Ref call(PyObject* fn, const LsqVec& x) {
    Ref xa = array16(x);
    return check(PyObject_CallOneArg(fn, xa.get()));
  }
  vec<double> residuals(const LsqVec& x) override {
    ++residual_calls;
    Ref out = call(res, x);
    auto a = extract<double, 1>(out.get());
    auto v = contiguous(a);
    // The residuals are copied into a vector so they stay valid after the returned array is
    // released.
    return vec<double>(v.begin(), v.end());
  }
  LsqJacobian jacobian(const LsqVec& x, std::span<const double> f, const LsqVec&, const LsqVec&,
                       vec<double>&& buffer) override {
    // The first call must receive an empty buffer, and every later call must receive exactly the
    // storage the previous call returned. Any other buffer clears recycled_ok for the rest of the
    // solve.
    if (jacobian_calls == 0 ? !buffer.empty() : buffer.data() != last_storage) recycled_ok = false;
    ++jacobian_calls;
    Ref out = call(jac, x);
    auto a = extract<double, 2>(out.get());
    // The Jacobian must have 16 columns and as many rows as there are residuals (f.size()), so
    // residuals and Jacobian agree on m.
    if (a.dim(1) != 16 || static_cast<std::size_t>(a.dim(0)) != f.size()) value_error("Expected (m, 16) Jacobian");
    LsqJacobian j;
    j.m = f.size();
    // The buffer passed in becomes the storage, and the strided array is converted by jacobian_of
    // and copied into it. last_storage then records the pointer the solver is expected to pass
    // back next time.
    j.values = std::move(buffer);
    j.values.resize(16 * j.m);
    LsqJacobian tmp = jacobian_of(a);
    std::memcpy(j.values.data(), tmp.values.data(), 16 * j.m * sizeof(double));
    last_storage = j.values.data();
    return j;
  }
};

// (x, residual calls, jacobian calls, storage recycled)
PyObject* lsq_solve_probe(Call& c) {
  PyObject* res = c.raw(0);
  PyObject* jac = c.raw(1);
  const LsqVec x0 = vec16_at(c, 2), lo = vec16_at(c, 3), hi = vec16_at(c, 4);
  PythonProblem problem(res, jac);
  const LsqVec x = lsq_solve(problem, x0, lo, hi);
  Ref xa = array16(x);
  return Py_BuildValue("(OnnO)", xa.get(), static_cast<Py_ssize_t>(problem.residual_calls),
                       static_cast<Py_ssize_t>(problem.jacobian_calls), problem.recycled_ok ? Py_True : Py_False);
}
VH_PROBE(lsq_solve_probe, "lsq_solve_probe(residuals, jacobian, x0, lower, upper)");

// ---- native test problem ----

// Rows 0..14: 10 (x[i+1] - x[i]^2); rows 15..29: 1 - x[i]; then one row a . x - b per line of `a`.
struct RosenbrockLinear final : LsqProblem {
  // a and b are spans over the caller's arrays, so those arrays must outlive every solve. b must
  // have one entry per row of a.
  std::span<const std::array<double, 16>> a;
  std::span<const double> b;
  std::size_t residual_calls = 0, jacobian_calls = 0;

  vec<double> residuals(const LsqVec& x) override {
    ++residual_calls;
    // There are m = 30 + a.size() residuals. For example, two lines in a give 32.
    vec<double> f(30 + a.size());
    for (std::size_t i = 0; i < 15; ++i) {
      f[i] = 10 * (x[i + 1] - x[i] * x[i]);
      f[15 + i] = 1 - x[i];
    }
    for (std::size_t r = 0; r < a.size(); ++r) {
      double s = 0;
      for (std::size_t k = 0; k < 16; ++k) s += a[r][k] * x[k];
      f[30 + r] = s - b[r];
    }
    return f;
  }
  LsqJacobian jacobian(const LsqVec& x, std::span<const double> f, const LsqVec&, const LsqVec&,
                       vec<double>&& buffer) override {
    ++jacobian_calls;
    LsqJacobian j;
    j.m = f.size();
    j.values = std::move(buffer);
    // assign zero-fills all 16 * m entries, so only the nonzero derivatives are written below.
    // Entry (row r, column k) is values[k * m + r].
    j.values.assign(16 * j.m, 0.0);
    const std::size_t m = j.m;
    for (std::size_t i = 0; i < 15; ++i) {
      // Row i depends on x[i] with derivative -20 * x[i] and on x[i + 1] with 10. Row 15 + i has
      // -1 in column i.
      j.values[i * m + i] = -20 * x[i];
      j.values[(i + 1) * m + i] = 10;
      j.values[i * m + 15 + i] = -1;
    }
    for (std::size_t r = 0; r < a.size(); ++r)
      for (std::size_t k = 0; k < 16; ++k) j.values[k * m + 30 + r] = a[r][k];
    return j;
  }
};

// Solves the test problem `repeats` times from the same start, without the lock:
// (x, residual calls, jacobian calls) of one solve.
PyObject* lsq_solve_rosenbrock(Call& c) {
  auto a = c.array<double, 2>(0);
  auto b = c.array<double, 1>(1);
  const LsqVec x0 = vec16_at(c, 2), lo = vec16_at(c, 3), hi = vec16_at(c, 4);
  // repeats defaults to 1 when argument 5 is absent and must lie between 1 and 1000000.
  const std::int64_t repeats = c.i64_or(5, 1);
  if (repeats < 1 || repeats > 1000000) value_error("Expected 1 to 1000000 repeats");
  RosenbrockLinear problem;
  problem.a = rows_from_array<double, 16>(a);
  problem.b = contiguous(b);
  if (problem.b.size() != problem.a.size()) value_error("Expected one b per row of a");
  LsqVec x{};
  // The loop uses only native data (problem, x0 and the bounds), so it runs with the lock
  // released.
  nogil([&] {
    for (std::int64_t r = 0; r < repeats; ++r) {
      // The counters are reset before each solve, so the counts returned belong to the last solve
      // only. Every solve starts from the same x0 and bounds.
      problem.residual_calls = problem.jacobian_calls = 0;
      x = lsq_solve(problem, x0, lo, hi);
    }
  });
  Ref xa = array16(x);
  return Py_BuildValue("(Onn)", xa.get(), static_cast<Py_ssize_t>(problem.residual_calls),
                       static_cast<Py_ssize_t>(problem.jacobian_calls));
}
VH_PROBE(lsq_solve_rosenbrock, "lsq_solve_rosenbrock(a, b, x0, lower, upper, repeats=1)");

}  // namespace
}  // namespace vh::probe
