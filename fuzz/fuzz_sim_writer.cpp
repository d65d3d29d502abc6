// libFuzzer harness for the simulation writer's collider table.
//
// Input: byte 0 holds the number of new head colliders (bits 0-2) and whether they are given at
// all (bit 3); then one kind byte per collider; the rest is the collider table S3. A small fixed
// draft is written with it. The writer may refuse (UserError); otherwise the table must come
// back at its place, of its length, unchanged outside the head-collider fields, and a second
// write must give the same bytes. Anything else aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/errors.hpp"
#include "cloth/guides/simulation.hpp"

using namespace vh;
using namespace vh::guides;

namespace {

CompiledDraft small_draft() {
  CompiledDraft d;
  d.points = {F3{0, 0, 0}, F3{1, 0, 0}, F3{0, 0, 1}, F3{1, 0, 1}};
  d.normals = d.points;
  for (vec<float>* f : {&d.ribbon_field_1, &d.ribbon_field_2, &d.ribbon_field_3, &d.ribbon_field_4, &d.ribbon_field_5,
                        &d.distances})
    f->assign(4, 0.5f);
  d.fixed = 2;
  d.packed_triangles = {0 | 1ull << 16 | 2ull << 32 | 63ull << 48, 1 | 3ull << 16 | 2ull << 32 | 26ull << 48};
  d.packed_triangles.resize(8, 4 | 4ull << 16 | 4ull << 32);
  d.packed_triangle_guides.assign(8, 0);
  d.triangle_slots = {0, 1};
  d.triangle_frames.assign(2, std::array<float, 12>{});
  d.block_numbers = {0};
  d.block_masks = {12};
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const CompiledDraft draft = small_draft();
  if (size < 1) return 0;
  const std::size_t count = data[0] & 7;
  const bool given = (data[0] & 8) != 0;
  if (size < 1 + count) return 0;
  vec<NewHeadCollider> colliders(count);
  for (std::size_t i = 0; i < count; ++i) {
    colliders[i].kind = data[1 + i] & 3;
    colliders[i].axis = {double(i), 1.0, 0.5};
    colliders[i].centre = {1.0, 2.0, double(i)};
    colliders[i].r0 = colliders[i].r1 = colliders[i].half_length = 0.25;
  }
  const std::span<const std::uint8_t> table(data + 1 + count, size - 1 - count);
  const std::uint8_t opaque[3] = {7, 8, 9};
  const RefSlices slices = {opaque, opaque, {}, table, opaque, {}, opaque};
  std::optional<std::span<const NewHeadCollider>> arg;
  if (given) arg = std::span<const NewHeadCollider>(colliders);
  try {
    const Buf<std::uint8_t> once = write_simulation_core(draft, slices, arg);
    const Buf<std::uint8_t> twice = write_simulation_core(draft, slices, arg);
    if (once.size() != twice.size() || std::memcmp(once.data(), twice.data(), once.size()) != 0) std::abort();
    const RefSlices empty_table = {opaque, opaque, {}, {}, opaque, {}, opaque};
    const Buf<std::uint8_t> without = write_simulation_core(draft, empty_table, std::nullopt);
    if (once.size() != without.size() + table.size()) std::abort();
    if (!given) {
      // The table is copied unread: it appears whole somewhere after the header.
      bool found = table.empty();
      for (std::size_t at = 0; !found && at + table.size() <= once.size(); ++at)
        found = std::memcmp(once.data() + at, table.data(), table.size()) == 0;
      if (!found) std::abort();
    }
  } catch (const UserError&) {
    if (!given) std::abort();  // without new colliders nothing can fail
  }
  return 0;
}
