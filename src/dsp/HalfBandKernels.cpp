#include "dsp/HalfBandKernels.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace dyn
{
namespace portable
{
#define KTR_VECTOR_BYTES 16
#include "dsp/HalfBandKernelsImpl.h"
#undef KTR_VECTOR_BYTES
} // namespace portable

const HalfBandKernels& portableHalfBandKernels() noexcept
{
    static const HalfBandKernels kernels { portable::symmetricFir, portable::interleave,
                                           portable::deinterleave, portable::addCentre, portable::firPeak, portable::phasePeak, portable::crest,
                                           portable::crestPeak, portable::warmCurve, portable::tapeCurve, portable::needDb,
                                           portable::reductionGain, portable::applyGain, "portable" };
    return kernels;
}

const HalfBandKernels& halfBandKernels() noexcept
{
    static const HalfBandKernels& chosen = []() -> const HalfBandKernels&
    {
       #if defined(__x86_64__) || defined(__i386__)
        __builtin_cpu_init();

        if (__builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma"))
            if (const auto* wide = avx2HalfBandKernels())
                return *wide;
       #endif

        return portableHalfBandKernels();
    }();

    return chosen;
}

} // namespace dyn
