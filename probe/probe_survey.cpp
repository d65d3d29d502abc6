// Probe entries of the cloth survey's classifier and its per-level details: scores and sums of
// given feature rows, the unpacking of any tree table, the once-per-process load count, the
// direction bins of offsets, the score window, and a survey's feature rows, scores and window.
#include <optional>

#include "cloth/survey/survey.hpp"
#include "cloth/survey/survey_table.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "lib/convert.hpp"
#include "probe/probe.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;

std::span<const survey::SurveyRow> feature_rows(const Array<double, 2>& a) {
  return rows_from_array<double, survey::kSurveyFeatures>(a);
}

// Scores of (n, 16) float64 rows with the built-in forest.
PyObject* survey_scores(Call& c) {
  auto rows_arr = c.array<double, 2>(0);
  auto rows = feature_rows(rows_arr);
  auto out = nogil([&] { return survey::survey_scores(rows); });
  return array_from_vec(std::move(out)).release();
}
VH_PROBE(survey_scores, "survey_scores(rows)");

// Base plus leaves of every row with the built-in forest.
PyObject* survey_sums(Call& c) {
  auto rows_arr = c.array<double, 2>(0);
  auto rows = feature_rows(rows_arr);
  const survey::SurveyForest& forest = survey::survey_forest();
  Buf<double> out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) out[i] = survey::survey_sum(forest, rows[i].data());
  return array_from_vec(std::move(out)).release();
}
VH_PROBE(survey_sums, "survey_sums(rows)");

// The unpacked form of a table: (feature uint8, right uint8, value float64, starts int64).
PyObject* survey_forest_unpack(Call& c) {
  auto data = c.convert(0, bytes_like);
  const survey::SurveyForest f = survey::load_survey_forest(data.bytes(), survey::kSurveyForestBase);
  const std::size_t n = f.nodes.size();
  Buf<std::uint8_t> feature(n), right(n);
  Buf<double> value(n);
  for (std::size_t k = 0; k < n; ++k) {
    feature[k] = f.nodes[k].feature;
    right[k] = f.nodes[k].right;
    value[k] = f.nodes[k].value;
  }
  Buf<std::int64_t> starts(f.starts.size());
  for (std::size_t t = 0; t < f.starts.size(); ++t) starts[t] = f.starts[t];
  Ref a = array_from_vec(std::move(feature));
  Ref b = array_from_vec(std::move(right));
  Ref v = array_from_vec(std::move(value));
  Ref s = array_from_vec(std::move(starts));
  return check(PyTuple_Pack(4, a.get(), b.get(), v.get(), s.get())).release();
}
VH_PROBE(survey_forest_unpack, "survey_forest_unpack(table)");

PyObject* survey_forest_loads(Call&) {
  return check(PyLong_FromSize_t(survey::survey_forest_loads())).release();
}
VH_PROBE(survey_forest_loads, "survey_forest_loads()");

// The direction bin of every (n, 3) offset from the centre.
PyObject* survey_bins(Call& c) {
  auto offsets_arr = c.array<double, 2>(0);
  auto offsets = points_from_array(offsets_arr);
  Buf<std::uint64_t> out(offsets.size());
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const P3& o = offsets[i];
    out[i] = survey::survey_bin(o, std::sqrt((o[0] * o[0] + o[1] * o[1]) + o[2] * o[2]));
  }
  return array_from_vec(std::move(out)).release();
}
VH_PROBE(survey_bins, "survey_bins(offsets)");

// (lo, hi, smoothed scores) of a level's scores, hair weights and vertex areas.
PyObject* survey_window(Call& c) {
  auto scores_arr = c.array<double, 1>(0);
  auto weights_arr = c.array<double, 1>(1);
  auto areas_arr = c.array<double, 1>(2);
  auto s = contiguous(scores_arr);
  auto w = contiguous(weights_arr);
  auto a = contiguous(areas_arr);
  if (w.size() != s.size() || a.size() != s.size()) value_error("one score, weight and area per vertex");
  const survey::ScoreWindow win = survey::score_window(s, w, a);
  Buf<double> smooth(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) smooth[i] = survey::smoothed_score(s[i], win);
  Ref sm = array_from_vec(std::move(smooth));
  return check(Py_BuildValue("(ddO)", win.lo, win.hi, sm.get())).release();
}
VH_PROBE(survey_window, "survey_window(scores, hair_weights, areas)");

// Per level (feature rows (n, 16), scores, lo, hi) of a survey of the given levels; the same
// arguments and checks as cloth_survey.
PyObject* survey_level_details(Call& c) {
  auto pairs = c.convert(0, extract_cloth_lods);
  auto head_arr = c.array<double, 2>(1);
  auto head_tri_arr = c.array<std::int64_t, 2>(2);
  auto upper_arr = c.array<std::int64_t, 1>(3);
  auto ears_arr = c.opt_array<double, 2>(4);
  const std::span<const P3> head = points_from_array(head_arr);
  const vec<Tri> head_triangles = mesh_triangles_from_array(head.size(), head_tri_arr);
  const vec<std::size_t> upper = indices_from_array(contiguous(upper_arr), head.size());
  if (upper.empty()) value_error("upper needs at least one head point");
  const std::optional<std::span<const P3>> ears = optional_rows_from_array(ears_arr);
  const vec<ClothLod> lods = cloth_lods_from_list(pairs);
  auto details = nogil([&] {
    const survey::SurveyContext ctx = survey::survey_context(head, head_triangles, ears, upper, std::nullopt);
    vec<survey::LevelDetail> out(lods.size());
    for (std::size_t l = 0; l < lods.size(); ++l) survey::survey_level(ctx, {lods[l].points, lods[l].triangles}, &out[l]);
    return out;
  });
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(details.size())));
  for (std::size_t l = 0; l < details.size(); ++l) {
    survey::LevelDetail& d = details[l];
    Ref rows = array_from_rows(std::move(d.rows));
    Ref scores = array_from_vec(std::move(d.scores));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(l),
                    check(Py_BuildValue("(OOdd)", rows.get(), scores.get(), d.window.lo, d.window.hi)).release());
  }
  return list.release();
}
VH_PROBE(survey_level_details, "survey_level_details(lods, head, head_triangles, upper, ears=None)");

}  // namespace
}  // namespace vh::probe
