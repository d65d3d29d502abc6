// Whole-set strand edits: cutting strands back to a target length (`fit_trimmed`), copying
// strands to the other side of a head (`fit_mirror`) and putting strands whose roots left the
// head back onto it (`fit_roots_to_skin`). Results keep strand order and are the same bits at
// any thread count.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"
#include "fit/fitter.hpp"

namespace vh::fit {

// --- trimming ---------------------------------------------------------------------------------

// How one strand is cut: the first `keep` points stay, followed by `end` when `trimmed`.
struct TrimCut {
  std::size_t keep = 0;
  P3 end{};
  bool trimmed = false;
};

// A strand longer than length * 1.001 (its arc length from the root) is cut to end at arc
// length `length` on its polyline; a non-finite length leaves it unchanged, a negative one counts
// as 0. `s` is scratch for the cumulative lengths.
TrimCut trim_strands_job(std::span<const P3> strand, double length, vec<double>& s);

struct TrimmedStrands {
  Buf<P3> points;
  Buf<std::int64_t> counts;
  std::size_t trimmed = 0;
};
// One length per strand.
TrimmedStrands trim_strands(const StrandBuffer& strands, std::span<const double> lengths);

// --- mirroring --------------------------------------------------------------------------------

struct MirroredStrands {
  Buf<P3> points;
  Buf<std::int64_t> counts;
  Buf<std::int64_t> sources;
};
// The strands not listed in `other`, then per entry of `own` a copy of that strand mirrored in
// the plane x = median x of the head points and moved so that its root sits on the head's
// closest point. Entries are strand numbers; with `own` non-empty the head needs points and a
// triangle (the entry checks it).
MirroredStrands mirror_strands(const StrandBuffer& strands, std::span<const std::size_t> own,
                               std::span<const std::size_t> other, std::span<const P3> points,
                               std::span<const Tri> triangles);

// --- roots back onto the skin -----------------------------------------------------------------

constexpr double kRootOffSkin = 5e-5;

struct RootsOnSkin {
  Buf<P3> points;
  std::size_t moved = 0;
};
// Moves every strand whose root lies farther than 5e-5 from the head rigidly so that the root
// sits on its closest head point; the others come back bit for bit. A root without a closest
// point (a non-finite coordinate) leaves its strand unchanged and uncounted. With strands the
// head needs a triangle (the entry checks it).
RootsOnSkin roots_to_skin(const StrandBuffer& strands, std::span<const P3> points, std::span<const Tri> triangles);

}  // namespace vh::fit
