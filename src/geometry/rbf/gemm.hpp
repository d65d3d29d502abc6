// The trailing-block product of the blocked LU: a22 -= l21 * u12 on column-major blocks that
// share one leading dimension `stride`. Runs the AVX2/FMA build of the product where the
// processor has it, else the baseline build; the choice is made once per process, so results
// repeat exactly on one machine whatever the thread count.
#pragma once

namespace vh::rbf {

void gemm_minus(const double* l21, const double* u12, double* a22, long rows, long inner, long cols, long stride);

}  // namespace vh::rbf
