#include "format/resource_py.hpp"

#include <cstdio>
#include <string>

#include "lib/arrays.hpp"
#include "lib/convert.hpp"
#include "lib/module.hpp"

namespace vh::format::py {

using vh::py::check;
using vh::py::PyErrorSet;
using vh::py::raise;
using vh::py::Ref;

Bytes data_arg(vh::py::Call& c, std::size_t i) {
  return c.convert(i, vh::py::bytes_of);
}

vec<std::uint8_t> resource_meta_from_arg(PyObject* o) {
  vec<std::uint8_t> out;
  if (PyBytes_Check(o)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
    out.assign(p, p + PyBytes_GET_SIZE(o));
    return out;
  }
  if (PyUnicode_Check(o)) {
    Py_ssize_t n = 0;
    const char* text = PyUnicode_AsUTF8AndSize(o, &n);
    if (text == nullptr) {
      PyErr_Clear();  // a text that has no UTF-8 form (lone surrogates) is not a hex string
      value_error(kMetaArgText);
    }
    if (!meta_from_hex(std::span<const char>(text, static_cast<std::size_t>(n)), out)) value_error(kMetaArgText);
    return out;
  }
  value_error(kMetaArgText);
}

vec<std::uint8_t> byte_sequence_from(PyObject* o) {
  vec<std::uint8_t> out;
  if (PyBytes_Check(o)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
    out.assign(p, p + PyBytes_GET_SIZE(o));
    return out;
  }
  if (PyByteArray_Check(o)) {
    // Copied through a buffer export: while it is held another thread cannot resize (and so
    // free or move) the bytearray's memory, and its pointer and length are read together.
    const vh::py::BytesView view(o);
    const std::span<const std::uint8_t> bytes = view.bytes();
    out.assign(bytes.begin(), bytes.end());
    return out;
  }
  // Checked item by item: a bad value fails at once, whatever the length of the sequence.
  out.reserve(vh::py::reserve_hint(o));
  vh::py::for_each_item(o, [&](PyObject* item) {
    Ref idx = check(PyNumber_Index(item));
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(idx.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw PyErrorSet{};
    if (overflow != 0 || v < 0 || v > 255) raise(PyExc_ValueError, "bytes must be in range(0, 256)");
    out.push_back(static_cast<std::uint8_t>(v));
  });
  return out;
}

ReplacementList replacements_from_dict(vh::py::Call& c, std::size_t i) {
  return c.convert(i, [](PyObject* o) {
    if (!PyDict_Check(o)) raise(PyExc_TypeError, vh::py::not_an_instance(o, "dict").c_str());
    // A snapshot of the items: converting a value may run Python code.
    Ref items = check(PyDict_Items(o));
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    ReplacementList r;
    vec<std::uint64_t> keys;
    keys.reserve(static_cast<std::size_t>(n));
    r.storage.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
      PyObject* pair = PyList_GET_ITEM(items.get(), k);
      Ref idx = check(PyNumber_Index(PyTuple_GET_ITEM(pair, 0)));
      unsigned long long off = PyLong_AsUnsignedLongLong(idx.get());
      if (off == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrorSet{};
      keys.push_back(off);
      r.storage.push_back(byte_sequence_from(PyTuple_GET_ITEM(pair, 1)));
    }
    r.list.reserve(keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k)
      r.list.push_back({keys[k], Bytes(r.storage[k].data(), r.storage[k].size())});
    return r;
  });
}

PyObject* resource_stream(const Resource& r, std::uint64_t off) {
  if (find_descriptor(r, off) == nullptr) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "No stream at 0x%llx", static_cast<unsigned long long>(off));
    value_error(buf);
  }
  return vh::py::bytes_from(stream_slice(r, off)).release();
}

}  // namespace vh::format::py
