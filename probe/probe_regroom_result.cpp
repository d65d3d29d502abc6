// Test entries of regroom's last stages: the decimation block ends and the word tables on
// plain arrays.
#include <span>

#include "format/encodings.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "probe/probe.hpp"
#include "groom/regroom/regroom_result.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;
namespace rg = vh::regroom;

vec<std::uint64_t> u64_values(Call& c, std::size_t i) {
  auto a = c.array<std::int64_t, 1>(i);
  const auto v = contiguous(a);
  vec<std::uint64_t> out(v.size());
  for (std::size_t k = 0; k < v.size(); ++k) {
    if (v[k] < 0) value_error("values must not be negative");
    out[k] = static_cast<std::uint64_t>(v[k]);
  }
  return out;
}

// regroom_block_ends(cumulative, strands, total, moving) -> (block size, uint32 ends): the
// blocks of `strands` output strands over per-strand cumulative point totals.
PyObject* regroom_block_ends(Call& c) {
  const vec<std::uint64_t> cumulative = u64_values(c, 0);
  const std::uint64_t n = c.u64(1);
  const std::uint64_t total = c.u64(2);
  const bool moving = c.boolean(3);
  if (n == 0 || cumulative.size() < n) value_error("one cumulative total per strand");
  const vec<std::uint64_t> last = rg::decimation_block_last(n);
  const vec<std::uint32_t> ends =
      moving ? rg::moving_block_ends(cumulative, last, total) : rg::skin_block_ends(cumulative, last, total);
  Buf<std::uint32_t> b(ends.size());
  std::copy(ends.begin(), ends.end(), b.begin());
  Ref size = check(PyLong_FromUnsignedLongLong(rg::decimation_block_size(n)));
  Ref arr = array_from_vec(std::move(b));
  return check(PyTuple_Pack(2, size.get(), arr.get())).release();
}
VH_PROBE(regroom_block_ends, "regroom_block_ends(cumulative, strands, total, moving)");

// regroom_word_table(counts) -> bytes of the word table over the counts.
PyObject* regroom_word_table(Call& c) {
  const vec<std::uint64_t> counts = u64_values(c, 0);
  for (std::uint64_t v : counts)
    if (v == 0) value_error("counts must be positive");
  const Buf<std::uint8_t> b = rg::word_table_bytes(format::bit_offsets(counts));
  return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size())))
      .release();
}
VH_PROBE(regroom_word_table, "regroom_word_table(counts)");

}  // namespace
}  // namespace vh::probe
