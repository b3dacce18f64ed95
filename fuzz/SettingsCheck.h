#pragma once

#include "Processor.h"

namespace ktrfuzz
{

/** Every setting that a restore can reach is finite and in its range: the
    parameters (as the host and the editor see them), the raw values that the
    DSP reads, and the editor's scale. */
void checkSettings (lm::Processor& processor);

/** Runs two blocks of a loud signal, above any ceiling, and checks that what
    comes out is finite. */
void checkProcessing (lm::Processor& processor, int blockFrames);

} // namespace ktrfuzz
