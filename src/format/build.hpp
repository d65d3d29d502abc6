// Texts of the checks on the caller's relations that the writers over templates share.
#pragma once

namespace vh::format {

// Followed by a space and the CPU offset.
inline constexpr const char* kSimCpuNotRelocatedText = "The simulation template doesn't relocate CPU array";

}  // namespace vh::format
