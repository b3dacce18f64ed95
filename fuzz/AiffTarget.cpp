// A file given to ktr-render, begun as AIFF or AIFF-C begins.

#include "DecodeInput.h"
#include "FuzzTarget.h"

KTR_FUZZ_TARGET (aiff)
{
    return ktrfuzz::decodeInput (ktrrender::StreamInfo::Format::aiff, data, size);
}
