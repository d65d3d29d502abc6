// Conversions of non-array Python values: bytes-like objects, strings, sequences and tuples.
// Call them through Call::convert so failures carry the parameter note, e.g.
//   auto data = c.convert(0, vh::py::bytes_like);
//   auto items = c.convert(1, vh::py::sequence_items);
#pragma once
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
// A tuple of exactly `k` items: TypeError when not a tuple, ValueError
// "expected tuple of length <k>, but got tuple of length <n>" otherwise.
void check_tuple(PyObject* o, std::size_t k);
// An integer by the index protocol as unsigned 64 bits; a negative or too large value keeps the
// interpreter's OverflowError, a non-integer its TypeError.
std::uint64_t u64_of(PyObject* o);

}  // namespace vh::py
