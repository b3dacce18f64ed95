/*
 * Writes one folder of starting inputs per target: short audio files that JUCE's own writers
 * encode from a synthetic signal, and saved states taken from real Processor objects. writeSeeds
 * starts JUCE before the first Processor is made, then runs the groups in turn and stops at the
 * first that fails, leaving the files written so far in place. The processor states are built once
 * and used twice: as they are for processor_state, and wrapped by lv2Input for lv2_state.
 */
#include "SeedWriter.h"
#include "FuzzTarget.h"
#include "Processor.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <cstring>

namespace ktrfuzz
{

namespace
{
    /** A few milliseconds of two sines, loud enough to use every bit. */
    juce::AudioBuffer<float> material (int channels, int frames, double rate)
    {
        juce::AudioBuffer<float> audio (channels, frames);

        // The amplitudes add up to at most 0.9, so no sample clips. The first sine differs by
        // channel, 997 Hz in channel 0 and 1994 Hz in channel 1, so that a stereo file does not
        // hold two equal channels.
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < frames; ++i)
                audio.setSample (ch, i, (float) (0.6 * std::sin (6.283185307179586 * 997.0 * (ch + 1) * i / rate)
                                                 + 0.3 * std::sin (6.283185307179586 * 5003.0 * i / rate)));
        return audio;
    }

    bool writeAudio (const juce::File& file, juce::AudioFormat& format, int channels, int frames, double rate, int bits,
                     int quality = 0)
    {
        // FileOutputStream opens an existing file at its end, so without this a second run would
        // append to the old seed.
        file.deleteFile();
        auto stream = std::make_unique<juce::FileOutputStream> (file);
        std::unique_ptr<juce::AudioFormatWriter> writer (
            format.createWriterFor (stream.get(), rate, (unsigned) channels, bits, {}, quality));

        if (writer == nullptr)
            return false;

        // The writer owns the stream from here on. When createWriterFor returns null it has not
        // taken the stream, so the early return above leaves the unique_ptr to free it; releasing
        // any earlier would leak it.
        stream.release();
        const auto audio = material (channels, frames, rate);
        return writer->writeFromAudioSampleBuffer (audio, 0, frames);
    }

    struct AudioSeed
    {
        const char* name;
        int channels, frames;
        double rate;
        int bits;
    };

    bool writeAudioSeeds (const juce::File& dir, juce::AudioFormat& format, std::initializer_list<AudioSeed> seeds)
    {
        dir.createDirectory();

        for (const auto& s : seeds)
            if (! writeAudio (dir.getChildFile (s.name), format, s.channels, s.frames, s.rate, s.bits))
                return false;

        return true;
    }

    /** States the processor saves: factory presets, and the settings that
        presets never touch (monitoring switches, the editor's size). */
    std::vector<juce::MemoryBlock> processorStates()
    {
        std::vector<juce::MemoryBlock> states;

        // The order decides the file numbers in writeStateSeeds: preset 9, third in the list,
        // becomes state-2.bin and session-2.bin.
        for (const int preset : { 0, 4, 9, (int) lm::presets().size() - 1 })
        {
            lm::Processor processor;
            processor.loadPreset (preset);

            if (preset == 9)
            {
                processor.apvts.getParameter (lm::Processor::listenId)->setValueNotifyingHost (1.0f);
                processor.apvts.getParameter (lm::Processor::unityId)->setValueNotifyingHost (1.0f);
                processor.setEditorScale (1.5f);
            }

            states.emplace_back();
            processor.getStateInformation (states.back());
        }

        return states;
    }

    /** The LV2 target's input: host behaviour, port values, state string. */
    juce::MemoryBlock lv2Input (uint8_t hostBits, const juce::MemoryBlock& state, const std::vector<float>& ports)
    {
        // The layout is one byte of host bits, the raw floats in this machine's byte order, then
        // the text with its terminating null. With six ports the text begins at offset 1 + 6 * 4 =
        // 25.
        juce::MemoryBlock input;
        input.append (&hostBits, 1);
        input.append (ports.data(), ports.size() * sizeof (float));

        const auto text = state.toBase64Encoding();
        input.append (text.toRawUTF8(), text.getNumBytesAsUTF8() + 1);
        return input;
    }

    bool writeStateSeeds (const juce::File& root)
    {
        const auto processorDir = root.getChildFile ("processor_state");
        const auto lv2Dir = root.getChildFile ("lv2_state");
        processorDir.createDirectory();
        lv2Dir.createDirectory();

        const auto states = processorStates();
        const std::vector<float> defaults { 0.0f, -1.0f, 100.0f, 0.0f, 0.0f, 0.0f };
        const std::vector<float> moved { 6.0f, -0.3f, 40.0f, 2.0f, 1.0f, 1.0f };
        bool ok = true;

        for (size_t k = 0; k < states.size(); ++k)
        {
            const auto n = juce::String ((int) k);
            // Once a write has failed, ok stays false and the short circuit skips every later
            // write.
            ok = ok && processorDir.getChildFile ("state-" + n + ".bin").replaceWithData (states[k].getData(), states[k].getSize());

            // Sessions saved with and without the ports marker, and hosts that
            // run before restoring or save again afterwards.
            const auto hostBits = (uint8_t) (k == 0 ? 0x1 : k == 1 ? 0x0 : k == 2 ? 0x5 : 0x9);
            // Even states go with the default ports and odd ones with the moved ports, so
            // session-1 pairs host bits 0x0 with moved values.
            const auto input = lv2Input (hostBits, states[k], k % 2 == 0 ? defaults : moved);
            ok = ok && lv2Dir.getChildFile ("session-" + n + ".bin").replaceWithData (input.getData(), input.getSize());
        }

        return ok;
    }
} // namespace

bool writeSeeds (const juce::File& root)
{
    startJuce();

    juce::WavAudioFormat wav;
    juce::AiffAudioFormat aiff;
    juce::FlacAudioFormat flac;
    juce::OggVorbisAudioFormat ogg;

    // JUCE writes 32-bit WAV as floating point, which is why that seed is the float one.
    return writeAudioSeeds (root.getChildFile ("wav"), wav,
                            { { "mono-8bit.wav", 1, 300, 8000.0, 8 },
                              { "mono-16bit.wav", 1, 400, 44100.0, 16 },
                              { "stereo-24bit.wav", 2, 300, 48000.0, 24 },
                              { "stereo-float.wav", 2, 200, 96000.0, 32 } })
           && writeAudioSeeds (root.getChildFile ("aiff"), aiff,
                               { { "mono-16bit.aiff", 1, 400, 44100.0, 16 },
                                 { "stereo-24bit.aiff", 2, 300, 48000.0, 24 } })
           && writeAudioSeeds (root.getChildFile ("flac"), flac,
                               { { "mono-16bit.flac", 1, 600, 44100.0, 16 },
                                 { "stereo-24bit.flac", 2, 500, 48000.0, 24 } })
           && writeAudioSeeds (root.getChildFile ("ogg_vorbis"), ogg,
                               { { "mono.ogg", 1, 2000, 44100.0, 16 },
                                 { "stereo.ogg", 2, 2000, 48000.0, 16 } })
           && writeStateSeeds (root);
}

} // namespace ktrfuzz
