// Python views of a LaidHair record: the bodies of the class's read-only attributes (each
// builds a new object on every access, so changing it never changes the record) and the
// dictionary form of SimMeta, which `build` and regroom's metadata share.
#pragma once
#include "lib/python.hpp"
#include "groom/moving/laid_hair.hpp"

namespace vh::moving::py {

// A new dict of the 14 SimMeta keys in their fixed order ("InterpolationOffsetCount" repeats
// "InterpolatedRenderPointCount"); a failed insertion raises its Python error.
vh::py::Ref sim_meta_dict(const SimMeta& m);

// The attributes: `points` (float64 (P, 3) copy), `counts` (int64 copy), `blocks` (int),
// `max_segment_lengths` ([0.0, class 1, class 2]) and `top` (sim_meta_dict).
vh::py::Ref laid_hair_points(const LaidHair& h);
vh::py::Ref laid_hair_counts(const LaidHair& h);
vh::py::Ref laid_hair_blocks(const LaidHair& h);
vh::py::Ref laid_hair_max_segment_lengths(const LaidHair& h);
vh::py::Ref laid_hair_top(const LaidHair& h);

}  // namespace vh::moving::py
