// Probe entries of the Stepper: its whole moving state and where its lists live.
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "probe/probe.hpp"
#include "simulation/stepping/stepping_py.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;
using namespace vh::stepping;

Ref rows4(const Buf<P4>& rows) {
  Buf<P4> out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) out[i] = rows[i];
  return array_from_rows(std::move(out));
}

Ref values(const double* p, std::size_t n) {
  Buf<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = p[i];
  return array_from_vec(std::move(out));
}

// A dict of the Stepper's state: previous, current, anchors, turned_normals (n, 4), origin (3),
// last_pose (12: rotation row-major, translation), normals_rotation (9), and `blocks`, the sorted
// addresses of the memory of its reusable lists (position, anchor and normal rows, placed
// colliders and the eight work lists; 0 for a list without memory).
PyObject* stepper_state(Call& c) {
  auto self = instance_arg<StepperObject>(c, 0, stepper_class());
  const Stepper& s = self->state;
  Ref d = check(PyDict_New());
  auto put = [&](const char* key, Ref v) {
    if (PyDict_SetItemString(d.get(), key, v.get()) < 0) throw PyErrorSet{};
  };
  put("previous", rows4(s.previous));
  put("current", rows4(s.current));
  put("anchors", rows4(s.anchors));
  put("turned_normals", rows4(s.turned_normals));
  put("origin", values(s.origin.data(), 3));
  double pose[12];
  for (int i = 0; i < 9; ++i) pose[i] = s.last_pose.rotation[i];
  for (int i = 0; i < 3; ++i) pose[9 + i] = s.last_pose.translation[i];
  put("last_pose", values(pose, 12));
  put("normals_rotation", values(s.normals_rotation.data(), 9));
  const solver::StepWork& w = s.step_work;
  const void* blocks[] = {s.previous.data(),     s.current.data(),        s.anchors.data(),
                          s.next_anchors.data(), s.turned_normals.data(), s.placed_colliders.data(),
                          w.prev_rows.data(),    w.start_rows.data(),     w.rows.data(),
                          w.aero_forces.data(),  w.aero_sums.data(),      w.contacts.data(),
                          w.contact_ranges.data(), w.program.data()};
  Buf<std::uint64_t> addresses(std::size(blocks));
  for (std::size_t i = 0; i < std::size(blocks); ++i) addresses[i] = reinterpret_cast<std::uintptr_t>(blocks[i]);
  std::sort(addresses.begin(), addresses.end());
  put("blocks", array_from_vec(std::move(addresses)));
  return d.release();
}
VH_PROBE(stepper_state, "stepper_state(stepper)");

}  // namespace
}  // namespace vh::probe
