#pragma once

#include "Bypass.h"
#include "LookaheadChange.h"
#include "Monitor.h"
#include "dsp/ColorStage.h"
#include "dsp/Limiter.h"
#include "dsp/Loudness.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <vector>

namespace lm
{

/** One factory preset: its menu group, its name and the four parameter values
    in the order of Processor::paramIds. */
struct Preset
{
    const char* category;
    const char* name;
    float inputDb;
    float ceilingDb;
    float releaseMs;
    float colourIndex;
};

/** The fixed table of factory presets, built on first use. */
const std::vector<Preset>& presets();

class Processor : public juce::AudioProcessor,
                  private juce::AudioProcessorValueTreeState::Listener,
                  private juce::ValueTree::Listener
{
public:
    Processor();
    ~Processor() override;

    const juce::String getName() const override;

    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using AudioProcessor::processBlock; // double precision keeps the library's behaviour

    /** Called by the wrapper instead of processBlock while its bypass is on:
        the input delayed by the reported latency, faded in and out. */
    void processBlockBypassed (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using AudioProcessor::processBlockBypassed;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    /** The IDs of the four parameters that shape the sound, in host order:
        input, ceiling, release, colour. A factory preset sets these four. */
    static const juce::StringArray& paramIds();

    /** The two monitoring switches, host parameters after the four above:
        what the user listens to, never what a preset or a render changes. */
    static constexpr const char* listenId = "lm_listen"; // "Output" or "Removed"
    static constexpr const char* unityId = "lm_unity";   // "Off" or "On"

    /** How the reduction ramps in and how far ahead it reads, host
        parameters after the switches. Presets leave them alone. The
        lookahead sets the latency, so it is not automatable. */
    static constexpr const char* releaseModeId = "lm_release_mode"; // "Manual" or "Auto"
    static constexpr const char* lookaheadId = "lm_lookahead";      // 0.5 to 20 ms

    /** Every parameter's ID in host order: those of paramIds, the two switches, then release mode and lookahead. */
    static const juce::StringArray& allParamIds();
    static juce::AudioProcessorValueTreeState::ParameterLayout layout();

    /** Applies factory preset `index` with one host gesture per parameter;
        an index outside the table is ignored. */
    void loadPreset (int index);

    /** The name of the last loaded factory preset, "Init" when none is stored. */
    juce::String presetName() const;

    /** The parameters that the last restored state held no value for (it
        was saved before they existed): they opened as such a state opens. */
    const juce::StringArray& missingFromLastRestore() const { return lastRestoreMissing; }

    /** The editor's size as a factor of 880 x 450, kept in the state (not a
        parameter) so that the window opens as the user left it: 1 when none
        is stored, otherwise held to [minEditorScale, maxEditorScale]. */
    float editorScale() const;
    void setEditorScale (float scale);

    static constexpr float minEditorScale = 0.75f;
    static constexpr float maxEditorScale = 2.0f;

    juce::AudioProcessorValueTreeState apvts;

    /** Loudness of the output, read by the editor. */
    dyn::Loudness loudness;

    /** The latest block's gain reduction in dB (0 or below), stored after every block. */
    std::atomic<float> grDb { 0.0f };

    /** The highest block peak in dBFS since the editor last took it (-120 for silence);
        the editor exchanges it with -120 on each tick. */
    std::atomic<float> outPeakDb { -120.0f };

    dyn::ColorStage colourStage;
    dyn::Limiter limiter;

    /** The library's atomic raw values of every parameter, in the order of
        allParamIds; the audio thread reads each once per block. Every
        parameter has its slot: the LV2 wrapper points them at values of its
        own, to hand its host's control ports to the DSP without touching the
        parameter objects on the audio thread. */
    std::array<std::atomic<float>*, 8> rawParams {};
    static constexpr size_t listenIndex = 4, unityIndex = 5; // 0 Output / 1 Removed, 0 Off / 1 On
    static constexpr size_t releaseModeIndex = 6, lookaheadIndex = 7; // 0 Manual / 1 Auto, ms

    /** The latency the audio path has now, in samples: it follows a new
        lookahead once the path has switched to it (the LV2 latency port
        reports this). */
    std::atomic<int> pathLatency { 0 };

    /** The largest block the DSP is prepared for: the host's block size, at least 16. */
    int maxBlock = 512;

    /** The largest input sample taken as it is (+120 dBFS); a finite sample
        beyond it is held at it, a NaN or infinity silenced. */
    static constexpr float maxInputLevel = 1.0e6f;

private:
    void render (juce::AudioBuffer<float>& buffer, bool bypassed);
    void switchLookahead (float ms) noexcept;

    /** The whole path's latency at lookahead `ms`, from what prepare left. */
    int latencyFor (float ms) const noexcept;

    /** Tells the host the latency of the lookahead set now; message thread. */
    void reportLatency();

    void parameterChanged (const juce::String& parameterId, float newValue) override;
    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;
    void valueTreeRedirected (juce::ValueTree&) override;

    Bypass bypass;
    Monitor monitor;
    LookaheadChange lookaheadChange;
    juce::StringArray lastRestoreMissing;

    // Set by prepare, read by the message thread for the latency to report.
    std::atomic<int> latencyBesideLookahead { 0 };
    std::atomic<double> preparedRate { 48000.0 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Processor)
};

} // namespace lm
