// A file given to ktr-render, begun as WAV (RIFF or RF64) begins.

#include "DecodeInput.h"
#include "FuzzTarget.h"

KTR_FUZZ_TARGET (wav)
{
    return ktrfuzz::decodeInput (ktrrender::StreamInfo::Format::wav, data, size);
}
