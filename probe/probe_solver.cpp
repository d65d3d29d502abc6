// Probe entries of the cloth solver: the pass program of packed settings, and one step with all
// its work lists.
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "lib/convert.hpp"
#include "probe/probe.hpp"
#include "simulation/solver/lanes.hpp"
#include "simulation/solver/solver_py.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;
using namespace vh::solver;

// The pass program of 48 packed settings, as a list of pass kinds.
PyObject* solver_program(Call& c) {
  auto packed = c.array<double, 1>(0);
  const SolverSettings s = unpack_solver_settings(contiguous(packed));
  Buf<PassKind> program;
  build_program(s, program);
  Buf<std::uint8_t> out(program.size());
  for (std::size_t i = 0; i < program.size(); ++i) out[i] = static_cast<std::uint8_t>(program[i]);
  return array_from_vec(std::move(out)).release();
}
VH_PROBE(solver_program, "solver_program(packed)");

template <std::size_t N>
Ref flat_rows(const double* data, std::size_t rows) {
  Buf<double> out(rows * N);
  for (std::size_t i = 0; i < rows * N; ++i) out[i] = data[i];
  return array_from_flat(std::move(out), rows, N);
}

// One step of `solver` on the step's thirteen arguments; a dict of the work lists: rows (n, 4),
// program, contacts (k, 10: point, surface point, normal, motion), ranges (r, 3: start, end,
// friction), aero_forces (t, 3), aero_sums (n, 3; empty when the force was skipped).
PyObject* solver_work(Call& c) {
  auto solver = instance_arg<Solver>(c, 0, solver_class());
  StepCall call = read_step_inputs(c, 1, *solver);
  StepWork w;
  solver_step(*solver, call.in, call.settings, w);
  Buf<double> contacts(w.contacts.size() * 10);
  for (std::size_t k = 0; k < w.contacts.size(); ++k) {
    const Contact& t = w.contacts[k];
    double* r = contacts.data() + 10 * k;
    r[0] = static_cast<double>(t.point);
    for (int j = 0; j < 3; ++j) {
      r[1 + j] = t.surface_point[j];
      r[4 + j] = t.normal[j];
      r[7 + j] = t.motion[j];
    }
  }
  Buf<double> ranges(w.contact_ranges.size() * 3);
  for (std::size_t k = 0; k < w.contact_ranges.size(); ++k) {
    ranges[3 * k] = static_cast<double>(w.contact_ranges[k].start);
    ranges[3 * k + 1] = static_cast<double>(w.contact_ranges[k].end);
    ranges[3 * k + 2] = w.contact_ranges[k].friction;
  }
  Buf<std::uint8_t> program(w.program.size());
  for (std::size_t i = 0; i < w.program.size(); ++i) program[i] = static_cast<std::uint8_t>(w.program[i]);
  Ref d = check(PyDict_New());
  auto put = [&](const char* key, Ref v) {
    if (PyDict_SetItemString(d.get(), key, v.get()) < 0) throw PyErrorSet{};
  };
  const std::size_t nc = w.contacts.size(), nr = w.contact_ranges.size();
  put("rows", flat_rows<4>(w.rows.empty() ? nullptr : w.rows[0].data(), w.rows.size()));
  put("program", array_from_vec(std::move(program)));
  put("contacts", array_from_flat(std::move(contacts), nc, 10));
  put("ranges", array_from_flat(std::move(ranges), nr, 3));
  put("aero_forces", flat_rows<3>(w.aero_forces.empty() ? nullptr : w.aero_forces[0].data(), w.aero_forces.size()));
  put("aero_sums", flat_rows<3>(w.aero_sums.empty() ? nullptr : w.aero_sums[0].data(), w.aero_sums.size()));
  return d.release();
}
VH_PROBE(solver_work,
         "solver_work(solver, prev, cur, anchors, anchors_prev, normals, new_origin, packed, colliders, travel, "
         "distances, springs, radii, penetration)");

}  // namespace
}  // namespace vh::probe

namespace vh::probe {
namespace {
// Switches the four-wide routines of the solver passes on or off; returns whether they run.
PyObject* solver_lanes(vh::py::Call& c) {
  vh::solver::lanes::set_enabled(c.boolean(0));
  return PyBool_FromLong(vh::solver::lanes::enabled());
}
VH_PROBE(solver_lanes, "solver_lanes(on)");
}  // namespace
}  // namespace vh::probe
