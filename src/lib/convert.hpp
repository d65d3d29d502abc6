// Conversions of non-array Python values: bytes-like objects, strings, sequences and tuples.
// Call them through Call::convert so failures carry the parameter note, e.g.
//   auto data = c.convert(0, vh::py::bytes_like);
//   auto items = c.convert(1, vh::py::sequence_items);
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "core/memory.hpp"
#include "lib/python.hpp"

namespace vh::py {

// A read-only view of a bytes-like object's memory (buffer protocol), held for the call.
class BytesView {
 public:
  BytesView() = default;
  explicit BytesView(PyObject* o);
  BytesView(BytesView&& o) noexcept : view_(o.view_), held_(std::exchange(o.held_, false)) {}
  BytesView(const BytesView&) = delete;
  ~BytesView();
  std::span<const std::uint8_t> bytes() const {
    return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// bytes, bytearray, memoryview or any C-contiguous buffer.
inline BytesView bytes_like(PyObject* o) { return BytesView(o); }
// A bytes object (subclasses too), read in place: its memory stays valid while `o` lives.
// Anything else raises TypeError.
std::span<const std::uint8_t> bytes_of(PyObject* o);
// A str's UTF-8 text.
std::string text(PyObject* o);
// Refuses a str with TypeError (a str is not taken as a sequence of characters).
void refuse_str_as_sequence(PyObject* o);
// Reading sequences: the length an object reports is only a hint (it may lie), so nothing is
// sized from it beyond a small reserve; items are taken one at a time from the iterator.

// An iterator over `o`'s items: TypeError for a str and for objects that are not sequences.
Ref sequence_iter(PyObject* o);
// The reported length, capped for reserving (0 when the object reports none).
std::size_t reserve_hint(PyObject* o);

// Calls `each(item)` for every item in order as it is read, so a check inside `each` fails at
// the first bad item and memory grows only with what `each` keeps.
template <class F>
void for_each_item(PyObject* o, F&& each) {
  Ref it = sequence_iter(o);
  while (true) {
    Ref item(PyIter_Next(it.get()));
    if (!item) {
      if (PyErr_Occurred()) throw PyErrorSet{};
      return;
    }
    each(item.get());
  }
}

// The items of a sequence (new references held by the returned vector's owner).
struct Items {
  vec<Ref> items;
  std::size_t size() const { return items.size(); }
  PyObject* operator[](std::size_t i) const { return items[i].get(); }
};
Items sequence_items(PyObject* o);
// One object as a float64: a float as it is, any other object through its float conversion
// (ints and objects with __index__ too); the failed conversion's own error otherwise.
double f64_of(PyObject* o);
// One object as an unsigned 64-bit number through the index protocol: OverflowError when
// negative or too large, TypeError when not an integer.
std::uint64_t u64_of(PyObject* o);
// One object as an unsigned 8-bit number through the index protocol: OverflowError "number too
// large to fit in target type" above 255, "number too small to fit in target type" below 0,
// TypeError when not an integer.
std::uint8_t u8_of(PyObject* o);
// A Python bool or a NumPy bool scalar; anything else (the integer 1 too) raises TypeError.
bool bool_of(PyObject* o);

// Exactly N numbers from a sequence (a list, a tuple, a 1-D array; a str is refused as
// sequence_items refuses it), each through f64_of, in order as read. Another length raises
// ValueError "expected a sequence of length {N} (got {M})"; a non-sequence raises TypeError.
// The reported length is tested first, so a long sequence is refused before its items are
// read; reading stops at the first item beyond N (an object whose length lied).
void expect_sequence_length(PyObject* o, std::size_t n);
[[noreturn]] void sequence_length_error(std::size_t expected, std::size_t got);
template <std::size_t N>
std::array<double, N> number_sequence(PyObject* o) {
  expect_sequence_length(o, N);
  std::array<double, N> out{};
  std::size_t k = 0;
  for_each_item(o, [&](PyObject* item) {
    if (k == N) sequence_length_error(N, N + 1);
    out[k++] = f64_of(item);
  });
  if (k != N) sequence_length_error(N, k);
  return out;
}

// A tuple of exactly `k` items: TypeError when not a tuple, ValueError
// "expected tuple of length <k>, but got tuple of length <n>" otherwise.
void check_tuple(PyObject* o, std::size_t k);

}  // namespace vh::py
