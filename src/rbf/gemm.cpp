/*
 * Subtracts the product l21 * u12 from a22 in place, all three column-major with one shared column
 * stride, through Eigen maps. The first call chooses the AVX2 and FMA build when it was compiled
 * in and the processor has both, and the baseline build otherwise. The choice is kept in a
 * function-local static.
 */
#include "rbf/gemm.hpp"

#include <Eigen/Core>

namespace vh::rbf {

#if defined(VH_HAVE_AVX2_GEMM)
void gemm_minus_avx2(const double* l21, const double* u12, double* a22, long rows, long inner, long cols,
                     long stride);
#endif

namespace {

void gemm_minus_base(const double* l21, const double* u12, double* a22, long rows, long inner, long cols,
                     long stride) {
  using M = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;
  const Eigen::OuterStride<> s(stride);
  Eigen::Map<const M, 0, Eigen::OuterStride<>> l(l21, rows, inner, s);
  Eigen::Map<const M, 0, Eigen::OuterStride<>> u(u12, inner, cols, s);
  Eigen::Map<M, 0, Eigen::OuterStride<>> a(a22, rows, cols, s);
  // noalias writes the product straight into a with no temporary, so a22 must not overlap l21 or
  // u12.
  a.noalias() -= l * u;
}

using Gemm = void (*)(const double*, const double*, double*, long, long, long, long);

Gemm choose() {
#if defined(VH_HAVE_AVX2_GEMM)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return &gemm_minus_avx2;
#endif
  return &gemm_minus_base;
}

}  // namespace

void gemm_minus(const double* l21, const double* u12, double* a22, long rows, long inner, long cols, long stride) {
  // Initialised once, on the first call, and thread-safe by the language's rules for local
  // statics.
  static const Gemm gemm = choose();
  gemm(l21, u12, a22, rows, inner, cols, stride);
}

}  // namespace vh::rbf
