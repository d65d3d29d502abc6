// The trailing product built for AVX2 and FMA (this file alone is compiled with -mavx2 -mfma).
// Eigen is compiled here under a namespace of its own, so none of its code can be shared with
// the baseline build of the other files: processors without AVX2 never run an instruction of
// this file. Nothing else with inline code may be included here.
#if defined(VH_HAVE_AVX2_GEMM)
#define Eigen vh_eigen_avx2
#include <Eigen/Core>

namespace vh::rbf {

#define VH_GEMM_NAME gemm_minus_avx2
#include "geometry/rbf/gemm_body.inc"
#undef VH_GEMM_NAME

}  // namespace vh::rbf
#endif
