// libFuzzer harness for the follow and the guided groom: StrandFollow reading and placement (in
// single and double precision), GuidedGroom loading with its views, writing edited strands and
// regroom, over mutated resource sets.
//
// Input: byte 0 picks the target (bits 0-1: 0 follow read + place + place_play, 1 load + views,
// 2 load + write, 3 load + regroom) and the flags (bit 2 complex_structure, bit 3 mesh_driven,
// bit 4 a bind resource given, bits 5 and 6 repoint the size record at T + 24 of the groom (5)
// or the bind set (6): at 0, into the stream area, at the trailer's first or last four bytes,
// three bytes before its end, or anywhere, picked by edit byte 13). Then five chunks, each a u32 length L, a byte of fixup words and
// L bytes: the groom, simulation, bind set and bind resource images (metadata made to agree, as
// the container fuzzer's "agreeing" inputs) and the head's level-0 points (float64 rows; the
// triangles (0, 1, 2) and (1, 2, 3)). The rest drives the edit: per strand an action (drop,
// keep, keep and add a copy beside it, keep with its points moved) and point offsets.
// Refusals (UserError) are normal; anything else (an internal fault, a sanitizer report) aborts,
// and so does a written or regroomed groom or bind set that does not open again.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "core/errors.hpp"
#include "groom/follow/follow.hpp"
#include "groom/follow/rods.hpp"
#include "format/bind_resource.hpp"
#include "format/container.hpp"
#include "format/sim_resource.hpp"
#include "format/strand_set.hpp"
#include "groom/guided/guided_groom.hpp"
#include "groom/guided/write_strands.hpp"
#include "groom/regroom/regroom_result.hpp"
#include "strands/head.hpp"

using namespace vh;
namespace fmt = vh::format;

namespace {

constexpr std::size_t kMaxPoints = 1u << 16;  // edited points: keeps one input well under a second

struct Reader {
  const std::uint8_t* at;
  std::size_t left;
  bool chunk(fmt::Bytes& image, fmt::Meta& meta) {
    if (left < 5) return false;
    std::uint32_t n;
    std::memcpy(&n, at, 4);
    const std::uint32_t fixup_words = at[4];
    at += 5;
    left -= 5;
    n = static_cast<std::uint32_t>(std::min<std::size_t>(n, left));
    image = fmt::Bytes(at, n);
    at += n;
    left -= n;
    const std::uint32_t fixup = std::min<std::uint32_t>(4u * fixup_words, n / 4 * 4);
    meta = fmt::make_meta(n - fixup, fixup);
    return true;
  }
  std::uint8_t byte(std::size_t i) const { return left ? at[i % left] : 0; }
};

vec<P3> head_points(const fmt::Bytes& b) {
  vec<P3> out(std::min<std::size_t>(b.size() / 24, strands::kMaxHeadVertices));
  if (!out.empty()) std::memcpy(static_cast<void*>(out.data()), b.data(), out.size() * 24);
  for (P3& p : out)
    for (double& v : p)
      if (!std::isfinite(v)) v = 0.0;
  return out;
}

// The regroom bakes lighting over a 2 mm grid around the strands and the head: a box of metres
// is refused only at the allocation cap, after seconds of work. Inputs stay head-sized.
bool head_sized(std::span<const P3> a, std::span<const P3> b) {
  constexpr double kSide = 0.25;
  P3 lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
  for (auto s : {a, b})
    for (const P3& p : s)
      for (int k = 0; k < 3; ++k) {
        if (!(std::fabs(p[k]) < 1e6)) return false;
        lo[k] = std::min(lo[k], p[k]);
        hi[k] = std::max(hi[k], p[k]);
      }
  return hi[0] - lo[0] < kSide && hi[1] - lo[1] < kSide && hi[2] - lo[2] < kSide;
}

// A copy of a strand set image (meta from its fixup size, as the chunks have it) whose pointer
// at T + 24 names the place `pick` selects; other images come back unchanged.
vec<std::uint8_t> with_trailer_pointer(fmt::Bytes image, const fmt::Meta& meta, std::uint8_t pick) {
  vec<std::uint8_t> out(image.begin(), image.end());
  if (out.size() < 4) return out;
  const std::uint32_t layout = fmt::load_u32(out.data());
  if (layout > 1) return out;
  const std::uint64_t t = layout == 0 ? 644 : 332, slot = layout == 0 ? 636 : 316;
  const std::uint64_t data_end = fmt::load_u32(meta.data());
  if (t + 48 > data_end || data_end > out.size()) return out;
  const std::uint64_t base = fmt::load_u64(out.data() + slot);
  const std::uint64_t trailer = (base + fmt::load_u32(out.data() + slot - 4) + 15) / 16 * 16;
  const std::uint64_t places[6] = {0, base, trailer, data_end - 4, data_end - 3, std::uint64_t{pick} * 4099};
  fmt::store_u64(out.data() + t + 24, places[pick % 6]);
  return out;
}

// A strand set a write or regroom returned must open again.
void reopens(const fmt::ResourceBytes& b) {
  try {
    fmt::open_strand_set(fmt::Bytes(b.data.data(), b.data.size()), fmt::Bytes(b.meta.data(), b.meta.size()));
  } catch (const UserError&) {
    std::abort();
  }
}

void follow_target(const fmt::StrandSet& groom, const fmt::Resource& sim, bool complex_structure) {
  follow::StrandFollow f = follow::read_strand_follow(groom, sim, complex_structure);
  std::uint64_t top = f.resolved ? f.resolved->highest_guide_point + 1 : 1;
  top = std::min<std::uint64_t>(top, 1u << 14);  // past it placement refuses the rows
  Buf<F3> gp(top);
  Buf<follow::F4> fr(top);
  Buf<P3> gp64(top);
  Buf<follow::D4> fr64(top);
  for (std::size_t i = 0; i < top; ++i) {
    gp[i] = {0.01f * static_cast<float>(i % 97), 0.02f, -0.003f * static_cast<float>(i % 13)};
    fr[i] = {0.0f, 0.6f, 0.0f, 0.8f};
    gp64[i] = {gp[i][0], gp[i][1], gp[i][2]};
    fr64[i] = {0.0, 0.6, 0.0, 0.8};
  }
  Buf<F3> a = follow::place_strand_follow(f, gp, fr);
  Buf<F3> b = follow::place_play_follow(f, gp64, fr64);
  if (a.size() != b.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  Reader in{data + 1, size - 1};
  fmt::Bytes images[5];
  fmt::Meta metas[5];
  for (int i = 0; i < 5; ++i)
    if (!in.chunk(images[i], metas[i])) return 0;
  const bool complex_structure = mode & 4, mesh_driven = mode & 8, with_bind_res = mode & 16;
  vec<std::uint8_t> repointed[2];
  for (int k = 0; k < 2; ++k) {
    if (!(mode & (32 << k))) continue;
    repointed[k] = with_trailer_pointer(images[2 * k], metas[2 * k], in.byte(13));
    images[2 * k] = fmt::Bytes(repointed[k].data(), repointed[k].size());
  }
  try {
    fmt::StrandSet groom = fmt::open_strand_set(images[0], metas[0]);
    fmt::Resource sim = fmt::open_sim_resource(images[1], metas[1]);
    if ((mode & 3) == 0) {
      follow_target(groom, sim, complex_structure);
      return 0;
    }
    fmt::StrandSet bind = fmt::open_strand_set(images[2], metas[2]);
    std::optional<fmt::Resource> bind_res;
    if (with_bind_res) bind_res.emplace(fmt::open_bind_resource(images[3], metas[3]));
    guided::GuidedGroom g =
        guided::load_guided_groom(groom, sim, bind, bind_res ? &*bind_res : nullptr, mesh_driven, complex_structure);
    const vec<P3> hp = head_points(images[4]);
    if ((mode & 3) == 1) {
      guided::guides_on_head(g, hp);
      guided::head_strands(g, hp);
      return 0;
    }
    guided::HeadStrands cur = guided::head_strands(g, hp);
    if (cur.points.size() > kMaxPoints) return 0;
    if ((mode & 3) == 2) {
      vec<std::uint64_t> counts(cur.counts.begin(), cur.counts.end());
      Buf<P3> pts(cur.points.size());
      std::copy(cur.points.begin(), cur.points.end(), pts.begin());
      for (std::size_t i = 0; i < pts.size() && i < in.left; ++i)
        pts[(i * 7919) % pts.size()][i % 3] += (static_cast<int>(in.byte(i)) - 128) * 2e-5;
      // Sometimes one point moves from a strand to the next: the totals stay, the shapes do not.
      if (counts.size() > 1 && (in.byte(0) & 1) && counts[in.byte(1) % (counts.size() - 1)] > 1) {
        const std::size_t k = in.byte(1) % (counts.size() - 1);
        --counts[k];
        ++counts[k + 1];
      }
      reopens(guided::write_groom_strands(g, pts, counts, hp).groom);
      return 0;
    }
    if (hp.size() < 4 || !head_sized(cur.points, hp)) return 0;
    const std::array<Tri, 2> tris{Tri{0, 1, 2}, Tri{1, 2, 3}};
    const std::array<strands::UvCorners, 2> uvs{};
    const strands::HeadLodInput level{hp, tris, uvs};
    const strands::StrandHead head = strands::strand_head_new({&level, 1});
    vec<P3> pts;
    vec<std::uint64_t> counts;
    std::size_t at = 0;
    for (std::size_t k = 0; k < cur.counts.size(); ++k) {
      const std::size_t c = cur.counts[k];
      const std::uint8_t action = in.byte(k);
      const std::span<const P3> s(cur.points.data() + at, c);
      at += c;
      if ((action & 3) == 0) continue;
      for (const P3& p : s) pts.push_back(p);
      if ((action & 3) == 3)
        for (std::size_t i = 1; i < c; ++i) pts[pts.size() - c + i][0] += (action >> 2) * 1e-4;
      counts.push_back(c);
      if ((action & 3) == 2) {
        for (const P3& p : s) pts.push_back(P3{p[0] + 0.003, p[1] - 0.002, p[2]});
        counts.push_back(c);
      }
    }
    const regroom::RegroomResult r = regroom::regroom_strands(g, pts, counts, head, 1 + (in.byte(7) & 1), 1.0, in.byte(3));
    reopens(r.groom);
    reopens(r.bind);
  } catch (const UserError&) {
  }
  return 0;
}
