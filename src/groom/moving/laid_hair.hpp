// The laid-out hair of the moving lay-out: still strands with their packed codes, moving
// strands tied to the simulated guides of their class, their follow data and the rebuilt
// simulation resource. One immutable record per lay-out; every per-strand list is in laid
// order (the lay-out's seeded strand order).
//
// Classes: 0 a still strand, 1 or 2 a moving strand. N laid strands, S still, M = N - S moving.
// Invariants the lay-out keeps and the readers rely on: `counts` and `classes` have N entries
// and the counts add up to the rows of `points`; the still lists have S entries; the guide
// triples and the follow one entry per moving strand, the follow's counts being theirs.
#pragma once
#include <cstdint>
#include <memory>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"
#include "groom/follow/follow.hpp"
#include "format/container.hpp"
#include "groom/moving/clusters.hpp"

namespace vh::moving {

// The metadata of a laid-out simulation resource; fields named after their dictionary keys.
struct SimMeta {
  std::uint64_t SimStrandsTotalCount = 0;
  std::uint64_t RodSimPointCount = 0;
  std::uint64_t InterpolatedRenderPointCount = 0;
  std::uint64_t SkinOnlyRenderPointCount = 0;
  std::uint64_t SkinOnlyRenderStrandCount = 0;
  std::uint64_t TotalRenderStrandCount = 0;
  std::uint64_t TotalRenderSegmentCount = 0;
  std::uint64_t RenderStrandsDecimationBlockSize = 0;
  P3 SkinOnlyGridSize{};
  P3 SkinOnlyGridCenter{};
  P3 DisplacementGridCenter{};
  double DisplacementGridLength = 0.0;
  double SimToRenderStrandRatio = 0.0;
};

struct LaidHair {
  Buf<std::uint32_t> counts;             // per laid strand: its point count
  Buf<std::uint8_t> classes;             // per laid strand: 0, 1 or 2
  Buf<P3> points;                        // per laid point, strand after strand, root first
  Buf<P3> still_roots;                   // per still strand
  Buf<std::uint8_t> root_stream;         // groom stream 196: the still roots, encoded
  Buf<std::uint8_t> code_stream_x;       // groom streams 212, 228, 244: the still strands'
  Buf<std::uint8_t> code_stream_y;       //   packed codes (root not stored)
  Buf<std::uint8_t> code_stream_z;
  Buf<std::uint32_t> still_code_bits;    // per still strand: bits per coordinate
  Buf<std::uint64_t> still_code_offsets; // per still strand: byte offset in each code stream
  Buf<GuideTriple> guide_triples;        // per moving strand: guide numbers within its class
  Buf<GuideShape> class1_guides;
  Buf<GuideShape> class2_guides;
  format::ResourceBytes sim_bytes;       // the rebuilt simulation resource and its meta
  // The moving strands' follow, in laid order; never null in a lay-out's record, and shared
  // (never changed) with the StrandFollow objects that `on_head` hands out.
  std::shared_ptr<const follow::StrandFollow> follow;
  format::Resource sim;                  // the same simulation resource, opened
  double max_error = 0.0;                // largest error of the follow fitting, metres
  SimMeta sim_meta;
  std::uint64_t blocks = 0;              // eight-guide blocks: ceil(k1 / 8) + ceil(k2 / 8)
};

// The longest distance between consecutive points of one guide (seven per guide, none
// joining two guides), over all guides; NaN distances are skipped; 0 without guides.
double max_segment_length(std::span<const GuideShape> guides) noexcept;

}  // namespace vh::moving
