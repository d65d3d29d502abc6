// The Stepper's native work: construction, the steps of one head pose and the model points.
#include "simulation/stepping/stepping.hpp"

#include <array>
#include <algorithm>
#include <cmath>
#include <utility>

#include "core/errors.hpp"
#include "core/parallel.hpp"

namespace vh::stepping {
namespace {

using colliders::Placing;
using colliders::Rotation;
using colliders::same_pose;

bool same_rotation(const Rotation& a, const Rotation& b) {
  for (int i = 0; i < 9; ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

// start + f (target - start), number by number.
HeadPose blend(const HeadPose& start, const HeadPose& target, double f) {
  HeadPose q;
  for (int i = 0; i < 9; ++i) q.rotation[i] = start.rotation[i] + f * (target.rotation[i] - start.rotation[i]);
  for (int i = 0; i < 3; ++i)
    q.translation[i] = start.translation[i] + f * (target.translation[i] - start.translation[i]);
  return q;
}

// (scaled_rest[i] R + t, masses[i]) for every point.
void place_anchors(const Stepper& s, const HeadPose& pose, Buf<P4>& out) {
  const std::size_t n = s.scaled_rest.size();
  out.resize(n);
  const Placing k(pose.rotation, pose.translation);
  const P3* rest = s.scaled_rest.data();
  const double* masses = s.masses.data();
  P4* dst = out.data();
  for (std::size_t i = 0; i < n; ++i) {
    const P3 p = k.place(rest[i]);
    dst[i] = {p[0], p[1], p[2], masses[i]};
  }
}

// (normals[i] R, 0) for every point.
void turn_normals(const Stepper& s, const Rotation& r, Buf<P4>& out) {
  const std::size_t n = s.normals.size();
  out.resize(n);
  const Placing k(r, P3{});
  const P3* normals = s.normals.data();
  P4* dst = out.data();
  for (std::size_t i = 0; i < n; ++i) {
    const P3 a = k.turn(normals[i]);
    dst[i] = {a[0], a[1], a[2], 0.0};
  }
}

template <class T>
std::span<const T> view(const Buf<T>& b) {
  return {b.data(), b.size()};
}

}  // namespace

Stepper make_stepper(std::span<const P3> rest, double scale, std::span<const double> masses,
                     std::span<const P3> normals, const HeadPose& pose) {
  const std::size_t n = rest.size();
  Stepper s;
  s.scaled_rest.resize(n);
  for (std::size_t i = 0; i < n; ++i) s.scaled_rest[i] = {scale * rest[i][0], scale * rest[i][1], scale * rest[i][2]};
  s.masses.resize(n);
  for (std::size_t i = 0; i < n; ++i) s.masses[i] = masses[i];
  s.normals.resize(n);
  for (std::size_t i = 0; i < n; ++i) s.normals[i] = normals[i];
  s.scale = scale;
  place_anchors(s, pose, s.anchors);
  const P3& t = pose.translation;
  s.previous.resize(n);
  s.current.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const P4& a = s.anchors[i];
    s.previous[i] = {a[0] - t[0], a[1] - t[1], a[2] - t[2], a[3]};
    s.current[i] = s.previous[i];
  }
  s.next_anchors.reserve(n);
  turn_normals(s, pose.rotation, s.turned_normals);
  s.origin = t;
  s.last_pose = pose;
  s.normals_rotation = pose.rotation;
  return s;
}

std::uint64_t pose_passes(const solver::SolverSettings& first, const solver::SolverSettings& later,
                          std::uint64_t substeps) {
  if (substeps == 0) return 0;
  std::uint64_t a = 1, b = 1;
  for (std::size_t k = 0; k < solver::kPassKinds; ++k) {
    a += first.passes[k];
    b += later.passes[k];
  }
  return a + (substeps - 1) * b;
}

void stepper_substep(Stepper& s, const solver::Solver& solver, const HeadPose& target, const StepperReads& reads) {
  const std::uint64_t k = reads.substeps;
  if (k == 0) return;
  const HeadPose start = s.last_pose;
  const bool same = same_pose(target, start);
  for (std::uint64_t step = 0; step < k; ++step) {
    // The step pose: blended linearly from where the cloth was left, the target exactly at the end.
    HeadPose q = target;
    if (!same && step + 1 < k) q = blend(start, target, static_cast<double>(step + 1) / static_cast<double>(k));

    solver::SolverSettings settings = step == 0 ? reads.first_settings : reads.later_settings;
    settings.origin = s.origin;

    const bool moved = !same_pose(q, s.last_pose);
    if (moved) place_anchors(s, q, s.next_anchors);
    if (!same_rotation(q.rotation, s.normals_rotation)) {
      turn_normals(s, q.rotation, s.turned_normals);
      s.normals_rotation = q.rotation;
    }
    colliders::place_colliders(reads.colliders, q, s.last_pose, s.scale, s.placed_colliders);

    solver::StepInputs in;
    in.prev = view(s.previous);
    in.cur = view(s.current);
    in.anchors = moved ? view(s.next_anchors) : view(s.anchors);
    in.anchors_prev = view(s.anchors);
    in.normals = view(s.turned_normals);
    in.new_origin = q.translation;
    in.colliders = {s.placed_colliders.data(), s.placed_colliders.size()};
    in.travel = reads.travel;
    in.distances = reads.distances;
    in.springs = reads.springs;
    in.radii = reads.radii;
    in.penetration = reads.penetration;
    solver::solver_step(solver, in, settings, s.step_work);

    // Carry the lists over without copying rows.
    std::swap(s.previous, s.step_work.start_rows);
    std::swap(s.current, s.step_work.rows);
    s.origin = q.translation;
    if (moved) {
      std::swap(s.anchors, s.next_anchors);
      s.last_pose = q;
    }
  }
}

std::size_t stepper_model(const Stepper& s, const HeadPose& pose, Buf<P3>& out) {
  const std::size_t n = s.current.size();
  out.clear();
  out.resize(n);
  Rotation m;
  for (int i = 0; i < 9; ++i) m[i] = s.scale * pose.rotation[i];
  auto at = [&](int r, int c) { return m[3 * r + c]; };
  // Cofactors c[r][c]; the inverse is their transpose over the determinant.
  const double c00 = at(1, 1) * at(2, 2) - at(1, 2) * at(2, 1);
  const double c01 = at(1, 2) * at(2, 0) - at(1, 0) * at(2, 2);
  const double c02 = at(1, 0) * at(2, 1) - at(1, 1) * at(2, 0);
  const double c10 = at(0, 2) * at(2, 1) - at(0, 1) * at(2, 2);
  const double c11 = at(0, 0) * at(2, 2) - at(0, 2) * at(2, 0);
  const double c12 = at(0, 1) * at(2, 0) - at(0, 0) * at(2, 1);
  const double c20 = at(0, 1) * at(1, 2) - at(0, 2) * at(1, 1);
  const double c21 = at(0, 2) * at(1, 0) - at(0, 0) * at(1, 2);
  const double c22 = at(0, 0) * at(1, 1) - at(0, 1) * at(1, 0);
  const double det = at(0, 0) * c00 + at(0, 1) * c01 + at(0, 2) * c02;
  const Rotation inv{c00 / det, c10 / det, c20 / det, c01 / det, c11 / det, c21 / det, c02 / det, c12 / det, c22 / det};
  const Placing k(inv, P3{});
  const P3 o = s.origin, t = pose.translation;
  for (std::size_t i = 0; i < n; ++i) {
    const P4& p = s.current[i];
    out[i] = k.turn({p[0] + o[0] - t[0], p[1] + o[1] - t[1], p[2] + o[2] - t[2]});
  }
  return n;
}

Buf<double> stepper_furthest(Stepper& s, const solver::Solver& solver, std::span<const HeadPose> poses,
                             const StepperReads& reads, std::uint64_t every, const wrap::WrapBinding& binding,
                             std::span<const P3> hair, std::span<const P3> start) {
  VH_ASSERT(every >= 1 && hair.size() == binding.h && start.size() == binding.h &&
                binding.n == s.current.size(),
            "furthest run sizes");
  // The run state first: a refusal here leaves the Stepper untouched. The batch of 64 frame sets
  // is used as two halves of 32: the hair moves through one half on the pool while the calling
  // thread steps the cloth and fills the other. Each accumulator is raised by one half at a time,
  // halves in pose order; the largest value is the same for any split into batches.
  const std::size_t half = wrap::kFrameBatchSets;
  const std::size_t frame_count = binding.frame_count();
  check_allocation(wrap::kFurthestFrameBatch, frame_count * sizeof(wrap::TriangleFrame),
                   "The frame batch is too large");
  const std::size_t n = s.current.size();
  check_allocation(wrap::kFurthestFrameBatch, n * sizeof(P3), "The frame batch is too large");
  std::array<wrap::FrameBatch, 2> halves{wrap::make_frame_batch(frame_count), wrap::make_frame_batch(frame_count)};
  // The model points of every kept pose of each half: their frames are built on the pool, just
  // before the hair moves through them, so that the calling thread only steps.
  std::array<Buf<P3>, 2> models;
  for (auto& m : models) m.resize(half * n);
  vec<double> accumulators(wrap::bound_count(binding), 0.0);
  const wrap::FurthestOrder order = wrap::furthest_order(binding);
  Buf<P3> model;
  model.reserve(s.current.size());
  const std::span<const wrap::WrapTriangle> triangles{binding.triangles.data(), binding.triangles.size()};

  std::size_t next = 0;      // poses stepped so far
  std::size_t current = 0;   // the half being filled
  std::size_t filled = 0;    // sets filled in it
  std::size_t pending = 0;   // sets of the other half waiting for the hair moves
  bool kept = false;
  // Steps poses until the current half is full or the poses are done.
  auto fill = [&] {
    while (next < poses.size() && filled < half) {
      const HeadPose& pose = poses[next++];
      stepper_substep(s, solver, pose, reads);
      if (next % every != 0) continue;
      stepper_model(s, pose, model);
      std::copy(model.begin(), model.end(), models[current].begin() + filled * n);
      ++filled;
      kept = true;
    }
  };
  auto move = [&] {
    wrap::batch_triangle_frames(triangles, view(models[1 - current]), n, halves[1 - current], pending);
    wrap::wrap_parallel({accumulators.data(), accumulators.size()}, binding, hair, start, halves[1 - current], pending,
                        &order);
  };
  for (;;) {
    if (pending > 0)
      par::alongside(move, fill);
    else
      fill();
    if (filled == 0) break;  // every pose stepped and every kept one applied
    current = 1 - current;
    pending = filled;
    filled = 0;
  }

  Buf<double> out;
  out.resize(hair.size());
  for (std::size_t v = 0; v < hair.size(); ++v) out[v] = 0.0;
  if (!kept) return out;
  std::size_t i = 0;
  auto report = [&](const auto& list) {
    for (const auto& b : list) out[b.vertex] = std::sqrt(accumulators[i++]);
  };
  report(binding.units);
  report(binding.one);
  report(binding.two);
  report(binding.three);
  report(binding.four);
  for (std::uint32_t v : binding.unmoved) {
    const double dx = hair[v][0] - start[v][0], dy = hair[v][1] - start[v][1], dz = hair[v][2] - start[v][2];
    out[v] = std::sqrt(dx * dx + dy * dy + dz * dz);
  }
  return out;
}

}  // namespace vh::stepping
