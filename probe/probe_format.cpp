// Test entries of the resource container, the packed strand stream and the stream encodings.
// Resources are opened afresh by every call from (data, meta, table): table is None (the
// container only), "strand0", "strand1", "sim", "bind", or a tuple (base_slot, start, end,
// stride, header_end).
#include <string>

#include "format/container.hpp"
#include "format/encodings.hpp"
#include "format/packed.hpp"
#include "format/resource_py.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "probe/probe.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;
using namespace vh::format;
using format::py::data_arg;
using format::py::resource_meta_from_arg;

// An absent argument gives nullopt, which opens the container alone. A str picks one of the named
// tables; anything else must parse as a five-tuple in the order base_slot, start, end, stride,
// header_end.
std::optional<StreamTable> table_arg(Call& c, std::size_t i) {
  if (!c.present(i)) return std::nullopt;
  return c.convert(i, [](PyObject* o) -> std::optional<StreamTable> {
    if (PyUnicode_Check(o)) {
      // A null result means Python has already set an error, which is thrown on as PyErrorSet.
      const char* text = PyUnicode_AsUTF8(o);
      if (text == nullptr) throw PyErrorSet{};
      std::string w = text;
      if (w == "strand0") return kStrandSetStreams[0];
      if (w == "strand1") return kStrandSetStreams[1];
      if (w == "sim") return kSimStreams;
      if (w == "bind") return kBindStreams;
      raise(PyExc_ValueError, "unknown stream table");
    }
    // t starts zeroed. The K codes convert each element to an unsigned long long without overflow
    // checking.
    StreamTable t{};
    if (!PyArg_ParseTuple(o, "KKKKK", &t.base_slot, &t.start, &t.end, &t.stride, &t.header_end)) throw PyErrorSet{};
    return t;
  });
}

// Opens like a kind would, with the container's fault guard.
Resource open_with(Call& c) {
  Bytes data = data_arg(c, 0);
  vec<std::uint8_t> meta = resource_meta_from_arg(c.raw(1));
  auto table = table_arg(c, 2);
  return format::py::open_guarded([&] {
    Resource r = open_resource(data, meta);
    if (table) locate_streams(r, *table);
    return r;
  });
}

// Builds a Python list of ints, not an array. PyList_SET_ITEM steals each new reference, which is
// why each one is released from its Ref.
Ref u32_list(std::span<const std::uint32_t> v) {
  Ref l = check(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i) PyList_SET_ITEM(l.get(), i, check(PyLong_FromUnsignedLong(v[i])).release());
  return l;
}

PyObject* res_open(Call& c) {
  Resource r = open_with(c);
  Ref descs = check(PyList_New(static_cast<Py_ssize_t>(r.descriptors.size())));
  for (std::size_t i = 0; i < r.descriptors.size(); ++i) {
    const StreamDescriptor& d = r.descriptors[i];
    PyList_SET_ITEM(descs.get(), i,
                    check(Py_BuildValue("(kkkkKK)", (unsigned long)d.offset, (unsigned long)d.size,
                                        (unsigned long)d.alignment, (unsigned long)d.offset_copy,
                                        (unsigned long long)d.descriptor_offset, (unsigned long long)d.word_count))
                        .release());
  }
  Ref fixups = u32_list(r.fixups);
  Ref meta = bytes_from(r.meta);
  // Each O code adds its own reference, so the Refs above still drop theirs. length is the size of
  // the resource's data buffer.
  return Py_BuildValue("{s:K,s:K,s:O,s:O,s:O,s:n}", "base", (unsigned long long)r.base, "data_end",
                       (unsigned long long)r.data_end, "fixups", fixups.get(), "descriptors", descs.get(), "meta",
                       meta.get(), "length", (Py_ssize_t)r.data.size());
}
VH_PROBE(res_open, "res_open(data, meta, table=None)");

PyObject* res_fixup_pointer(Call& c) {
  Resource r = open_with(c);
  // The pointer position x is argument 3, read after the resource is opened.
  return PyLong_FromUnsignedLongLong(read_fixup_pointer(r, c.u64(3)));
}
VH_PROBE(res_fixup_pointer, "res_fixup_pointer(data, meta, table, x)");

// read_descriptors with a base set by hand; returns the count read.
PyObject* res_read_descriptors(Call& c) {
  Resource r = open_with(c);
  // The base is overwritten after the opening, so the descriptor read uses the given value. The
  // count returned is the size of descriptors after the call.
  r.base = c.u64(3);
  read_descriptors(r, c.u64(4), c.u64(5), c.u64(6));
  return PyLong_FromSize_t(r.descriptors.size());
}
VH_PROBE(res_read_descriptors, "res_read_descriptors(data, meta, table, base, start, end, stride)");

PyObject* res_stream(Call& c) {
  Resource r = open_with(c);
  // The stream offset is argument 3, and the result of resource_stream is returned as it is.
  return format::py::resource_stream(r, c.u64(3));
}
VH_PROBE(res_stream, "res_stream(data, meta, table, off)");

// The native lookups: "slice", "words", "records", "pairs", "quads".
PyObject* res_lookup(Call& c) {
  Resource r = open_with(c);
  // which must be a str; a null result means a Python error is already set.
  const char* text = PyUnicode_AsUTF8(c.raw(3));
  if (text == nullptr) throw PyErrorSet{};
  std::string which = text;
  // off defaults to 0. "pairs" and "quads" do not use it.
  std::uint64_t off = c.present(4) ? c.u64(4) : 0;
  if (which == "slice") return bytes_from(stream_slice(r, off)).release();
  if (which == "words") {
    auto w = stream_words(r, off);
    // Each lookup's result is copied into an owned Buf before it becomes an array.
    Buf<std::uint32_t> b(w.size());
    std::copy(w.begin(), w.end(), b.begin());
    return array_from_vec(std::move(b)).release();
  }
  if (which == "records") {
    auto w = stream_records(r, off);
    Buf<std::array<std::uint32_t, 3>> b(w.size());
    std::copy(w.begin(), w.end(), b.begin());
    return array_from_rows(std::move(b)).release();
  }
  if (which == "pairs") {
    auto w = first_stream_pairs(r);
    Buf<std::array<std::uint8_t, 8>> b(w.size());
    std::copy(w.begin(), w.end(), b.begin());
    return array_from_rows(std::move(b)).release();
  }
  if (which == "quads") {
    auto w = sim_quads(r);
    // Each quad becomes a (row, first_anchor, second_anchor, group) tuple; the two anchors are
    // converted as signed values.
    Ref l = check(PyList_New(static_cast<Py_ssize_t>(w.size())));
    for (std::size_t i = 0; i < w.size(); ++i)
      PyList_SET_ITEM(l.get(), i, check(Py_BuildValue("(kllk)", (unsigned long)w[i].row, (long)w[i].first_anchor,
                                                      (long)w[i].second_anchor, (unsigned long)w[i].group))
                                      .release());
    return l.release();
  }
  // Any other name raises ValueError.
  value_error("unknown lookup");
}
VH_PROBE(res_lookup, "res_lookup(data, meta, table, which, off=None)");

// rebuild_streams plus the fixup table: the container's own round trip.
PyObject* res_rebuild(Call& c) {
  Resource r = open_with(c);
  // The replacements come from argument 3. The rebuild and the fixup pass both run without the
  // GIL.
  auto reps = format::py::replacements_from_dict(c, 3);
  ResourceBytes out = nogil([&] { return finish_with_fixups(rebuild_streams(r, reps.list), r); });
  // The result comes back as a pair: data and meta.
  return bytes_pair_to_py(out.data, out.meta).release();
}
VH_PROBE(res_rebuild, "res_rebuild(data, meta, table, replacements)");

// A deep copy behaves like its source and shares no memory with it.
PyObject* res_clone_equal(Call& c) {
  Resource r = open_with(c);
  Resource k = groom_part_clone(r);
  // Compares every field, then each descriptor byte by byte with memcmp.
  bool same = k.data == r.data && k.fixups == r.fixups && k.meta == r.meta && k.data_end == r.data_end &&
              k.base == r.base && k.descriptors.size() == r.descriptors.size();
  for (std::size_t i = 0; same && i < r.descriptors.size(); ++i)
    same = std::memcmp(&k.descriptors[i], &r.descriptors[i], sizeof(StreamDescriptor)) == 0;
  // Different buffer addresses show that the data is not shared. Empty data skips this test,
  // because an empty buffer has no address to compare.
  same = same && (r.data.empty() || k.data.data() != r.data.data());
  return PyBool_FromLong(same);
}
VH_PROBE(res_clone_equal, "res_clone_equal(data, meta, table)");

// Everything an opened image allows: every stream read, a rebuild, the rebuilt image reopened
// and rebuilt again (must be identical). Returns None when the image does not open.
PyObject* res_exercise(Call& c) {
  Bytes data = data_arg(c, 0);
  // meta is taken here as raw bytes, not through resource_meta_from_arg as open_with does.
  Bytes meta = data_arg(c, 1);
  auto table = table_arg(c, 2);
  // This entry requires a table, unlike the entries that use open_with.
  if (!table) value_error("a stream table is needed");
  bool opened = nogil([&] {
    Resource r;
    // Only a UserError while opening or locating counts as an image that does not open. Errors
    // from the later steps propagate.
    try {
      r = open_resource(data, meta);
      locate_streams(r, *table);
    } catch (const UserError&) {
      return false;
    }
    // The sum only forces every stream to be read; its value is discarded.
    std::uint64_t sum = 0;
    for (const StreamDescriptor& d : r.descriptors) {
      Bytes s = stream_slice(r, d.descriptor_offset);
      for (std::uint8_t b : s) sum += b;
      sum += stream_words(r, d.descriptor_offset).size() + stream_records(r, d.descriptor_offset).size();
    }
    // An empty replacement list rebuilds the image unchanged.
    ResourceBytes once = finish_with_fixups(rebuild_streams(r, {}), r);
    Resource again = open_resource(once.data, once.meta);
    locate_streams(again, *table);
    ResourceBytes twice = finish_with_fixups(rebuild_streams(again, {}), again);
    VH_ASSERT(twice.data == once.data && twice.meta == once.meta, "a rebuilt image rebuilds to itself");
    (void)sum;
    return true;
  });
  return PyBool_FromLong(opened);
}
VH_PROBE(res_exercise, "res_exercise(data, meta, table)");

PyObject* res_header_word(Call& c) {
  Resource r = open_with(c);
  std::uint64_t at = c.u64(3), width = c.u64(4);
  // A width of 8 reads 64 bits, and any other width reads 32, so widths 4 and 2 give the same
  // result.
  return PyLong_FromUnsignedLongLong(width == 8 ? header_u64(r, at) : header_u32(r, at));
}
VH_PROBE(res_header_word, "res_header_word(data, meta, table, at, width)");

PyObject* res_meta(Call& c) {
  // The meta as resource_meta_from_arg reads it, returned as bytes.
  auto m = resource_meta_from_arg(c.raw(0));
  return bytes_from(m).release();
}
VH_PROBE(res_meta, "res_meta(meta)");

PyObject* res_replacements(Call& c) {
  auto reps = format::py::replacements_from_dict(c, 0);
  Ref d = check(PyDict_New());
  // Each replacement becomes a key of its descriptor_offset. With duplicate offsets, the later
  // entry overwrites the earlier one.
  for (const auto& r : reps.list) {
    Ref k = check(PyLong_FromUnsignedLongLong(r.descriptor_offset));
    Ref v = bytes_from(r.bytes);
    if (PyDict_SetItem(d.get(), k.get(), v.get()) < 0) throw PyErrorSet{};
  }
  return d.release();
}
VH_PROBE(res_replacements, "res_replacements(replacements)");

// The alignment is cut to 32 bits before stream_unit sees it.
PyObject* res_stream_unit(Call& c) { return PyLong_FromUnsignedLongLong(stream_unit(static_cast<std::uint32_t>(c.u64(0)))); }
VH_PROBE(res_stream_unit, "res_stream_unit(alignment)");

// --- packed strands ---------------------------------------------------------------------

Ref packed_to_py(PackedStrands&& p) {
  Ref x = bytes_from(std::span<const std::uint8_t>(p.x.data(), p.x.size()));
  Ref y = bytes_from(std::span<const std::uint8_t>(p.y.data(), p.y.size()));
  Ref z = bytes_from(std::span<const std::uint8_t>(p.z.data(), p.z.size()));
  Ref w = array_from_vec(std::move(p.widths));
  Ref o = array_from_vec(std::move(p.offsets));
  Ref pts = array_from_rows(std::move(p.points));
  return check(PyTuple_Pack(6, x.get(), y.get(), z.get(), w.get(), o.get(), pts.get()));
}

PyObject* pack_bits(Call& c) {
  auto points = c.array<double, 2>(0);
  auto counts = c.array<std::int64_t, 1>(1);
  auto roots = c.array<double, 2>(2);
  auto exps = c.array<std::uint32_t, 1>(3);
  std::size_t skip = static_cast<std::size_t>(c.u64(4));
  auto rows = points_from_array(points);
  auto cnt = counts_from_array(counts);  // the sum is the packer's own check
  auto rts = points_from_array(roots);
  auto ex = contiguous(exps);
  auto out = nogil([&] { return strand_pack_bits(rows, cnt, rts, ex, skip); });
  // An empty result from strand_pack_bits raises ValueError with kPackTooFarText.
  if (!out) value_error(kPackTooFarText);
  return packed_to_py(std::move(*out)).release();
}
VH_PROBE(pack_bits, "pack_bits(points, counts, roots, exponents, skip)");

PyObject* pack_strands(Call& c) {
  auto points = c.array<double, 2>(0);
  auto counts = c.array<std::uint32_t, 1>(1);
  auto scales = c.array<std::uint8_t, 1>(2);
  auto rows = points_from_array(points);
  auto cnt = contiguous(counts);
  auto sc = contiguous(scales);
  // Unlike strand_pack_bits, this packer returns its result directly, with no failure case.
  auto out = nogil([&] { return format::pack_strands(rows, cnt, sc); });
  return packed_to_py(std::move(out)).release();
}
VH_PROBE(pack_strands, "pack_strands(offsets, counts, scale_bytes)");

Bytes bytes_param(Call& c, std::size_t i) { return data_arg(c, i); }

PyObject* unpack(Call& c) {
  auto recs = c.array<std::uint32_t, 2>(0);
  Bytes x = bytes_param(c, 1), y = bytes_param(c, 2), z = bytes_param(c, 3);
  std::size_t skip = static_cast<std::size_t>(c.u64(4));
  auto rows = rows_from_array<std::uint32_t, 3>(recs);
  // Records are rows of three uint32 words. x, y and z are the byte streams, read with the given
  // skip.
  auto out = nogil([&] { return unpack_strands(rows, x, y, z, skip); });
  Ref o = array_from_rows(std::move(out.offsets));
  Ref n = array_from_vec(std::move(out.counts));
  // Returns (offsets as rows, counts).
  return PyTuple_Pack(2, o.get(), n.get());
}
VH_PROBE(unpack, "unpack(records, x, y, z, skip)");

PyObject* strand_record(Call& c) {
  // Each of the six fields is cut to 32 bits, and the record comes back as three words.
  auto r = make_strand_record(static_cast<std::uint32_t>(c.u64(0)), static_cast<std::uint32_t>(c.u64(1)),
                              static_cast<std::uint32_t>(c.u64(2)), static_cast<std::uint32_t>(c.u64(3)),
                              static_cast<std::uint32_t>(c.u64(4)), static_cast<std::uint32_t>(c.u64(5)));
  return Py_BuildValue("(kkk)", (unsigned long)r[0], (unsigned long)r[1], (unsigned long)r[2]);
}
VH_PROBE(strand_record, "strand_record(group, first_point, exponent, width, count, byte_offset)");

// --- encodings --------------------------------------------------------------------------

PyObject* quantise(Call& c) {
  auto points = c.array<double, 2>(0);
  auto rows = points_from_array(points);
  // The quantised vectors come back both as bytes and as rows.
  auto q = quantise_vectors(rows);
  Ref b = bytes_from(std::span<const std::uint8_t>(q.bytes.data(), q.bytes.size()));
  Ref r = array_from_rows(std::move(q.rows));
  return PyTuple_Pack(2, b.get(), r.get());
}
VH_PROBE(quantise, "quantise(rows)");

PyObject* code_values(Call& c) {
  auto codes = c.array<std::uint16_t, 1>(0);
  auto v = contiguous(codes);
  Buf<double> out(v.size());
  // Each 16-bit code is decoded on its own.
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = vector_code_value(v[i]);
  return array_from_vec(std::move(out)).release();
}
VH_PROBE(code_values, "code_values(codes)");

PyObject* halves(Call& c) {
  auto values = c.array<double, 1>(0);
  auto v = contiguous(values);
  // Encoded without the GIL and returned as bytes.
  auto out = nogil([&] { return encode_halves(v); });
  return bytes_from(std::span<const std::uint8_t>(out.data(), out.size())).release();
}
VH_PROBE(halves, "halves(values)");

PyObject* halves_to_double(Call& c) {
  auto codes = c.array<std::uint16_t, 1>(0);
  auto v = contiguous(codes);
  Buf<double> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = half_to_double(v[i]);
  return array_from_vec(std::move(out)).release();
}
VH_PROBE(halves_to_double, "halves_to_double(codes)");

PyObject* snorm8_values(Call& c) {
  auto values = c.array<double, 1>(0);
  auto v = contiguous(values);
  Buf<std::uint8_t> out(v.size());
  // The values are converted one by one and stored as unsigned bytes.
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<std::uint8_t>(snorm8(v[i]));
  return array_from_vec(std::move(out)).release();
}
VH_PROBE(snorm8_values, "snorm8_values(values)");

PyObject* snorm8_rows(Call& c) {
  // Argument 0 is the with_halves flag. Both record arrays are rows of four doubles.
  bool with_halves = c.boolean(0);
  auto a = c.array<double, 2>(1);
  auto b = c.array<double, 2>(2);
  auto ra = rows_from_array<double, 4>(a);
  auto rb = rows_from_array<double, 4>(b);
  auto out = pack_snorm8_rows(with_halves, ra, rb);
  return bytes_from(std::span<const std::uint8_t>(out.data(), out.size())).release();
}
VH_PROBE(snorm8_rows, "snorm8_rows(with_halves, first_rec, second_rec)");

PyObject* bindings(Call& c) {
  Bytes b = bytes_param(c, 0), t = bytes_param(c, 1);
  // Decodes the barycentric and triangle bytes into rows of weights and rows of vertex indices.
  auto out = decode_bindings(b, t);
  Ref w = array_from_rows(std::move(out.weights));
  Ref v = array_from_rows(std::move(out.vertices));
  return PyTuple_Pack(2, w.get(), v.get());
}
VH_PROBE(bindings, "bindings(barycentrics, triangles)");

PyObject* bit_offsets(Call& c) {
  auto values = c.array<std::uint64_t, 1>(0);
  auto v = contiguous(values);
  // Returns (end_marks, word_items) as two arrays.
  auto out = nogil([&] { return format::bit_offsets(v); });
  Ref e = array_from_vec(std::move(out.end_marks));
  Ref w = array_from_vec(std::move(out.word_items));
  return PyTuple_Pack(2, e.get(), w.get());
}
VH_PROBE(bit_offsets, "bit_offsets(values)");

PyObject* words_bytes(Call& c) {
  auto values = c.array<std::uint32_t, 1>(0);
  // The words are returned as one bytes object.
  auto out = u32s_to_bytes(contiguous(values));
  return bytes_from(std::span<const std::uint8_t>(out.data(), out.size())).release();
}
VH_PROBE(words_bytes, "words_bytes(values)");

PyObject* shorts_bytes(Call& c) {
  auto values = c.array<std::uint16_t, 1>(0);
  auto out = u16s_to_bytes(contiguous(values));
  return bytes_from(std::span<const std::uint8_t>(out.data(), out.size())).release();
}
VH_PROBE(shorts_bytes, "shorts_bytes(values)");

PyObject* grid(Call& c) {
  auto points = c.array<double, 2>(0);
  auto counts = c.array<std::int64_t, 1>(1);
  auto rows = points_from_array(points);
  auto cnt = counts_from_array(counts);
  // The grid runs without the GIL. low and high are returned as (x, y, z) tuples.
  auto g = nogil([&] { return strand_grid(rows, cnt); });
  Ref pc = array_from_vec(std::move(g.point_counts));
  Ref dir = array_from_rows(std::move(g.directions));
  Ref sc = array_from_vec(std::move(g.segment_counts));
  Ref lo = check(Py_BuildValue("(ddd)", g.low[0], g.low[1], g.low[2]));
  Ref hi = check(Py_BuildValue("(ddd)", g.high[0], g.high[1], g.high[2]));
  return PyTuple_Pack(5, pc.get(), dir.get(), sc.get(), lo.get(), hi.get());
}
VH_PROBE(grid, "grid(points, counts)");

PyObject* render(Call& c) {
  auto points = c.array<double, 2>(0);
  auto counts = c.array<std::int64_t, 1>(1);
  auto firsts = c.array<std::uint32_t, 1>(2);
  auto uvs = c.array<double, 2>(3);
  auto rows = points_from_array(points);
  auto cnt = counts_from_array(counts);
  auto fp = contiguous(firsts);
  auto uv = rows_from_array<double, 2>(uvs);
  // Each rendered stream becomes a (descriptor_offset, bytes) tuple in the returned list.
  auto out = nogil([&] { return render_streams(rows, cnt, fp, uv); });
  Ref l = check(PyList_New(static_cast<Py_ssize_t>(out.size())));
  for (std::size_t i = 0; i < out.size(); ++i) {
    Ref b = bytes_from(std::span<const std::uint8_t>(out[i].bytes.data(), out[i].bytes.size()));
    PyList_SET_ITEM(l.get(), i, check(Py_BuildValue("(KO)", (unsigned long long)out[i].descriptor_offset, b.get())).release());
  }
  return l.release();
}
VH_PROBE(render, "render(points, counts, first_points, uvs)");

}  // namespace
}  // namespace vh::probe
