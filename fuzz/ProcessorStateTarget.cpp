// A saved state handed to setStateInformation, as a host restores a session
// or a preset, and the blocks that follow it.

#include "FuzzTarget.h"
#include "SettingsCheck.h"

#include <climits>

namespace
{
constexpr int blockFrames = 256;

/** The settings that a state restored into the processor left, as one line. */
std::string settingsOf (lm::Processor& processor)
{
    std::string text;

    for (auto* param : processor.getParameters())
        text += std::to_string (param->getValue()) + " ";

    return text + std::to_string (processor.editorScale());
}
} // namespace

KTR_FUZZ_TARGET (processor_state)
{
    if (size > INT_MAX)
        return -1;

    ktrfuzz::startJuce();

    lm::Processor processor;
    processor.setRateAndBufferSizeDetails (48000.0, blockFrames);
    processor.prepareToPlay (48000.0, blockFrames);

    processor.setStateInformation (data, (int) size);
    ktrfuzz::checkSettings (processor);
    ktrfuzz::checkProcessing (processor, blockFrames);

    // What was restored saves and restores as itself.
    const auto restored = settingsOf (processor);
    juce::MemoryBlock saved;
    processor.getStateInformation (saved);
    processor.setStateInformation (saved.getData(), (int) saved.getSize());
    KTR_FUZZ_CHECK (settingsOf (processor) == restored, "saved " + restored + ", restored " + settingsOf (processor));
    return 0;
}
