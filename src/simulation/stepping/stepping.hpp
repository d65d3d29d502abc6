// The Stepper: one cloth solver driven through a sequence of head poses. It keeps the cloth's
// moving state between calls (positions relative to the head's last translation, anchors placed
// by the last pose, normals turned by the last rotation) and every list the steps reuse. No
// Python here; the class `Stepper` and the readers of its arguments are in stepping_py.hpp.
//
// Poses act on row vectors: a point p goes to p R + t (component j = p0 R[0][j] + p1 R[1][j] +
// p2 R[2][j] + t[j], summed left to right), a direction a to a R. A rotation is used as given:
// nothing tests or restores orthonormality.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "simulation/colliders/colliders.hpp"
#include "core/memory.hpp"
#include "core/views.hpp"
#include "simulation/solver/solver.hpp"
#include "simulation/wrap/wrap.hpp"

namespace vh::stepping {

// One head pose: the rotation's nine values row-major, then the translation.
using HeadPose = colliders::Pose;

// The most solver steps one pose may take: a larger count would hold the Stepper (and the
// caller) for ever without a way to interrupt it.
constexpr std::uint64_t kMostSubsteps = 65536;
// The most passes the steps of one pose may run together, each step counting its seven pass
// counts plus one (its prediction, final pass and aero force): every count stays under its own
// cap, but their product would hold the caller for hours. 2^20 admits 65,536 substeps of up to
// 15 passes and two steps with every count at its cap; real cloths use a few thousand.
constexpr std::uint64_t kMostPosePasses = std::uint64_t(1) << 20;

// The passes the steps of one pose run: (first passes + 1) + (substeps - 1) (later passes + 1),
// 0 without substeps. Every count is capped when unpacked, so nothing overflows.
std::uint64_t pose_passes(const solver::SolverSettings& first, const solver::SolverSettings& later,
                          std::uint64_t substeps);

// What the steps of one call share, checked against the cloth (the views point into the caller's
// arrays; the per-point views hold at least one value per cloth point).
struct StepperReads {
  solver::SolverSettings first_settings;  // the first step of every pose
  solver::SolverSettings later_settings;  // every later step of a pose
  std::span<const double> travel;
  std::span<const double> distances;
  std::span<const double> springs;
  std::span<const double> radii;
  std::span<const double> penetration;
  std::span<const colliders::ColliderRow> colliders;  // head-space rows, placed for every step
  std::uint64_t substeps = 0;
};

// The moving state of one cloth. Rows are (x, y, z, w): w the point's mass value in position and
// anchor rows (the step's inverse mass), 0 in normal rows. `previous`, `current`, `anchors` and
// `turned_normals` hold one row per cloth point.
struct Stepper {
  Buf<P4> previous;        // relative to `origin`
  Buf<P4> current;         // relative to `origin`
  Buf<P4> anchors;         // scaled rest placed by `last_pose` (world)
  Buf<P4> next_anchors;    // scaled rest placed by the pose of the step in progress
  Buf<P4> turned_normals;  // normals turned by `normals_rotation`
  vec<colliders::PlacedCollider> placed_colliders;
  solver::StepWork step_work;
  Buf<P3> scaled_rest;
  Buf<double> masses;
  Buf<P3> normals;
  double scale = 0.0;
  P3 origin{};  // the translation of the last step: world position = stored position + origin
  HeadPose last_pose{};
  colliders::Rotation normals_rotation{};
};

// A Stepper whose cloth rests on the head at `pose`: rest, masses and normals hold one entry per
// point (the caller checks the counts).
Stepper make_stepper(std::span<const P3> rest, double scale, std::span<const double> masses,
                     std::span<const P3> normals, const HeadPose& pose);

// The `substeps` solver steps of one head pose, blended from `last_pose` to `pose`, with the
// colliders placed anew for every step. The Solver is only read.
void stepper_substep(Stepper& stepper, const solver::Solver& solver, const HeadPose& pose, const StepperReads& reads);

// The current cloth points mapped back into the head's unposed, unscaled frame for `pose` (by the
// exact inverse of scale times the rotation; a singular one gives non-finite values). Fills `out`
// and returns the point count.
std::size_t stepper_model(const Stepper& stepper, const HeadPose& pose, Buf<P3>& out);

// Steps the cloth through `poses` as `Stepper.run` does and, at every `every`-th pose (every >= 1),
// carries the hair from its bound position `hair` on the cloth's model points through the
// binding; returns per hair vertex the largest distance from `start` over the kept poses (NaN
// distances ignored), the fixed |hair - start| for vertices the binding leaves in place, and
// zeros when no pose is kept. Frames are buffered in a batch of 64 kept poses, two halves of 32:
// the hair moves through one half on the worker pool while the calling thread steps the cloth
// into the other. The frame batch is allocated (or refused with MemoryError) before
// the first pose is stepped; after that nothing fails. The caller has checked the counts (h hair
// and start rows, n cloth points equal to the Stepper's).
Buf<double> stepper_furthest(Stepper& stepper, const solver::Solver& solver, std::span<const HeadPose> poses,
                             const StepperReads& reads, std::uint64_t every, const wrap::WrapBinding& binding,
                             std::span<const P3> hair, std::span<const P3> start);

}  // namespace vh::stepping
