// A file given to ktr-render, begun as Ogg Vorbis begins.

#include "DecodeInput.h"
#include "FuzzTarget.h"

KTR_FUZZ_TARGET (ogg_vorbis)
{
    return ktrfuzz::decodeInput (ktrrender::StreamInfo::Format::oggVorbis, data, size);
}
