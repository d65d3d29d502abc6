// The arguments of GuidedGroom.regroom, converted in the method's order:
// (points, counts, head, lod_count, density, seed=0) from parameter `first` on.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "strands/head_py.hpp"

namespace vh::regroom::py {

struct RegroomArgs {
  vh::py::Array<double, 2> points_array;
  vh::py::Array<std::uint32_t, 1> counts_array;
  vh::py::Shared<vh::strands::py::StrandHeadObject> head;
  std::uint64_t lod_count = 0;
  double density = 0.0;
  std::uint64_t seed = 0;
  Buf<P3> point_rows;             // module copy of the (n, 3) rows of points_array
  std::span<const P3> points;     // point_rows
  vh::py::U32Counts counts;       // widened, adding up to n
};

// Converts every argument (each failure names its argument), then copies the points' rows
// into module memory (the regroom's stages read them with the lock released), then checks the counts' layout and total ("The strands' point counts don't add up to their
// points").
RegroomArgs regroom_args(vh::py::Call& c, std::size_t first);

}  // namespace vh::regroom::py
