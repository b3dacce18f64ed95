/*
 * Checks a Processor after a restore, passing KTR_FUZZ_CHECK a text with the offending value for
 * each condition. checkSettings only reads the settings, while checkProcessing runs audio through
 * the processor and so changes its state; its caller must have prepared the processor for blocks
 * of blockFrames.
 */
#include "SettingsCheck.h"
#include "FuzzTarget.h"

#include <cmath>

namespace ktrfuzz
{

void checkSettings (lm::Processor& processor)
{
    const auto& ids = lm::Processor::allParamIds();

    for (int k = 0; k < ids.size(); ++k)
    {
        auto* param = processor.apvts.getParameter (ids[k]);
        KTR_FUZZ_CHECK (param != nullptr, ids[k].toStdString());

        const auto& range = param->getNormalisableRange();
        const auto normalised = param->getValue();
        const auto value = param->convertFrom0to1 (normalised);
        // rawParams is indexed in the order of allParamIds, so k must name the same setting in
        // both.
        const auto raw = processor.rawParams[(size_t) k]->load();
        const auto name = ids[k].toStdString();

        KTR_FUZZ_CHECK (std::isfinite (normalised) && normalised >= 0.0f && normalised <= 1.0f,
                        name + " normalised " + std::to_string (normalised));
        KTR_FUZZ_CHECK (std::isfinite (value) && value >= range.start && value <= range.end, name + " " + std::to_string (value));
        KTR_FUZZ_CHECK (std::isfinite (raw) && raw >= range.start && raw <= range.end, name + " as the DSP reads it " + std::to_string (raw));
    }

    const auto scale = processor.editorScale();
    KTR_FUZZ_CHECK (std::isfinite (scale) && scale >= lm::Processor::minEditorScale && scale <= lm::Processor::maxEditorScale,
                    "editor scale " + std::to_string (scale));
}

void checkProcessing (lm::Processor& processor, int blockFrames)
{
    juce::AudioBuffer<float> block (2, blockFrames);
    juce::MidiBuffer midi;

    // processBlock overwrites the block, so each pass fills it again; the second pass starts from
    // the state that the first left behind. The sign flips every 50 frames, a period of 100, which
    // is 480 Hz at 48 kHz.
    for (int pass = 0; pass < 2; ++pass)
    {
        // A full-scale square wave at a few hundred hertz: every setting limits it.
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockFrames; ++i)
                block.setSample (ch, i, (i / 50) % 2 == 0 ? 1.0f : -1.0f);

        processor.processBlock (block, midi);

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockFrames; ++i)
                KTR_FUZZ_CHECK (std::isfinite (block.getSample (ch, i)),
                                "output " + std::to_string (block.getSample (ch, i)) + " at " + std::to_string (i));
    }

    KTR_FUZZ_CHECK (std::isfinite (processor.grDb.load()), "gain reduction " + std::to_string (processor.grDb.load()));
}

} // namespace ktrfuzz
