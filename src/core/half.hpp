// IEEE 754 binary16 ("half") values as the stored formats keep them: conversion from a
// double rounds to nearest even once (no double rounding through binary32); widening is exact.
#pragma once
#include <cstdint>

namespace vh {

std::uint16_t half_from_double(double v) noexcept;
// Exact widening (through binary32, which holds every half exactly).
float half_to_float(std::uint16_t h) noexcept;
inline double half_to_double(std::uint16_t h) noexcept { return static_cast<double>(half_to_float(h)); }

}  // namespace vh
