// The trailing product built for AVX2 and FMA (this file alone is compiled with -mavx2 -mfma).
// Eigen is compiled here under a namespace of its own, so none of its code can be shared with
// the baseline build of the other files: processors without AVX2 never run an instruction of
// this file. Nothing else with inline code may be included here.
#if defined(VH_HAVE_AVX2_GEMM)
#define Eigen vh_eigen_avx2
#include <Eigen/Core>

namespace vh::rbf {

void gemm_minus_avx2(const double* l21, const double* u12, double* a22, long rows, long inner, long cols,
                     long stride) {
  using M = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;
  const Eigen::OuterStride<> s(stride);
  Eigen::Map<const M, 0, Eigen::OuterStride<>> l(l21, rows, inner, s);
  Eigen::Map<const M, 0, Eigen::OuterStride<>> u(u12, inner, cols, s);
  Eigen::Map<M, 0, Eigen::OuterStride<>> a(a22, rows, cols, s);
  a.noalias() -= l * u;
}

}  // namespace vh::rbf
#endif
