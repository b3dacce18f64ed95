#pragma once

#include "Decoder.h"

#include <cstddef>
#include <cstdint>

namespace ktrfuzz
{

/** Writes the input to a file and reads it as ktr-render does: through
    openDecoder, then block by block to the end, checking the decoder's
    promises on the way. Inputs that do not begin as `container` does are
    refused (return -1), so that each target's corpus stays with its own
    format; the decoder itself still tells the format by the bytes. */
int decodeInput (ktrrender::StreamInfo::Format container, const uint8_t* data, size_t size);

} // namespace ktrfuzz
