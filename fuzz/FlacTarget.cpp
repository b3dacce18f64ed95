// A file given to ktr-render, begun as FLAC begins.

#include "DecodeInput.h"
#include "FuzzTarget.h"

KTR_FUZZ_TARGET (flac)
{
    return ktrfuzz::decodeInput (ktrrender::StreamInfo::Format::flac, data, size);
}
