// The moving lay-out: a strand set laid out as the engine's hair with moving strands.
//
// The strands are put in a seeded order (the laid order), those at least max(still_below,
// 5 mm) long move with the simulation; the moving ones are split at their median length into
// classes 1 and 2, every class gets one point count, every strand is resampled to it, and each
// moving class is clustered into simulated guides. The guides get frames and rest data, the
// still strands are packed as skin-only hair, 17 streams and 13 CPU arrays are written into a
// copy of the simulation template, and the follow of the moving strands is fitted to the new
// guides. Everything comes back as one immutable `LaidHair`.
//
//   LaidHair h = lay_out_moving(sim_template, points, counts, still_below, seed);  // ValueError texts
//
// Equal inputs and seeds give equal bytes at any thread count.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/memory.hpp"
#include "core/views.hpp"
#include "groom/follow/fit.hpp"
#include "format/container.hpp"
#include "groom/moving/laid_hair.hpp"

namespace vh::moving {

inline constexpr std::uint64_t kLaidOrderSeed = 0x910A2DEC89025CC1ull;
inline constexpr double kMinStillBelow = 0.005;
inline constexpr double kFitTolerance = 0.0005;
inline constexpr std::array<std::uint32_t, 8> kClassPointCounts = {3, 5, 8, 12, 21, 32, 48, 64};
inline constexpr const char* kGuideFoldsBackText =
    "Some moving strands fold back onto themselves: smooth them, or raise Still Below";
// The CPU arrays the lay-out writes (count-word offsets).
inline constexpr std::array<std::uint64_t, 13> kLaidCpuArrays = {420, 444, 504, 516, 528, 540, 552,
                                                                 564, 576, 588, 600, 612, 624};

using Quat = P4;  // (x, y, z, w), scalar last
using GuideFrames = std::array<Quat, 8>;

// The whole lay-out. ValueError with the texts of the lay-out, of the clustering, the packer,
// the opener and the fitting; refuses, before any work, a template that does not relocate one
// of the CPU arrays written here. Counts of zero are refused by the caller (every count is at
// least 1; a zero count is an internal fault). Runs its per-strand work on the worker pool.
LaidHair lay_out_moving(const format::Resource& sim_template, std::span<const P3> points,
                        std::span<const std::uint64_t> counts, double still_below, std::uint64_t seed);

// The point count of a strand class whose lengths have median `median`: the first of
// kClassPointCounts at least `floor` and at least ceil(median / 0.003) + 1 (a NaN median asks
// for nothing, a huge or infinite one for more than any entry), else 64.
std::uint32_t class_point_count(double median, std::uint32_t floor) noexcept;

// The eight frames of a guide: the frame of the segment ending at each point, the root sharing
// the first segment's frame, turned from +z along the guide by shortest arcs.
GuideFrames guide_frames(const GuideShape& guide) noexcept;

// The rest rotation of a segment of length `len` between frames a and b: len x (conj(a) x b),
// in float64 (the lay-out stores it rounded to float32).
Quat rest_rotation(const Quat& a, const Quat& b, double len) noexcept;

// guide_frames of every guide on the worker pool, in guide order.
Buf<GuideFrames> guide_frame_job(std::span<const GuideShape> guides);

// Bytes of a[0], b[0], a[1], b[1], ... (four little-endian bytes each) over the shorter list.
Buf<std::uint8_t> interleave_i32_pairs(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b);

// The lay-out's text of a fitting failure: its own fold-back text for FoldsBack, else the
// fitting's text.
std::string moving_fold_error_text(const follow::MovingStrandsError& e);

// The low 32 bits of every value (the input is consumed).
Buf<std::uint32_t> first_of_pairs(vec<std::uint64_t>&& values);

// `x` as Python's format(x, '.0f') spells it ("nan", "inf", "-inf", "-0", ...).
std::string python_fixed0(double x);

}  // namespace vh::moving
