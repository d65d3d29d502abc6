// The survey classifier's tree table, built into the module: 200 blocks of 61 nodes, each block
// a node count byte and then per node its feature (255 for a leaf), its right child index and its
// value as a little-endian float64, nodes in pre-order. The bytes are the project's own table,
// trained offline (training/survey_forest/, `make forest`) and embedded by the build from
// src/cloth/survey/survey_forest.bin; nothing is read from disk at run time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace vh::survey {

inline constexpr std::size_t kSurveyForestBytes = 122200;
inline constexpr double kSurveyForestBase = 0.34544407889560536;

// The embedded table, exactly kSurveyForestBytes long; static storage, read-only.
std::span<const std::uint8_t> survey_forest_table() noexcept;

}  // namespace vh::survey
