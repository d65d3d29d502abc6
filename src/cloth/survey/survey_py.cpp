// Python entry of the cloth survey: cloth_survey.
#include <optional>

#include "cloth/survey/survey.hpp"
#include "cloth/headfit/headfit_py.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "lib/convert.hpp"

namespace {
using namespace vh;
using namespace vh::py;

// A new list of one array per level, made by `make` from each level's survey.
template <class F>
Ref level_list(vec<survey::LevelSurvey>& levels, F&& make) {
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(levels.size())));
  for (std::size_t l = 0; l < levels.size(); ++l)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(l), make(levels[l]).release());
  return list;
}

PyObject* cloth_survey(Call& c) {
  // Argument stage, in Python order.
  auto pairs = c.convert(0, extract_cloth_lods);
  auto head_arr = c.array<double, 2>(1);
  auto head_tri_arr = c.array<std::int64_t, 2>(2);
  auto upper_arr = c.array<std::int64_t, 1>(3);
  auto ears_arr = c.opt_array<double, 2>(4);
  auto accessory_arr = c.opt_array<double, 2>(5);

  // Input stage, in its own order.
  const std::span<const P3> head = points_from_array(head_arr);
  const vec<Tri> head_triangles = mesh_triangles_from_array(head.size(), head_tri_arr);
  const vec<std::size_t> upper = indices_from_array(contiguous(upper_arr), head.size());
  // The centre of the directions, the first fit and the scalp falloff all start from the upper
  // head points.
  if (upper.empty()) value_error("upper needs at least one head point");
  const std::optional<std::span<const P3>> ears = optional_rows_from_array(ears_arr);
  const std::optional<std::span<const P3>> accessory = optional_rows_from_array(accessory_arr);
  const vec<ClothLod> lods = cloth_lods_from_list(pairs);
  vec<survey::SurveyLevel> levels;
  levels.reserve(lods.size());
  for (const ClothLod& l : lods) levels.push_back({l.points, l.triangles});

  survey::SurveyOutput out = nogil([&] {
    return survey::survey_cloth(levels, head, head_triangles, ears, upper, accessory);
  });

  Ref anchors = array_from_rows(std::move(out.anchors));
  Ref hidden = level_list(out.levels, [](survey::LevelSurvey& l) {
    npy_intp dims[1] = {static_cast<npy_intp>(l.hidden.size())};
    void* data = l.hidden.empty() ? nullptr : l.hidden.release();
    return array_from_memory(data, 1, dims, NPY_BOOL);
  });
  Ref hair = level_list(out.levels, [](survey::LevelSurvey& l) { return array_from_vec(std::move(l.hair_weights)); });
  Ref survey =
      level_list(out.levels, [](survey::LevelSurvey& l) { return array_from_vec(std::move(l.survey_weights)); });
  Ref colliders = headfit::new_head_colliders(out.shapes);
  return check(PyTuple_Pack(5, anchors.get(), hidden.get(), hair.get(), survey.get(), colliders.get())).release();
}
VH_FUNCTION(cloth_survey, "cloth_survey(lods, head, head_triangles, upper, ears=None, accessory=None)");

}  // namespace
