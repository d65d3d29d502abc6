/*
 * Routes the trailing LU product to one of two builds of the same body. The AVX2 build is used
 * when it is compiled in and the processor reports both AVX2 and FMA; otherwise the baseline
 * build, compiled here from the shared include, is used.
 */
#include "geometry/rbf/gemm.hpp"

#include <Eigen/Core>

namespace vh::rbf {

#if defined(VH_HAVE_AVX2_GEMM)
void gemm_minus_avx2(const double* l21, const double* u12, double* a22, long rows, long inner, long cols,
                     long stride);
#endif

namespace {

#define VH_GEMM_NAME gemm_minus_base
#include "geometry/rbf/gemm_body.inc"
#undef VH_GEMM_NAME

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
  // Being a function-local static, choose runs once with thread-safe initialisation, and every
  // later call goes to the same build.
  static const Gemm gemm = choose();
  gemm(l21, u12, a22, rows, inner, cols, stride);
}

}  // namespace vh::rbf
