// Probe entries of the card strands driver's stages: the regrow rule of the point budget, the
// curl reading of the scalp cards, the crown centre and the grouping of hair triangles by piece.
#include <cstdint>

#include "cards/grow/driver.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "probe/probe.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;

// The regrow count, or None when the first growth stays.
PyObject* card_regrow_target(Call& c) {
  const auto fewer = grow::regrow_target(c.u64(0), c.u64(1));
  if (!fewer) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*fewer);
}
VH_PROBE(card_regrow_target, "card_regrow_target(target, total)");

// (curl amount, curly, wave threshold) of scalp cards given by their misalignment, covered width
// and correlation length (one entry each, in card order).
PyObject* card_scalp_curl(Call& c) {
  auto ma = c.array<double, 1>(0);
  auto wa = c.array<double, 1>(1);
  auto la = c.array<double, 1>(2);
  const double curl = c.f64(3);
  const auto m = contiguous(ma), w = contiguous(wa), l = contiguous(la);
  if (w.size() != m.size() || l.size() != m.size()) value_error("One width and one length per card");
  vec<cards::CardAnalysis> cards(m.size());
  vec<const cards::CardAnalysis*> ptrs;
  for (std::size_t i = 0; i < m.size(); ++i) {
    cards[i].misalignment = m[i];
    cards[i].covered_width = w[i];
    cards[i].correlation_length = l[i];
    ptrs.push_back(&cards[i]);
  }
  const grow::CardCurl out = grow::scalp_curl(ptrs, curl);
  return Py_BuildValue("(dOd)", out.amount, out.curly ? Py_True : Py_False, out.threshold);
}
VH_PROBE(card_scalp_curl, "card_scalp_curl(misalignment, covered_width, correlation_length, curl)");

PyObject* card_crown_centre(Call& c) {
  auto a = c.array<double, 2>(0);
  const P3 p = grow::crown_centre(points_from_array(a));
  return Py_BuildValue("(ddd)", p[0], p[1], p[2]);
}
VH_PROBE(card_crown_centre, "card_crown_centre(points)");

}  // namespace
}  // namespace vh::probe
