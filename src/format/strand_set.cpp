/*
 * Opens StrandHairSet images of either layout, decodes their streams into roots, texture
 * coordinates, root bindings and point offsets, and rebuilds them. strand_set_of checks the layout
 * word, the exact five fixups and the single-level counts before locating the streams. Every
 * reader goes through required_stream, which refuses a descriptor the set's layout lacks.
 * rebuild_strand_set first validates the trailer with strand_set_trailer, lays the streams out
 * again, then moves the trailer block behind the 16-aligned new area, shifting its four pointers
 * and writing the new size in three places.
 */
#include "format/strand_set.hpp"

#include <cstdio>
#include <string>

#include "core/errors.hpp"

namespace vh::format {

namespace {

// Turns a 64-bit size into a stored 32-bit word, or raises ValueError with the given text.
std::uint32_t checked_u32(std::uint64_t v, const char* text) {
  if (v > 0xFFFFFFFFull) value_error(text);
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// A layout-1 set lacks everything above 292.
Bytes required_stream(const StrandSet& s, std::uint64_t off) {
  if (find_descriptor(s.resource, off) == nullptr) {
    // The fixed text, up to 16 hex digits and a one-digit layout fit well within 96 bytes.
    char buf[96];
    std::snprintf(buf, sizeof buf, "No stream at 0x%llx in a layout-%u strand set",
                  static_cast<unsigned long long>(off), s.layout());
    value_error(buf);
  }
  return stream_slice(s.resource, off);
}

namespace {
// The checks of an opened strand set after its container's.
StrandSet strand_set_of(Resource&& r) {
  if (r.data_end < 4) value_error(kShorterText);
  const std::uint32_t layout = load_u32(r.data.data());
  // Any layout word above 1 is refused here, so the index into kStrandSetStreams stays in range.
  if (layout > 1) value_error(kNotStrandSetText);
  const StreamTable& table = kStrandSetStreams[layout];
  StrandSet s;
  s.base_slot = table.base_slot;
  s.table_offset = layout == 0 ? 644 : 332;
  const std::uint64_t t = s.table_offset;
  const std::uint64_t expected[5] = {s.base_slot, t, t + 12, t + 24, t + 36};
  bool same = r.fixups.size() == 5;
  // The fixups must be these five words in this order; rebuild_strand_set relies on fixups[0]
  // being the base slot.
  for (std::size_t k = 0; same && k < 5; ++k) same = r.fixups[k] == expected[k];
  if (!same) value_error(kNotStrandLayoutText);
  if (t + 48 > r.data_end) value_error(kShorterText);
  // The base pointer, then the descriptor table (4 .. base_slot - 8).
  locate_streams(r, table);
  // Layout 0 reads 632, layout 1 reads 312.
  s.stream_area_size = header_u32(r, s.base_slot - 4);
  // T + 20 and T + 32 are the counts of the table's second and third entries; both must be 1.
  if (header_u32(r, t + 32) != 1 || header_u32(r, t + 20) != 1) value_error(kSingleLodText);
  s.resource = std::move(r);
  return s;
}
}  // namespace

StrandSet open_strand_set(Bytes image, Bytes meta) { return strand_set_of(open_resource(image, meta)); }

StrandSet open_strand_set(vec<std::uint8_t>&& image, Bytes meta) {
  return strand_set_of(open_resource(std::move(image), meta));
}

std::uint64_t strand_set_trailer(const StrandSet& s) {
  const Resource& r = s.resource;
  VH_ASSERT(r.data_end <= r.data.size() && r.base <= r.data_end && s.table_offset + 48 <= r.base,
            "an opened strand set keeps its header before its streams");
  // No wrap: base is at most the image length and the size a 32-bit word.
  const std::uint64_t trailer = (r.base + s.stream_area_size + 15) / 16 * 16;
  if (trailer > r.data_end) value_error("The resource is damaged: its stream area reaches past its trailer");
  // The rebuild moves [trailer, data_end) as one block, so a pointer moves with its record only
  // when it names a place in that block; the record at T + 24 also takes a 32-bit word.
  for (std::uint64_t k = 0; k < 4; ++k) {
    const std::uint64_t at = load_u64(r.data.data() + s.table_offset + 12 * k);
    // Only the entry at T + 24 (k = 2) needs room, four bytes for the size word it names.
    const std::uint64_t room = k == 2 ? 4 : 0;
    if (at < trailer || at > r.data_end || r.data_end - at < room) value_error(kTrailerPointerText);
  }
  return trailer;
}

ResourceBytes rebuild_strand_set(const StrandSet& s, std::span<const StreamReplacement> replacements) {
  const Resource& r = s.resource;
  // Checked before any stream is rebuilt, so a bad trailer costs no work.
  const std::uint64_t trailer = strand_set_trailer(s);
  vec<std::uint8_t> out = rebuild_streams(r, replacements);
  const std::uint64_t end = out.size();
  const std::uint32_t area =
      checked_u32(end - r.base, "The rebuilt streams don't fit the resource's 32-bit offsets");
  const std::uint64_t moved_to = (end + 15) / 16 * 16;
  out.resize(moved_to, 0);
  out.insert(out.end(), r.data.begin() + static_cast<std::ptrdiff_t>(trailer),
             r.data.begin() + static_cast<std::ptrdiff_t>(r.data_end));
  // Unsigned arithmetic makes the later addition come out right; e.g. trailer 2000 and moved_to
  // 1800 give shift 2^64 - 200, so a pointer at 2100 becomes 1900.
  const std::uint64_t shift = moved_to - trailer;  // wraps when the stream area shrank
  store_u32(out.data() + s.base_slot - 8, area);
  store_u32(out.data() + s.base_slot - 4, area);
  // The four trailer pointers move with the trailer; the base pointer stays.
  for (std::size_t k = 1; k < r.fixups.size(); ++k) {
    const std::uint64_t at = r.fixups[k];
    store_u64(out.data() + at, load_u64(r.data.data() + at) + shift);
  }
  const std::uint64_t record = load_u64(r.data.data() + s.table_offset + 24) + shift;
  VH_ASSERT(record >= moved_to && record <= out.size() - 4, "the size record lies in the moved trailer");
  store_u32(out.data() + record, area);
  return finish_with_fixups(std::move(out), r);
}

vec<StrandRecord> strand_records(const StrandSet& s) {
  // Called only for its ValueError when the layout has no record stream.
  required_stream(s, kRecordStream);
  return stream_records(s.resource, kRecordStream);
}

Buf<P3> stored_roots(const StrandSet& s) {
  Bytes records = required_stream(s, kRecordStream);
  // Each record takes 12 bytes and each root code 6; extra root codes beyond the record count are
  // ignored.
  const std::size_t count = records.size() / 12;
  Bytes codes = required_stream(s, kRootsStream);
  if (codes.size() / 6 < count) value_error("The resource is damaged: its root stream is shorter than its strand records");
  Buf<P3> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = codes.data() + 6 * i;
    out[i] = {vector_code_value(load_u16(p)), vector_code_value(load_u16(p + 2)), vector_code_value(load_u16(p + 4))};
  }
  return out;
}

Buf<P2> strand_uvs(const StrandSet& s) {
  Bytes uv = required_stream(s, kUvStream);
  // Trailing bytes short of a whole pair are dropped.
  Buf<P2> out(uv.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = {half_to_double(load_u16(uv.data() + 4 * i)), half_to_double(load_u16(uv.data() + 4 * i + 2))};
  return out;
}

DecodedBindings strand_bind_roots(const StrandSet& s, std::uint64_t lod) {
  // Larger levels would name other streams of the layout (and 16 lod could wrap).
  if (lod >= kBindLevels) value_error("A strand set binds roots for the levels of detail 0 to 5");
  Bytes bary = required_stream(s, 4 + 16 * lod);
  Bytes tris = required_stream(s, 100 + 16 * lod);
  return decode_bindings(bary, tris);
}

UnpackedStrands strand_offsets(const StrandSet& s) {
  vec<StrandRecord> records = strand_records(s);
  Bytes xs = required_stream(s, kCodeStreams[0]);
  Bytes ys = required_stream(s, kCodeStreams[1]);
  Bytes zs = required_stream(s, kCodeStreams[2]);
  return unpack_strands(records, xs, ys, zs, 1);
}

std::uint64_t packed_stream_size(const StrandSet& s) {
  std::uint64_t total = 0;
  for (std::uint64_t off : {212, 228, 244, 52, 100, 148}) total += required_stream(s, off).size();
  return total;
}

bool strand_set_guided(const StrandSet& s) noexcept {
  for (std::uint64_t off : {kSecondRecordStream, kGuidedStream}) {
    const StreamDescriptor* d = find_descriptor(s.resource, off);
    if (d != nullptr && d->size != 0) return true;
  }
  return false;
}

StrandSet groom_part_clone(const StrandSet& s) {
  StrandSet c;
  c.resource = groom_part_clone(s.resource);
  c.base_slot = s.base_slot;
  c.table_offset = s.table_offset;
  c.stream_area_size = s.stream_area_size;
  return c;
}

}  // namespace vh::format
