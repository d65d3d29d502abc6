// Test entries of regroom's stages: the plan, the skin-bound and the moving stage on a loaded
// groom, and the candidate search, the chain, the shape keys and the guide search on plain arrays.
#include <algorithm>
#include <span>

#include "groom/guided_groom_py.hpp"
#include "geometry/kdtree/kdtree.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "probe/probe.hpp"
#include "groom/regroom/regroom.hpp"
#include "groom/regroom/regroom_py.hpp"
#include "groom/regroom/regroom_moving.hpp"
#include "groom/regroom/regroom_skin.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;
namespace rg = vh::regroom;

// Copies a span into a new buffer of T, converting each element with static_cast. The probes use
// it to widen uint8, uint32, size_t and other lists into int64 or float64 NumPy arrays.
template <class T, class S>
Ref array_of(std::span<const S> v) {
  Buf<T> b(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) b[i] = static_cast<T>(v[i]);
  return array_from_vec(std::move(b));
}
template <class T, class S>
Ref array_of(const vec<S>& v) {
  return array_of<T>(std::span<const S>(v));
}

void put(PyObject* d, const char* key, Ref value) {
  // PyDict_SetItemString does not steal the value: the dict takes its own reference. A failure is
  // turned into PyErrorSet, with the Python error left set.
  if (PyDict_SetItemString(d, key, value.get()) < 0) throw PyErrorSet{};
}
Ref u64_object(std::uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }

// regroom_plan_probe(groom, points, counts, head, lod_count, density, seed=0) -> dict.
PyObject* regroom_plan_probe(Call& c) {
  // Argument 0 is the loaded groom, and regroom_args parses the remaining arguments from index 1
  // on: points, counts, head, lod_count, density and seed.
  auto g = vh::guided::py::guided_groom_arg(c, 0);
  rg::py::RegroomArgs a = rg::py::regroom_args(c, 1);
  const vh::guided::GuidedGroom& groom = *g;
  // Only level 0 of the head's points is passed to the plan.
  const std::span<const P3> head(a.head->levels[0].points);
  // The plan is computed with the GIL released, and everything below only reads its fields.
  rg::RegroomPlan plan = nogil(
      [&] { return rg::regroom_plan(groom, a.points, a.counts.values, head, a.lod_count, a.seed); });
  Ref d = check(PyDict_New());
  put(d.get(), "skin", u64_object(plan.skin));
  put(d.get(), "follow", u64_object(plan.follow));
  put(d.get(), "render_keys", array_of<std::int64_t>(plan.render_keys));
  put(d.get(), "render_order", array_of<std::int64_t>(plan.render_order));
  put(d.get(), "render_position", array_of<std::int64_t>(plan.render_position));
  put(d.get(), "new_match", array_of<std::int64_t>(plan.new_match));
  put(d.get(), "current_match", array_of<std::int64_t>(plan.current_match));
  put(d.get(), "chain_length", u64_object(plan.chain_length));
  put(d.get(), "chain_cost", check(PyFloat_FromDouble(plan.chain_cost)));
  put(d.get(), "added", array_of<std::int64_t>(plan.added));
  put(d.get(), "removed", u64_object(plan.removed));
  put(d.get(), "added_source", array_of<std::int64_t>(plan.added_source));
  put(d.get(), "added_target", array_of<std::int64_t>(plan.added_target));
  Buf<P3> pts(plan.added_points.size());
  std::copy(plan.added_points.begin(), plan.added_points.end(), pts.begin());
  put(d.get(), "added_points", array_from_rows(std::move(pts)));
  // Each order entry becomes one row of two int64 values: the entry's kind, then its index.
  Buf<std::int64_t> order(2 * plan.order.size());
  for (std::size_t p = 0; p < plan.order.size(); ++p) {
    order[2 * p] = plan.order[p].kind;
    order[2 * p + 1] = static_cast<std::int64_t>(plan.order[p].index);
  }
  put(d.get(), "order", array_from_flat(std::move(order), plan.order.size(), 2));
  put(d.get(), "priority", array_of<double>(plan.priority));
  put(d.get(), "source", array_of<std::int64_t>(plan.source));
  put(d.get(), "skin_list", array_of<std::int64_t>(plan.skin_list));
  put(d.get(), "moving_list", array_of<std::int64_t>(plan.moving_list));
  put(d.get(), "unchanged", array_of<std::int64_t>(plan.unchanged));
  // Every pair's points, strand after strand.
  vec<std::size_t> pair_counts(plan.order.size());
  std::size_t total = 0;
  for (std::size_t p = 0; p < plan.order.size(); ++p) total += rg::regroom_strand_points(plan, plan.order[p]).size();
  Buf<P3> out(total);
  std::size_t at = 0;
  for (std::size_t p = 0; p < plan.order.size(); ++p) {
    auto s = rg::regroom_strand_points(plan, plan.order[p]);
    std::copy(s.begin(), s.end(), out.begin() + at);
    at += s.size();
    pair_counts[p] = s.size();
  }
  put(d.get(), "order_points", array_from_rows(std::move(out)));
  put(d.get(), "order_counts", array_of<std::int64_t>(pair_counts));
  return d.release();
}
VH_PROBE(regroom_plan_probe, "regroom_plan_probe(groom, points, counts, head, lod_count, density, seed=0)");

Ref bytes_object(std::span<const std::uint8_t> b) {
  // The bytes are copied into a new Python bytes object of exactly b.size() bytes.
  return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size())));
}

// regroom_skin_probe(groom, points, counts, head, lod_count, density, seed=0) -> dict of the
// skin-bound stage after the plan.
PyObject* regroom_skin_probe(Call& c) {
  auto g = vh::guided::py::guided_groom_arg(c, 0);
  rg::py::RegroomArgs a = rg::py::regroom_args(c, 1);
  const vh::guided::GuidedGroom& groom = *g;
  const vh::strands::StrandHead& head = *a.head;
  struct Both {
    rg::RegroomPlan plan;
    rg::RegroomSkin skin;
  };
  // Both stages run in one GIL-free block. The skin stage takes the plan as input, so the plan has
  // to be built first.
  Both r = nogil([&] {
    Both b;
    b.plan = rg::regroom_plan(groom, a.points, a.counts.values, head.levels[0].points, a.lod_count, a.seed);
    b.skin = rg::regroom_skin(groom, b.plan, head, a.lod_count);
    return b;
  });
  const rg::RegroomSkin& k = r.skin;
  Ref d = check(PyDict_New());
  put(d.get(), "skin_list", array_of<std::int64_t>(r.plan.skin_list));
  put(d.get(), "unchanged", array_of<std::int64_t>(r.plan.unchanged));
  Buf<P3> roots(k.roots.size());
  std::copy(k.roots.begin(), k.roots.end(), roots.begin());
  put(d.get(), "roots", array_from_rows(std::move(roots)));
  // The packed coordinate streams and root codes are exposed as raw bytes, while widths and byte
  // offsets are widened to int64 arrays.
  put(d.get(), "root_codes", bytes_object(k.root_codes));
  put(d.get(), "counts", array_of<std::int64_t>(k.counts));
  Buf<P3> offsets(k.offsets.size());
  std::copy(k.offsets.begin(), k.offsets.end(), offsets.begin());
  put(d.get(), "offsets", array_from_rows(std::move(offsets)));
  put(d.get(), "exponents", array_of<std::int64_t>(k.exponents));
  put(d.get(), "x", bytes_object(k.packed.x));
  put(d.get(), "y", bytes_object(k.packed.y));
  put(d.get(), "z", bytes_object(k.packed.z));
  put(d.get(), "widths", array_of<std::int64_t>(std::span<const std::uint32_t>(k.packed.widths)));
  put(d.get(), "byte_offsets", array_of<std::int64_t>(std::span<const std::uint64_t>(k.packed.offsets)));
  Buf<P3> decoded(k.packed.points.size());
  std::copy(k.packed.points.begin(), k.packed.points.end(), decoded.begin());
  put(d.get(), "decoded", array_from_rows(std::move(decoded)));
  put(d.get(), "worst", check(PyFloat_FromDouble(k.worst)));
  // With no bound only bound_levels = 0 is written, so the bound_tris and bound_weights keys are
  // present only when a bound exists.
  if (k.bound) {
    Buf<std::int64_t> tris(3 * k.bound->roots());
    for (std::size_t i = 0; i < k.bound->roots(); ++i)
      for (int j = 0; j < 3; ++j) tris[3 * i + j] = k.bound->vertex_triples[0][i][j];
    put(d.get(), "bound_levels", u64_object(k.bound->levels()));
    put(d.get(), "bound_tris", array_from_flat(std::move(tris), k.bound->roots(), 3));
    Buf<P3> w(k.bound->roots());
    std::copy(k.bound->lod0_weights.begin(), k.bound->lod0_weights.end(), w.begin());
    put(d.get(), "bound_weights", array_from_rows(std::move(w)));
  } else {
    put(d.get(), "bound_levels", u64_object(0));
  }
  return d.release();
}
VH_PROBE(regroom_skin_probe, "regroom_skin_probe(groom, points, counts, head, lod_count, density, seed=0)");

// Copies a const buffer of fixed-size rows into a fresh buffer, because array_from_rows takes its
// buffer by move.
template <class T, std::size_t N>
Ref rows_copy(const Buf<std::array<T, N>>& v) {
  Buf<std::array<T, N>> b(v.size());
  std::copy(v.begin(), v.end(), b.begin());
  return array_from_rows(std::move(b));
}

// regroom_moving_probe(groom, points, counts, head, lod_count, density, seed=0) -> dict of the
// moving stage after the plan and the skin-bound stage (the edits computed once more apart).
PyObject* regroom_moving_probe(Call& c) {
  auto g = vh::guided::py::guided_groom_arg(c, 0);
  rg::py::RegroomArgs a = rg::py::regroom_args(c, 1);
  const vh::guided::GuidedGroom& groom = *g;
  const vh::strands::StrandHead& head = *a.head;
  struct All {
    rg::RegroomPlan plan;
    rg::EditedFollow edits;
    rg::RegroomMoving moving;
  };
  All r = nogil([&] {
    All b;
    const std::span<const P3> h(head.levels[0].points);
    b.plan = rg::regroom_plan(groom, a.points, a.counts.values, h, a.lod_count, a.seed);
    // The skin stage runs between the plan and the moving stage here, and its result is not kept.
    rg::regroom_skin(groom, b.plan, head, a.lod_count);
    // The edits are computed in a separate call from the moving stage, using the guides placed on
    // the level-0 head points.
    b.edits = rg::edited_follow_points(groom, b.plan, vh::guided::guides_on_head(groom, h));
    b.moving = rg::regroom_moving(groom, b.plan, h);
    return b;
  });
  const rg::RegroomMoving& m = r.moving;
  const vh::follow::StrandFollow& f = m.follow;
  Ref d = check(PyDict_New());
  put(d.get(), "moving_list", array_of<std::int64_t>(r.plan.moving_list));
  Buf<std::int64_t> order(2 * r.plan.order.size());
  for (std::size_t p = 0; p < r.plan.order.size(); ++p) {
    order[2 * p] = r.plan.order[p].kind;
    order[2 * p + 1] = static_cast<std::int64_t>(r.plan.order[p].index);
  }
  put(d.get(), "order", array_from_flat(std::move(order), r.plan.order.size(), 2));
  put(d.get(), "source", array_of<std::int64_t>(r.plan.source));
  put(d.get(), "unchanged", array_of<std::int64_t>(r.plan.unchanged));
  put(d.get(), "edited", rows_copy(r.edits.edited));
  put(d.get(), "delta", rows_copy(r.edits.delta));
  put(d.get(), "kept", array_of<std::int64_t>(r.edits.kept));
  put(d.get(), "counts", array_of<std::int64_t>(std::span<const std::uint32_t>(f.counts)));
  put(d.get(), "scales", array_of<std::int64_t>(std::span<const std::uint8_t>(f.scales)));
  Buf<std::int64_t> w(2 * f.weights.size());
  // Each follow weight pair becomes one int64 row of two values.
  for (std::size_t k = 0; k < f.weights.size(); ++k) w[2 * k] = f.weights[k][0], w[2 * k + 1] = f.weights[k][1];
  put(d.get(), "weights", array_from_flat(std::move(w), f.weights.size(), 2));
  put(d.get(), "modes", array_of<std::int64_t>(std::span<const std::uint8_t>(f.modes)));
  Buf<std::int64_t> gi(3 * f.guide_indices.size()), ao(2 * f.anchor_offsets.size());
  for (std::size_t k = 0; k < f.guide_indices.size(); ++k)
    for (int j = 0; j < 3; ++j) gi[3 * k + j] = f.guide_indices[k][j];
  for (std::size_t k = 0; k < f.anchor_offsets.size(); ++k)
    for (int j = 0; j < 2; ++j) ao[2 * k + j] = f.anchor_offsets[k][j];
  put(d.get(), "guide_indices", array_from_flat(std::move(gi), f.guide_indices.size(), 3));
  put(d.get(), "anchor_offsets", array_from_flat(std::move(ao), f.anchor_offsets.size(), 2));
  put(d.get(), "residuals", rows_copy(f.residuals));
  put(d.get(), "blocks", array_of<std::int64_t>(m.blocks));
  put(d.get(), "follow_guides", array_of<std::uint64_t>(m.follow_guides));
  Buf<std::int64_t> ag(3 * m.added_guides.size()), aw(2 * m.added_guides.size());
  for (std::size_t k = 0; k < m.added_guides.size(); ++k) {
    const rg::NewStrandGuides& x = m.added_guides[k];
    ag[3 * k] = x.guide_a, ag[3 * k + 1] = x.guide_b, ag[3 * k + 2] = x.guide_c;
    // The three guides and two weights of each added strand are split into two parallel arrays
    // with the same row count.
    aw[2 * k] = x.weight_a, aw[2 * k + 1] = x.weight_b;
  }
  put(d.get(), "added_guides", array_from_flat(std::move(ag), m.added_guides.size(), 3));
  put(d.get(), "added_weights", array_from_flat(std::move(aw), m.added_guides.size(), 2));
  put(d.get(), "sim", bytes_object(m.sim.data));
  // The sim metadata is viewed as a byte span over its own storage and copied into bytes.
  put(d.get(), "sim_meta", bytes_object(std::span<const std::uint8_t>(m.sim.meta.data(), m.sim.meta.size())));
  put(d.get(), "guide_points", rows_copy(m.guide_points));
  put(d.get(), "guide_frames", rows_copy(m.guide_frames));
  put(d.get(), "translations", rows_copy(m.translations));
  put(d.get(), "targets", rows_copy(m.targets));
  put(d.get(), "worst", check(PyFloat_FromDouble(m.worst)));
  put(d.get(), "x", bytes_object(m.packed.x));
  put(d.get(), "y", bytes_object(m.packed.y));
  put(d.get(), "z", bytes_object(m.packed.z));
  put(d.get(), "widths", array_of<std::int64_t>(std::span<const std::uint32_t>(m.packed.widths)));
  put(d.get(), "byte_offsets", array_of<std::int64_t>(std::span<const std::uint64_t>(m.packed.offsets)));
  return d.release();
}
VH_PROBE(regroom_moving_probe, "regroom_moving_probe(groom, points, counts, head, lod_count, density, seed=0)");

// Reads argument i as int64 and narrows each value with static_cast, which wraps modulo 2^32. For
// example, -1 becomes 4294967295 and 2^32 + 5 becomes 5.
vec<std::uint32_t> u32_values(Call& c, std::size_t i) {
  auto a = c.array<std::int64_t, 1>(i);
  const auto v = contiguous(a);
  vec<std::uint32_t> out(v.size());
  for (std::size_t k = 0; k < v.size(); ++k) out[k] = static_cast<std::uint32_t>(v[k]);
  return out;
}

// regroom_new_strand_guides(row_values, first_anchors, kinds, firsts, strides, guide_counts,
//   guide_points, blocks, points, counts) -> (guides int64 (n, 3), weights int64 (n, 2)).
// Follow rows from their row values and first anchor offsets (int64, wrapped to 32 bits).
PyObject* regroom_new_strand_guides(Call& c) {
  const vec<std::uint32_t> row_values = u32_values(c, 0), anchors = u32_values(c, 1), kinds = u32_values(c, 2),
                           firsts = u32_values(c, 3), strides = u32_values(c, 4), guide_counts = u32_values(c, 5);
  auto gp = c.array<double, 2>(6);
  const auto guides = rows_from_array<double, 3>(gp);
  const vec<std::uint32_t> blocks = u32_values(c, 7);
  auto p = c.array<double, 2>(8);
  const auto rows = rows_from_array<double, 3>(p);
  auto n = c.array<std::int64_t, 1>(9);
  // The strand counts are checked against the number of point rows they split.
  const vec<std::size_t> counts = strand_counts_from_array(n, rows.size());
  // Rows and first anchors must pair one to one, and the strand counts must match the blocks one
  // to one. Other table lengths are not compared here.
  if (anchors.size() != row_values.size()) value_error("one first anchor per row");
  if (counts.size() != blocks.size()) value_error("one block per strand");
  vec<rg::FollowRow> follow(row_values.size());
  for (std::size_t k = 0; k < follow.size(); ++k)
    follow[k] = {row_values[k], static_cast<std::int32_t>(anchors[k]), 0, 0};
  // The prefix offsets of the counts give the first point row of each strand inside rows.
  const vec<std::size_t> offsets = prefix_offsets(std::span<const std::size_t>(counts));
  const rg::StrandsView strands{rows, counts, offsets};
  const rg::FollowTables tables{follow, kinds, firsts, strides, guide_counts};
  // The guide search runs with the GIL released over the follow tables, the guide points, the
  // per-strand blocks and the strand view.
  const vec<rg::NewStrandGuides> out = nogil([&] { return rg::new_strand_guides(tables, guides, blocks, strands); });
  Buf<std::int64_t> g(3 * out.size()), w(2 * out.size());
  for (std::size_t k = 0; k < out.size(); ++k) {
    g[3 * k] = out[k].guide_a;
    g[3 * k + 1] = out[k].guide_b;
    g[3 * k + 2] = out[k].guide_c;
    w[2 * k] = out[k].weight_a;
    w[2 * k + 1] = out[k].weight_b;
  }
  Ref a = array_from_flat(std::move(g), out.size(), 3);
  Ref b = array_from_flat(std::move(w), out.size(), 2);
  return check(PyTuple_Pack(2, a.get(), b.get())).release();
}
VH_PROBE(regroom_new_strand_guides,
         "regroom_new_strand_guides(row_values, first_anchors, kinds, firsts, strides, guide_counts, guide_points, "
         "blocks, points, counts)");

// regroom_moving_error_text(kind, count, worst_mm) -> str (kind 1 folds back, 2 too far, 3 shape missed).
PyObject* regroom_moving_error_text(Call& c) {
  const std::uint64_t kind = c.u64(0);
  // The kind is checked to be 1, 2 or 3 before it is cast to the error enum, so no other value
  // reaches regroom_moving_error_text.
  if (kind < 1 || kind > 3) value_error("kind must be 1, 2 or 3");
  vh::follow::MovingStrandsError e;
  e.kind = static_cast<vh::follow::MovingStrandsError::Kind>(kind);
  e.count = c.u64(1);
  e.worst_mm = c.f64(2);
  const std::string t = rg::regroom_moving_error_text(e);
  return check(PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size()))).release();
}
VH_PROBE(regroom_moving_error_text, "regroom_moving_error_text(kind, count, worst_mm)");

// regroom_moved_guide_points(points float32 (n, 3), displacements float64 (m, 3)) -> float32 rows.
PyObject* regroom_moved_guide_points(Call& c) {
  auto p = c.array<float, 2>(0);
  auto d = c.array<double, 2>(1);
  const auto points = rows_from_array<float, 3>(p);
  const auto moves = rows_from_array<double, 3>(d);
  // The points are float32 rows and the displacements float64 rows, and the result is float32
  // rows.
  return array_from_rows(rg::moved_guide_points(points, moves)).release();
}
VH_PROBE(regroom_moved_guide_points, "regroom_moved_guide_points(points, displacements)");

// Holds the counts, offsets and roots that the strand views and the k-d tree in regroom_candidates
// refer to. It is declared outside the GIL-free lambda so that it outlives the search.
struct Sets {
  vec<std::size_t> cur_counts, cur_offsets, new_counts, new_offsets;
  vec<P3> roots;
};

// regroom_candidates(current_points, current_counts, new_points, new_counts)
//   -> (offsets int64 (N + 1,), current int64, cost float64), all new strands in one block.
PyObject* regroom_candidates(Call& c) {
  auto cp = c.array<double, 2>(0);
  auto cc = c.array<std::int64_t, 1>(1);
  auto np_ = c.array<double, 2>(2);
  auto nc = c.array<std::int64_t, 1>(3);
  const auto cur_rows = rows_from_array<double, 3>(cp);
  const auto new_rows = rows_from_array<double, 3>(np_);
  Sets s;
  s.cur_counts = strand_counts_from_array(cc, cur_rows.size());
  s.new_counts = strand_counts_from_array(nc, new_rows.size());
  // Empty strands are refused, because the root of each current strand is read from its first
  // point row, at its offset.
  for (std::size_t x : s.cur_counts)
    if (x == 0) value_error("every current strand needs a point");
  for (std::size_t x : s.new_counts)
    if (x == 0) value_error("every new strand needs a point");
  rg::CandidateBlock block = nogil([&] {
    s.cur_offsets = prefix_offsets(std::span<const std::size_t>(s.cur_counts));
    s.new_offsets = prefix_offsets(std::span<const std::size_t>(s.new_counts));
    const rg::StrandsView cur{cur_rows, s.cur_counts, s.cur_offsets};
    const rg::StrandsView fresh{new_rows, s.new_counts, s.new_offsets};
    s.roots.resize(s.cur_counts.size());
    for (std::size_t i = 0; i < s.roots.size(); ++i) s.roots[i] = cur_rows[s.cur_offsets[i]];
    // A k-d tree is built over the root of each current strand, then the scan and the matching job
    // search it.
    const kd::KdTree tree = kd::kd_tree_new(std::span<const P3>(s.roots));
    const rg::CandidateScan scan = rg::candidate_scan(tree, s.roots, fresh, cur);
    // The range from 0 to the number of new strands puts every new strand in one candidate block.
    return rg::match_candidates_job(tree, s.roots, fresh, cur, scan, 0, s.new_counts.size());
  });
  Buf<std::int64_t> cur(block.items.size());
  Buf<double> cost(block.items.size());
  for (std::size_t k = 0; k < block.items.size(); ++k) {
    cur[k] = block.items[k].current;
    cost[k] = block.items[k].cost;
  }
  // The block's offsets delimit, for each new strand, its run of candidates in current and cost.
  Ref o = array_of<std::int64_t>(block.offsets);
  Ref a = array_from_vec(std::move(cur));
  Ref b = array_from_vec(std::move(cost));
  return check(PyTuple_Pack(3, o.get(), a.get(), b.get())).release();
}
VH_PROBE(regroom_candidates, "regroom_candidates(current_points, current_counts, new_points, new_counts)");

// regroom_chain(offsets, current, cost, current_count, block)
//   -> (new_match, current_match, length, cost, live records at the end); `block` new strands
//   per block fed to the chain.
PyObject* regroom_chain(Call& c) {
  auto off = c.array<std::int64_t, 1>(0);
  auto cur = c.array<std::int64_t, 1>(1);
  auto cost = c.array<double, 1>(2);
  const std::uint64_t current_count = c.u64(3);
  // A block size of 0 is raised to 1, so the loop below always moves forward.
  const std::uint64_t per = std::max<std::uint64_t>(c.u64(4), 1);
  const auto o = contiguous(off);
  const auto ci = contiguous(cur);
  const auto co = contiguous(cost);
  // The offsets must start at 0, end at the candidate count and never decrease, so each new
  // strand's slice of current and cost lies inside the arrays.
  if (o.empty() || o[0] != 0 || ci.size() != co.size() || static_cast<std::uint64_t>(o.back()) != ci.size())
    value_error("offsets must run from 0 to the candidate count");
  for (std::size_t k = 1; k < o.size(); ++k)
    if (o[k] < o[k - 1]) value_error("offsets must not decrease");
  for (std::int64_t i : ci)
    if (i < 0 || static_cast<std::uint64_t>(i) >= current_count) value_error("current index out of range");
  // The current count must be below 2^31 as well as covering every candidate index.
  if (current_count >= (std::uint64_t(1) << 31)) value_error("too many current strands");
  const std::size_t n = o.size() - 1;
  struct Out {
    rg::ChainBuilder::Result r;
    std::size_t live;
  };
  Out out = nogil([&] {
    rg::ChainBuilder chain(current_count);
    // The new strands are fed to the chain in blocks of per, with each block's offsets rebased to
    // 0. For example, with o = [0, 2, 5, 6] and per = 2, the first block covers strands 0–1 with
    // offsets [0, 2, 5] and items 0–4, and the second block covers strand 2 with offsets [0, 1]
    // and item 5.
    for (std::size_t first = 0; first < n; first += per) {
      const std::size_t last = std::min<std::size_t>(n, first + per);
      rg::CandidateBlock b;
      b.first = first;
      for (std::size_t j = first; j <= last; ++j) b.offsets.push_back(static_cast<std::size_t>(o[j] - o[first]));
      for (std::int64_t k = o[first]; k < o[last]; ++k)
        b.items.push_back({static_cast<std::uint32_t>(ci[k]), co[k]});
      chain.add_block(b);
    }
    // finish is given the total new count, and the number of live records is read after it
    // returns.
    return Out{chain.finish(n), chain.live_records()};
  });
  Ref a = array_of<std::int64_t>(out.r.new_match);
  Ref b = array_of<std::int64_t>(out.r.current_match);
  Ref l = u64_object(out.r.length);
  Ref k = check(PyFloat_FromDouble(out.r.cost));
  Ref live = u64_object(out.live);
  return check(PyTuple_Pack(5, a.get(), b.get(), l.get(), k.get(), live.get())).release();
}
VH_PROBE(regroom_chain, "regroom_chain(offsets, current, cost, current_count, block)");

// The current and new strands of a call on plain arrays (counts of at least one point).
struct PlainSets {
  vec<std::size_t> cur_counts, cur_offsets, new_counts, new_offsets;
  std::span<const P3> cur_rows, new_rows;
  rg::StrandsView current() const { return {cur_rows, cur_counts, cur_offsets}; }
  rg::StrandsView fresh() const { return {new_rows, new_counts, new_offsets}; }
};
PlainSets plain_sets(const Array<double, 2>& cp, const Array<std::int64_t, 1>& cc, const Array<double, 2>& np_,
                     const Array<std::int64_t, 1>& nc) {
  PlainSets s;
  // The row spans come from rows_from_array over the caller's arrays, and the offsets are the
  // prefix sums of each side's counts.
  s.cur_rows = rows_from_array<double, 3>(cp);
  s.new_rows = rows_from_array<double, 3>(np_);
  s.cur_counts = strand_counts_from_array(cc, s.cur_rows.size());
  s.new_counts = strand_counts_from_array(nc, s.new_rows.size());
  s.cur_offsets = prefix_offsets(std::span<const std::size_t>(s.cur_counts));
  s.new_offsets = prefix_offsets(std::span<const std::size_t>(s.new_counts));
  return s;
}

// regroom_match_stage(current_points, current_counts, new_points, new_counts)
//   -> (new_match int64, added int64, added_source int64): matching, chain and shape sources.
PyObject* regroom_match_stage(Call& c) {
  auto cp = c.array<double, 2>(0);
  auto cc = c.array<std::int64_t, 1>(1);
  auto np_ = c.array<double, 2>(2);
  auto nc = c.array<std::int64_t, 1>(3);
  const PlainSets s = plain_sets(cp, cc, np_, nc);
  struct Out {
    vec<std::int64_t> match;
    vec<std::size_t> added;
    vec<std::uint32_t> source;
  };
  Out out = nogil([&] {
    Out o;
    // Any new strand whose match is negative is collected as added, and added_strands then gives
    // each added strand its shape source in the same order.
    auto r = rg::match_strands(s.current(), s.fresh());
    for (std::size_t j = 0; j < r.new_match.size(); ++j)
      if (r.new_match[j] < 0) o.added.push_back(j);
    o.source = rg::added_strands(s.current(), s.fresh(), o.added).source;
    o.match = std::move(r.new_match);
    return o;
  });
  Ref a = array_of<std::int64_t>(out.match);
  Ref b = array_of<std::int64_t>(out.added);
  Ref d = array_of<std::int64_t>(out.source);
  return check(PyTuple_Pack(3, a.get(), b.get(), d.get())).release();
}
VH_PROBE(regroom_match_stage, "regroom_match_stage(current_points, current_counts, new_points, new_counts)");

// regroom_shape_sources(current_points, current_counts, new_points, new_counts)
//   -> int64 source per new strand (every new strand taken as added).
PyObject* regroom_shape_sources(Call& c) {
  auto cp = c.array<double, 2>(0);
  auto cc = c.array<std::int64_t, 1>(1);
  auto np_ = c.array<double, 2>(2);
  auto nc = c.array<std::int64_t, 1>(3);
  const PlainSets s = plain_sets(cp, cc, np_, nc);
  vec<std::uint32_t> source = nogil([&] {
    vec<std::size_t> all(s.new_counts.size());
    // Every new strand index from 0 to N - 1 is passed as added, so one source is returned per new
    // strand.
    for (std::size_t j = 0; j < all.size(); ++j) all[j] = j;
    return rg::added_strands(s.current(), s.fresh(), all).source;
  });
  return array_of<std::int64_t>(source).release();
}
VH_PROBE(regroom_shape_sources, "regroom_shape_sources(current_points, current_counts, new_points, new_counts)");

// regroom_order_by_priority(priority) -> int64 permutation.
PyObject* regroom_order_by_priority(Call& c) {
  auto p = c.array<double, 1>(0);
  const auto values = contiguous(p);
  return array_of<std::int64_t>(rg::order_by_priority(values)).release();
}
VH_PROBE(regroom_order_by_priority, "regroom_order_by_priority(priority)");

// regroom_shape_keys(points, counts) -> float64 (N, 24).
PyObject* regroom_shape_keys(Call& c) {
  auto p = c.array<double, 2>(0);
  auto n = c.array<std::int64_t, 1>(1);
  const auto rows = rows_from_array<double, 3>(p);
  const vec<std::size_t> counts = strand_counts_from_array(n, rows.size());
  // The shape keys are computed with the GIL released and returned as one 24-value float64 row per
  // strand.
  Buf<kd::D24> keys = nogil([&] { return rg::strand_shape_keys(rows, counts); });
  return array_from_rows(std::move(keys)).release();
}
VH_PROBE(regroom_shape_keys, "regroom_shape_keys(points, counts)");

}  // namespace
}  // namespace vh::probe
