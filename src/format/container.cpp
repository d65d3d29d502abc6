/*
 * Opens relocatable resource images into a `Resource`, checks every offset read from them, serves
 * stream lookups and rebuilds the stream area. open_resource reads the fixup table from the tail
 * named by the 16 metadata bytes and keeps the image. locate_streams then reads `base` from a
 * pointer slot listed in that table and fills `descriptors`, which every stream lookup searches by
 * the entry's header offset. A rebuild calls rebuild_streams to copy the header and lay out the
 * streams, then finish_with_fixups to append the old fixup table and make new metadata.
 */
#include "format/container.hpp"

#include <cstdio>
#include <numeric>
#include <string>

#include "core/errors.hpp"
#include "core/parallel.hpp"

namespace vh::format {

namespace {

// Formats `v` in lowercase hex without a prefix, for error text; 24 bytes hold the 16 digits of
// any 64-bit value plus the terminator.
std::string hex_lower(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// The bytes [at, at + n) of a buffer of `len` bytes, without wrap-around.
inline bool inside(std::uint64_t at, std::uint64_t n, std::uint64_t len) noexcept {
  // The sum is overflow-checked, so at = 2^64 - 4 with n = 8 is refused instead of wrapping to 4
  // and passing `end <= len`; n = 0 at at = len is accepted.
  std::uint64_t end;
  return !__builtin_add_overflow(at, n, &end) && end <= len;
}

// Turns a lookup miss into an internal fault, since callers name streams by fixed header offsets
// rather than by values read from the image.
const StreamDescriptor& descriptor_or_fault(const Resource& r, std::uint64_t key) {
  const StreamDescriptor* d = find_descriptor(r, key);
  if (d == nullptr) fault(kMissingDescriptorText);
  return *d;
}

// Copies a stream into N-byte elements with memcpy and drops a trailing partial element: a 20-byte
// stream with N = 8 gives two elements.
template <std::size_t N>
vec<std::array<std::uint8_t, N>> stream_elements(const Resource& r, std::uint64_t key) {
  Bytes s = stream_slice(r, key);
  vec<std::array<std::uint8_t, N>> out(s.size() / N);
  if (!out.empty()) std::memcpy(out.data(), s.data(), out.size() * N);
  return out;
}

}  // namespace

namespace {
// The fixup table and sizes of an image (its bytes not taken).
Resource open_header(Bytes image, Bytes meta) {
  // The metadata's first two u32 words are the fixup table's offset and size; both are widened to
  // 64 bits, so their sum below cannot wrap.
  if (meta.size() != 16) value_error(kMetaSizeText);
  const std::uint64_t fixup_offset = load_u32(meta.data());
  const std::uint64_t fixup_size = load_u32(meta.data() + 4);
  // The fixup table must end exactly at the image end and hold whole u32 words: a 1000-byte image
  // with offset 992 and size 8 gives two fixups.
  if (fixup_offset + fixup_size != image.size() || fixup_size % 4 != 0) value_error(kSizesDisagreeText);
  Resource r;
  r.fixups.resize(fixup_size / 4);
  for (std::size_t i = 0; i < r.fixups.size(); ++i) r.fixups[i] = load_u32(image.data() + fixup_offset + 4 * i);
  std::memcpy(r.meta.data(), meta.data(), 16);
  // Header and descriptor reads are bounded by data_end so they stop short of the fixup table;
  // base stays 0 until locate_streams sets it.
  r.data_end = fixup_offset;
  r.base = 0;
  return r;
}
}  // namespace

// The caller's bytes are copied only after open_header has accepted them, so a refused image is
// never copied.
Resource open_resource(Bytes image, Bytes meta) {
  Resource r = open_header(image, meta);
  r.data.assign(image.begin(), image.end());
  return r;
}

// The sizes are read through a span over `image` before it is moved into the resource, because the
// move empties it.
Resource open_resource(vec<std::uint8_t>&& image, Bytes meta) {
  Resource r = open_header(Bytes(image.data(), image.size()), meta);
  r.data = std::move(image);
  return r;
}

// A linear scan of the fixup table: a slot counts as a pointer only if its header offset is
// listed, and offsets at or above 2^32 never match a u32 word.
std::uint64_t read_fixup_pointer(const Resource& r, std::uint64_t x) {
  bool listed = false;
  for (std::uint32_t w : r.fixups) {
    if (w == x) {
      listed = true;
      break;
    }
  }
  if (!listed) error_from_string("No relocation at " + hex_lower(x));
  // The 8 bytes must end by data_end, so the pointer is never read out of the fixup table itself.
  if (!inside(x, 8, r.data_end)) value_error(kShorterText);
  return load_u64(r.data.data() + x);
}

std::uint32_t header_u32(const Resource& r, std::uint64_t at) {
  // Also refuses a data_end beyond the buffer, because `Resource` fields are public and the bound
  // on `at` alone would then not keep the read inside `data`.
  if (!inside(at, 4, r.data_end) || r.data_end > r.data.size()) value_error(kShorterText);
  return load_u32(r.data.data() + at);
}

std::uint64_t header_u64(const Resource& r, std::uint64_t at) {
  if (!inside(at, 8, r.data_end) || r.data_end > r.data.size()) value_error(kShorterText);
  return load_u64(r.data.data() + at);
}

// Computes lcm(a, 256) as a * (256 / gcd(a, 256)): alignment 0 or 1 gives 256, 16 gives 256, and
// 384 (gcd 128) gives 768.
std::uint64_t stream_unit(std::uint32_t alignment) noexcept {
  const std::uint64_t a = alignment == 0 ? 1 : alignment;
  return a * (256 / std::gcd(a, std::uint64_t{256}));
}

namespace {
// Rebuild padding stays below kMaxStreamUnit per stream.
void refuse_huge_alignment(std::uint32_t alignment) {
  // Uses the same stream_unit as the rebuild, so an alignment accepted here makes that rebuild pad
  // a stream by less than kMaxStreamUnit bytes.
  if (stream_unit(alignment) > kMaxStreamUnit)
    error_from_string("The resource is damaged: a stream asks for an alignment of " + std::to_string(alignment) +
                      " bytes");
}
}  // namespace

void read_descriptors(Resource& r, std::uint64_t start, std::uint64_t end, std::uint64_t stride) {
  VH_ASSERT(stride == 12 || stride == 16, "descriptor entries are 12 or 16 bytes");
  VH_ASSERT(start <= end && (end - start) % stride == 0, "a descriptor table holds whole entries");
  // Entries are read only below `end`, so bounding `end` by data_end keeps every 12- or 16-byte
  // entry read inside the data.
  if (end > r.data_end) value_error(kShorterText);
  const std::uint64_t len = r.data.size();
  // A base beyond the buffer would make every stream position computed below start outside the
  // image.
  if (r.base > len) value_error(kStreamPastEndText);
  // Built aside and moved into r.descriptors only after every entry has passed, so a throw leaves
  // the previous descriptors in place.
  vec<StreamDescriptor> list;
  list.reserve((end - start) / stride);
  for (std::uint64_t at = start; at < end; at += stride) {
    const std::uint8_t* p = r.data.data() + at;
    StreamDescriptor d;
    d.offset = load_u32(p);
    d.size = load_u32(p + 4);
    d.alignment = load_u32(p + 8);
    d.offset_copy = stride == 16 ? load_u32(p + 12) : 0;
    d.descriptor_offset = at;
    // A rebuild uses word_count to decide whether to rewrite the entry's fourth word.
    d.word_count = stride / 4;
    std::uint64_t first;
    // base + offset is overflow-checked and the stream must lie inside the whole buffer: base 700,
    // offset 100 and size 50 need at least 850 bytes.
    if (__builtin_add_overflow(r.base, std::uint64_t{d.offset}, &first) || !inside(first, d.size, len))
      value_error(kStreamPastEndText);
    // Empty streams are never padded, so only a stream with content is held to the cap here;
    // a rebuild that gives an empty stream content checks it there.
    if (d.size > 0) refuse_huge_alignment(d.alignment);
    list.push_back(d);
  }
  r.descriptors = std::move(list);
}

void locate_streams(Resource& r, const StreamTable& table) {
  // Going through read_fixup_pointer requires the slot to be listed in the fixup table and to end
  // inside the data.
  const std::uint64_t base = read_fixup_pointer(r, table.base_slot);
  if (base < table.header_end) value_error("The resource is damaged: its stream area starts inside the header");
  // read_descriptors reads r.base, so the new base is set first and put back if the table is
  // refused, leaving r unchanged on failure.
  const std::uint64_t old_base = r.base;
  r.base = base;
  try {
    read_descriptors(r, table.start, table.end, table.stride);
  } catch (...) {
    r.base = old_base;
    throw;
  }
}

// Returns the first entry whose header offset equals `key`, by linear search; null when none
// matches.
const StreamDescriptor* find_descriptor(const Resource& r, std::uint64_t key) noexcept {
  for (const StreamDescriptor& d : r.descriptors)
    if (d.descriptor_offset == key) return &d;
  return nullptr;
}

Bytes stream_slice(const Resource& r, std::uint64_t key) {
  const StreamDescriptor& d = descriptor_or_fault(r, key);
  std::uint64_t first;
  // Repeats the open-time bounds check because base and descriptors are public fields that may
  // have changed since.
  if (__builtin_add_overflow(r.base, std::uint64_t{d.offset}, &first) || !inside(first, d.size, r.data.size()))
    fault("a stream lies outside its resource");
  return Bytes(r.data.data() + first, d.size);
}

// Copies whole u32 words; a 10-byte stream gives two words.
vec<std::uint32_t> stream_words(const Resource& r, std::uint64_t key) {
  Bytes s = stream_slice(r, key);
  vec<std::uint32_t> out(s.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), s.data(), out.size() * 4);
  return out;
}

// Three u32 words per 12-byte record; trailing bytes short of a record are dropped.
vec<std::array<std::uint32_t, 3>> stream_records(const Resource& r, std::uint64_t key) {
  Bytes s = stream_slice(r, key);
  vec<std::array<std::uint32_t, 3>> out(s.size() / 12);
  if (!out.empty()) std::memcpy(out.data(), s.data(), out.size() * 12);
  return out;
}

vec<std::array<std::uint8_t, 8>> first_stream_pairs(const Resource& r) { return stream_elements<8>(r, 4); }

vec<SimQuad> sim_quads(const Resource& r) {
  // Ties the memcpy below to the struct layout, so each 16-byte block fills exactly one SimQuad.
  static_assert(sizeof(SimQuad) == 16);
  Bytes s = stream_slice(r, 312);
  vec<SimQuad> out(s.size() / 16);
  if (!out.empty()) std::memcpy(out.data(), s.data(), out.size() * 16);
  return out;
}

vec<std::uint8_t> rebuild_streams(const Resource& r, std::span<const StreamReplacement> replacements) {
  VH_ASSERT(r.base <= r.data.size(), "the stream area starts inside its image");
  // The source of every descriptor's stream: the last replacement naming it, else the old one.
  vec<Bytes> sources(r.descriptors.size());
  for (std::size_t i = 0; i < r.descriptors.size(); ++i) {
    const StreamDescriptor& d = r.descriptors[i];
    const StreamReplacement* rep = nullptr;
    // Scanning backwards makes the last replacement for a name win; replacements naming no
    // descriptor are never matched.
    for (std::size_t k = replacements.size(); k-- > 0;) {
      if (replacements[k].descriptor_offset == d.descriptor_offset) {
        rep = &replacements[k];
        break;
      }
    }
    // Replacement bytes are borrowed, so they must outlive this call; streams without a
    // replacement are read from the old image.
    sources[i] = rep ? rep->bytes : stream_slice(r, d.descriptor_offset);
  }
  // Lay the streams out first, so the image is allocated once and the offsets are known to
  // fit their 32-bit words.
  vec<std::uint64_t> offsets(r.descriptors.size());
  std::uint64_t at = 0;  // relative to base
  constexpr std::uint64_t kWordLimit = 0xFFFFFFFFull;
  for (std::size_t i = 0; i < r.descriptors.size(); ++i) {
    const std::uint64_t n = sources[i].size();
    // Only non-empty streams are aligned: after a 300-byte stream at 0, a stream with unit 256
    // starts at 512, while an empty stream keeps the running offset.
    if (n > 0) {
      refuse_huge_alignment(r.descriptors[i].alignment);
      const std::uint64_t unit = stream_unit(r.descriptors[i].alignment);
      at = (at + unit - 1) / unit * unit;  // at <= 2^32 + unit: no overflow
    }
    // Each offset and size must fit its u32 descriptor word; the area may end exactly at 2^32 but
    // not beyond.
    if (at > kWordLimit || n > kWordLimit || at + n > kWordLimit + 1)
      value_error("The rebuilt streams don't fit the resource's 32-bit offsets");
    offsets[i] = at;
    at += n;
  }
  std::uint64_t total;
  // The header copy of `base` bytes precedes the stream area, so the image length is base plus the
  // laid-out size.
  if (__builtin_add_overflow(r.base, at, &total)) value_error("The rebuilt streams don't fit the resource's 32-bit offsets");
  check_allocation(total, 1, "The rebuilt resource is too large");
  // Room for what the rebuilds append (the old trailer and fixup table, padding), so the image
  // is not moved again.
  vec<std::uint8_t> out;
  out.reserve(total + (r.data.size() - r.base) + 32);
  out.resize(total, 0);
  // The header is copied as-is; each stream's descriptor entry in this copy is then overwritten in
  // the loop below.
  if (r.base) std::memcpy(out.data(), r.data.data(), r.base);
  for (std::size_t i = 0; i < r.descriptors.size(); ++i) {
    const StreamDescriptor& d = r.descriptors[i];
    par::copy(out.data() + r.base + offsets[i], sources[i].data(), sources[i].size());  // large ones by the pool
    const std::uint64_t entry = d.descriptor_offset;
    // Keeps the rewritten entry inside the header copy, so writing it cannot land in stream bytes
    // already placed.
    VH_ASSERT(inside(entry, 4 * d.word_count, r.base), "a descriptor entry lies inside the header");
    std::uint8_t* p = out.data() + entry;
    store_u32(p, static_cast<std::uint32_t>(offsets[i]));
    store_u32(p + 4, static_cast<std::uint32_t>(sources[i].size()));
    store_u32(p + 8, d.alignment);
    // A 16-byte entry's fourth word receives the new offset as well.
    if (d.word_count == 4) store_u32(p + 12, static_cast<std::uint32_t>(offsets[i]));
  }
  return out;
}

Meta make_meta(std::uint32_t fixup_offset, std::uint32_t fixup_size) noexcept {
  Meta m{};
  store_u32(m.data(), fixup_offset);
  store_u32(m.data() + 4, fixup_size);
  return m;
}

// The fixup table holds header offsets and the rebuild copies the header unchanged, so the old
// table is appended as-is after the new data.
ResourceBytes finish_with_fixups(vec<std::uint8_t>&& out, const Resource& r) {
  VH_ASSERT(r.data_end <= r.data.size(), "the fixup table lies inside its image");
  const std::uint64_t fixup_size = r.data.size() - r.data_end;
  const std::uint64_t fixup_offset = out.size();
  // Both values must fit the u32 words of the metadata.
  if (fixup_offset > 0xFFFFFFFFull || fixup_size > 0xFFFFFFFFull)
    value_error("The rebuilt resource doesn't fit the 32-bit sizes of its metadata");
  ResourceBytes result;
  result.data = std::move(out);
  result.data.insert(result.data.end(), r.data.begin() + static_cast<std::ptrdiff_t>(r.data_end), r.data.end());
  result.meta = make_meta(static_cast<std::uint32_t>(fixup_offset), static_cast<std::uint32_t>(fixup_size));
  return result;
}

// Copies each field, so the clone owns its own buffers.
Resource groom_part_clone(const Resource& r) {
  Resource c;
  c.data = r.data;
  c.fixups = r.fixups;
  c.descriptors = r.descriptors;
  c.meta = r.meta;
  c.data_end = r.data_end;
  c.base = r.base;
  return c;
}

namespace {
int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool meta_from_hex(std::span<const char> text, vec<std::uint8_t>& out) {
  out.clear();
  // `out` is cleared first; on false it keeps the bytes of the pairs parsed before the bad one.
  if (text.size() % 2 != 0) return false;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const char a = text[i], b = text[i + 1];
    int v;
    // A '+' pair stands for one digit: "+a" gives 10, while "1F" gives 31.
    if (a == '+') {
      v = hex_digit(b);
    } else {
      const int hi = hex_digit(a), lo = hex_digit(b);
      v = hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
    }
    if (v < 0) return false;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return true;
}

}  // namespace vh::format
