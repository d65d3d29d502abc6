// libFuzzer harness for the resource container and the packed strand decoder.
//
// Input: byte 0 picks the stream table (strand set layout 0 or 1, simulation, bind) and, in
// bit 2, whether the metadata comes from the input (16 bytes after byte 0) or is made to
// agree with the image (fixup table size from byte 1, so more inputs pass the first check).
// The rest is the image. An image that opens is read stream by stream, its packed strands
// and bindings are decoded, and it is rebuilt, reopened and rebuilt again: the two rebuilds
// must agree. Refusals (UserError) are normal; anything else aborts.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/errors.hpp"
#include "format/container.hpp"
#include "format/encodings.hpp"
#include "format/packed.hpp"

using namespace vh;
using namespace vh::format;

namespace {

void exercise(Resource& r, const StreamTable& table) {
  std::uint64_t sum = 0;
  for (const StreamDescriptor& d : r.descriptors) {
    Bytes s = stream_slice(r, d.descriptor_offset);
    for (std::uint8_t b : s) sum += b;
    sum += stream_words(r, d.descriptor_offset).size();
  }
  if (find_descriptor(r, 452) && find_descriptor(r, 212) && find_descriptor(r, 228) && find_descriptor(r, 244)) {
    auto records = stream_records(r, 452);
    auto out = unpack_strands(records, stream_slice(r, 212), stream_slice(r, 228), stream_slice(r, 244), 1);
    sum += out.offsets.size();
  }
  if (find_descriptor(r, 4) && find_descriptor(r, 100)) {
    auto b = decode_bindings(stream_slice(r, 4), stream_slice(r, 100));
    sum += b.weights.size() + b.vertices.size();
    sum += first_stream_pairs(r).size();
  }
  if (find_descriptor(r, 312)) sum += sim_quads(r).size();
  ResourceBytes once = finish_with_fixups(rebuild_streams(r, {}), r);
  Resource again = open_resource(once.data, once.meta);
  locate_streams(again, table);
  ResourceBytes twice = finish_with_fixups(rebuild_streams(again, {}), again);
  if (twice.data != once.data || twice.meta != once.meta) std::abort();
  // A replaced stream reads back.
  if (!r.descriptors.empty()) {
    const std::uint8_t fill[5] = {1, 2, 3, 4, 5};
    StreamReplacement rep{r.descriptors[sum % r.descriptors.size()].descriptor_offset, Bytes(fill, 5)};
    ResourceBytes third = finish_with_fixups(rebuild_streams(r, {&rep, 1}), r);
    Resource back = open_resource(third.data, third.meta);
    locate_streams(back, table);
    Bytes s = stream_slice(back, rep.descriptor_offset);
    if (s.size() != 5 || std::memcmp(s.data(), fill, 5) != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const StreamTable tables[4] = {kStrandSetStreams[0], kStrandSetStreams[1], kSimStreams, kBindStreams};
  const StreamTable& table = tables[data[0] & 3];
  Meta meta{};
  Bytes image;
  if (data[0] & 4) {
    image = Bytes(data + 2, size - 2);
    const std::uint32_t fixup_size = std::min<std::uint32_t>(4u * (data[1] & 15), static_cast<std::uint32_t>(image.size() / 4 * 4));
    meta = make_meta(static_cast<std::uint32_t>(image.size() - fixup_size), fixup_size);
  } else {
    if (size < 17) return 0;
    std::memcpy(meta.data(), data + 1, 16);
    image = Bytes(data + 17, size - 17);
  }
  try {
    Resource r = open_resource(image, meta);
    locate_streams(r, table);
    exercise(r, table);
  } catch (const UserError&) {
  }
  return 0;
}
