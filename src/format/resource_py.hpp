// The Python side shared by the resource classes: the `data` and `meta` arguments, the
// replacement dictionaries, `stream(off)` and the guard that turns a fault while opening into
// the resource's ValueError.
#pragma once
#include <cstdint>
#include <utility>

#include "core/errors.hpp"
#include "format/container.hpp"
#include "lib/call.hpp"

namespace vh::format::py {

// `data`: a bytes object (or subclass), borrowed for the call; else the boundary's TypeError
// with the note naming the parameter.
Bytes data_arg(vh::py::Call& c, std::size_t i);

// `meta`: bytes (copied whatever their length) or hexadecimal text; anything else, an odd
// length, a non-ASCII character or a bad digit pair gives ValueError
// "Resource meta must be 16 bytes or a hex string" (no note: it propagates unchanged).
vec<std::uint8_t> resource_meta_from_arg(PyObject* o);

// A replacement dictionary {descriptor offset: bytes-like}; the list borrows from `storage`.
struct ReplacementList {
  vec<vec<std::uint8_t>> storage;
  vec<StreamReplacement> list;
  ReplacementList() = default;
  ReplacementList(ReplacementList&&) noexcept = default;
  ReplacementList& operator=(ReplacementList&&) noexcept = default;
};
// Keys are integers taken as unsigned 64-bit; values bytes, bytearray or a sequence of
// integers 0-255 (a str is refused). Conversion errors carry the note naming the parameter.
ReplacementList replacements_from_dict(vh::py::Call& c, std::size_t i);
// The value conversion of one dictionary entry (also used for other byte arguments).
vec<std::uint8_t> byte_sequence_from(PyObject* o);

// `stream(off)`: a new bytes object, or ValueError "No stream at 0x<hex>".
PyObject* resource_stream(const Resource& r, std::uint64_t off);

// Runs a kind's open: an internal fault while opening becomes ValueError
// "The resource is damaged: it couldn't be read"; the open's own errors pass unchanged.
template <class F>
decltype(auto) open_guarded(F&& open) {
  try {
    return open();
  } catch (const InternalFault&) {
    value_error(kDamagedText);
  }
}

}  // namespace vh::format::py
