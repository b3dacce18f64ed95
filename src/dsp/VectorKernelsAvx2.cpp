// The same kernels as VectorKernels.cpp, compiled for AVX2 with fused
// multiply-adds (this file alone gets -mavx2 -mfma). Only called where the
// CPU has both; see vectorKernels().

#include "dsp/VectorKernels.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace dyn
{

#if defined(__AVX2__) && defined(__FMA__)

namespace avx2
{
#define KTR_VECTOR_BYTES 32
#include "dsp/VectorKernelsImpl.h"
#undef KTR_VECTOR_BYTES
} // namespace avx2

const VectorKernels* avx2VectorKernels() noexcept
{
    static const VectorKernels kernels { avx2::symmetricFir, avx2::interleave,
                                           avx2::deinterleave, avx2::addCentre, avx2::firPeak, avx2::phasePeak, avx2::crest,
                                           avx2::crestPeak, avx2::warmCurve, avx2::tapeCurve, avx2::needDb,
                                           avx2::reductionGain, avx2::applyGain, avx2::weightedEnergy, avx2::bassReading,
                                           avx2::allPassAndBlock, avx2::averageReduction, avx2::runningMax, avx2::maxFromEnd, "avx2+fma" };
    return &kernels;
}

#else

const VectorKernels* avx2VectorKernels() noexcept
{
    return nullptr;
}

#endif

} // namespace dyn
