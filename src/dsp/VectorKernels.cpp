/*
 * Builds the 16-byte kernel set and picks, on first use, the set that the rest of the program
 * calls through function pointers.
 */
#include "dsp/VectorKernels.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace dyn
{
namespace portable
{
// Read by the included text: 16 bytes hold four floats or two doubles. The enclosing namespace
// keeps this set's function names apart from another set's.
#define KTR_VECTOR_BYTES 16
#include "dsp/VectorKernelsImpl.h"
#undef KTR_VECTOR_BYTES
} // namespace portable

const VectorKernels& portableVectorKernels() noexcept
{
    // Filled by position, so the order must match the struct's members; `crest` and `crestPeak`
    // share a signature, and swapping them would still compile.
    static const VectorKernels kernels { portable::symmetricFir, portable::interleave,
                                           portable::deinterleave, portable::addCentre, portable::firPeak, portable::phasePeak, portable::crest,
                                           portable::crestPeak, portable::warmCurve, portable::tapeCurve, portable::needDb,
                                           portable::reductionGain, portable::applyGain, portable::weightedEnergy, portable::bassReading,
                                           portable::allPassAndBlock, portable::averageReduction, portable::runningMax, portable::maxFromEnd, "portable" };
    return kernels;
}

const VectorKernels& vectorKernels() noexcept
{
    static const VectorKernels& chosen = []() -> const VectorKernels&
    {
       #if defined(__x86_64__) || defined(__i386__)
        // Needed before the CPU queries in case a static initialiser gets here before the runtime
        // has filled in its CPU data.
        __builtin_cpu_init();

        // AVX2 does not imply FMA, so both are tested; a null set falls through to the portable
        // one.
        if (__builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma"))
            if (const auto* wide = avx2VectorKernels())
                return *wide;
       #endif

        return portableVectorKernels();
    }();

    return chosen;
}

} // namespace dyn
