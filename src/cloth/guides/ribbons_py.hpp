// Guide ribbons and tethers from Python. Reading runs in two stages, as the compile entry
// reports its errors: the argument stage converts and borrows (`ribbon_arrays`,
// `tethers_from_object`; failures carry the argument's note when called through
// Call::convert), then the input stage checks shapes and copies the values (`parse_ribbons`,
// `check_tether_refs`; errors name no argument).
#pragma once
#include <array>
#include <cstddef>
#include <span>

#include "core/memory.hpp"
#include "cloth/guides/guides.hpp"
#include "lib/arrays.hpp"
#include "lib/python.hpp"

namespace vh::guides {

// One ribbon tuple after the argument stage: the tuple (kept alive for its arrays) and its six
// arrays, borrowed read-only: rows of three dimensions, then the five fields of two.
struct RibbonArrays {
  py::Ref tuple;
  py::Array<float, 3> rows;
  std::array<py::Array<float, 2>, 5> fields;
};

// A sequence (not a str) of 6-tuples of float32 arrays, rows (3-D) then five fields (2-D).
vec<RibbonArrays> ribbon_arrays(PyObject* o);
// A sequence (not a str) of (flag, value, value, [((g, r, s), (g, r, s)), ...]): the flag a
// bool, the values numbers rounded to float32, the references non-negative integers. The
// references are not checked against any guides here.
vec<Tether> tethers_from_object(PyObject* o);

// The R (side 0, side 1) pairs of one field: its shape must be (R, 2), else ValueError "Ribbon
// field must match rows shape"; a non-empty field must be aligned and C- or F-contiguous (the
// contiguity TypeError). Values are read in index order whatever the memory order.
vec<RibbonPair> check_ribbon_field(std::size_t rows, const py::Array<float, 2>& field);
// The native copy of one ribbon: rows of shape (R, 2, 3) ("Ribbon rows must be (rows, 2, 3)"),
// aligned and contiguous when R > 0, read in (row, side, coordinate) order; then the five fields.
Ribbon parse_ribbon(const RibbonArrays& arrays);
// Every ribbon in order; the first bad one ends the conversion with its error.
vec<Ribbon> parse_ribbons(std::span<const RibbonArrays> arrays);

// Every tether reference, tether by tether, pair by pair, first then second, must name a point
// of the guides: ValueError "A tether names a guide point the guides don't have".
void check_tether_refs(std::span<const Ribbon> guides, std::span<const Tether> tethers);

}  // namespace vh::guides
