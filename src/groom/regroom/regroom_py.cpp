#include "groom/regroom/regroom_py.hpp"

#include "core/errors.hpp"
#include "core/parallel.hpp"

namespace vh::regroom::py {

RegroomArgs regroom_args(vh::py::Call& c, std::size_t first) {
  // Braced initialisers run in order: the conversions happen in parameter order.
  RegroomArgs a{c.array<double, 2>(first),
                c.array<std::uint32_t, 1>(first + 1),
                vh::strands::py::strand_head_arg(c, first + 2),
                c.u64(first + 3),
                c.f64(first + 4),
                c.raw(first + 5) != nullptr ? c.u64(first + 5) : 0,
                {},
                {},
                {}};
  // The copy is made by the pool, in pieces (the lock stays held: the workers only copy).
  const std::span<const P3> rows = vh::py::rows_from_array<double, 3>(a.points_array);
  a.point_rows = Buf<P3>(rows.size());
  par::copy(a.point_rows.data(), rows.data(), rows.size() * sizeof(P3));
  a.points = std::span<const P3>(a.point_rows.data(), a.point_rows.size());
  a.counts = vh::py::u32_counts_from_array(a.counts_array);
  if (a.counts.total != a.points.size()) value_error("The strands' point counts don't add up to their points");
  return a;
}

}  // namespace vh::regroom::py
