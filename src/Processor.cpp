#include "Processor.h"

#include "Editor.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace lm
{

namespace
{
    const juce::Identifier presetProperty { "preset" };
    const juce::Identifier editorScaleProperty { "editorScale" };
    const juce::Identifier paramType { "PARAM" };
    const juce::Identifier idProperty { "id" };
    const juce::Identifier valueProperty { "value" };

    constexpr float colourDriveDb = 3.0f; // fixed drive into the Warm and Tape curves
    constexpr float silenceDb = -120.0f;

    constexpr juce::uint32 xmlBlockMagic = 0x21324356; // "VC2!", the library's XML state block
    constexpr int xmlBlockHeaderBytes = 8;

    /** Attributes read from XML are text; a value must be a whole, finite number. */
    bool isNumber (const juce::var& v)
    {
        if (! v.isString())
            return false;

        const auto text = v.toString().trim().toStdString();

        if (text.empty())
            return false;

        char* end = nullptr;
        const auto parsed = std::strtod (text.c_str(), &end);
        return end == text.c_str() + text.size() && std::isfinite (parsed);
    }

    /** The child that the parameter state takes a parameter's value from: the last that carries its ID. */
    juce::ValueTree sourceOf (const juce::ValueTree& tree, const juce::String& id)
    {
        juce::ValueTree source;

        for (const auto& child : tree)
            if (child.getProperty (idProperty).toString() == id)
                source = child;

        return source;
    }

    /** Parameters added after the first release: a state saved before one
        existed holds no child for it. */
    bool isLaterParameter (const juce::String& id)
    {
        return ! Processor::paramIds().contains (id);
    }

    /** What a state saved before parameter `param` existed opens with: the
        sound it was saved with. That is the default, but for the release
        mode: new instances start in Auto, older sessions keep Manual. */
    float valueBeforeItExisted (const juce::RangedAudioParameter& param)
    {
        if (param.paramID == Processor::releaseModeId)
            return 0.0f;

        return param.convertFrom0to1 (param.getDefaultValue());
    }

    /** A child that is not a "PARAM" or holds no number would silently set
        its parameter to whatever the library makes of it (a word reads as
        0), so such a tree is refused as damaged, as is one without a child
        for a parameter that every state has held. */
    bool holdsEveryParameter (const juce::ValueTree& tree)
    {
        for (const auto& id : Processor::allParamIds())
        {
            const auto source = sourceOf (tree, id);

            if (! source.isValid() && isLaterParameter (id))
                continue;

            if (! source.isValid() || ! source.hasType (paramType)
                || ! isNumber (source.getProperty (valueProperty)))
                return false;
        }

        return true;
    }

    /** The library's parser accepts a cut-off document as a complete element,
        so a block whose length field promises more text than it carries is
        refused before it is parsed. */
    bool lengthFieldFits (const void* data, int sizeInBytes)
    {
        if (data == nullptr || sizeInBytes <= xmlBlockHeaderBytes)
            return false;

        const auto* bytes = static_cast<const char*> (data);

        if (juce::ByteOrder::littleEndianInt (bytes) != xmlBlockMagic)
            return false;

        const auto textLength = (juce::int64) juce::ByteOrder::littleEndianInt (bytes + 4);
        return textLength > 0 && textLength <= (juce::int64) sizeInBytes - xmlBlockHeaderBytes;
    }

    /** The library's string reads every byte that a UTF-8 lead byte
        announces, past the end of the text when it is cut inside a
        character, so the text is checked before it becomes a string. */
    bool textIsUtf8 (const void* data)
    {
        const auto* bytes = static_cast<const char*> (data);
        const auto textLength = (int) juce::ByteOrder::littleEndianInt (bytes + 4);
        return juce::CharPointer_UTF8::isValidString (bytes + xmlBlockHeaderBytes, textLength);
    }
} // namespace

const std::vector<Preset>& presets()
{
    static const std::vector<Preset> table {
        { "Start", "Init", 0.0f, -1.0f, 100.0f, 0.0f },
        { "Start", "Gentle safety", 0.0f, -1.0f, 200.0f, 0.0f },
        { "Start", "Transparent master", 3.0f, -1.0f, 150.0f, 0.0f },
        { "Master", "Streaming safe", 4.0f, -1.0f, 120.0f, 0.0f },
        { "Master", "Warm master", 4.0f, -1.0f, 150.0f, 1.0f },
        { "Master", "Tape master", 5.0f, -1.0f, 180.0f, 2.0f },
        { "Master", "Loud club", 8.0f, -0.3f, 60.0f, 1.0f },
        { "Master", "Broadcast -2 dBTP", 3.0f, -2.0f, 200.0f, 0.0f },
        { "Master", "Demo loud", 10.0f, -0.5f, 50.0f, 1.0f },
        { "Tracks", "Drum bus clip", 6.0f, -3.0f, 20.0f, 1.0f },
        { "Tracks", "Vocal peak catcher", 3.0f, -3.0f, 80.0f, 0.0f },
        { "Tracks", "Bass glue", 4.0f, -2.0f, 150.0f, 2.0f },
        { "Tracks", "Podcast", 6.0f, -1.5f, 150.0f, 0.0f },
    };
    return table;
}

//==============================================================================
const juce::StringArray& Processor::paramIds()
{
    static const juce::StringArray ids { "lm_input", "lm_ceiling", "lm_release", "lm_color" };
    return ids;
}

const juce::StringArray& Processor::allParamIds()
{
    static const juce::StringArray ids = []
    {
        auto all = paramIds();
        all.add (listenId);
        all.add (unityId);
        all.add (releaseModeId);
        all.add (lookaheadId);
        return all;
    }();
    return ids;
}

juce::AudioProcessorValueTreeState::ParameterLayout Processor::layout()
{
    using Attributes = juce::AudioParameterFloatAttributes;

    // Skew that puts 120 ms at the middle of the release knob:
    // ln (0.5) / ln ((120 - 10) / (1000 - 10)).
    constexpr float releaseSkew = 0.31546488f;

    juce::AudioProcessorValueTreeState::ParameterLayout params;

    params.add (std::make_unique<juce::AudioParameterFloat> (
        juce::ParameterID { "lm_input", 1 }, "Input",
        juce::NormalisableRange<float> (0.0f, 24.0f, 0.1f, 1.0f), 0.0f,
        Attributes().withStringFromValueFunction ([] (float value, int)
                                                  { return "+" + juce::String (value, 1) + " dB"; })));

    params.add (std::make_unique<juce::AudioParameterFloat> (
        juce::ParameterID { "lm_ceiling", 1 }, "Ceiling",
        juce::NormalisableRange<float> (-6.0f, -0.1f, 0.1f, 1.0f), -1.0f,
        Attributes().withStringFromValueFunction ([] (float value, int)
                                                  { return juce::String (value, 1) + " dBTP"; })));

    params.add (std::make_unique<juce::AudioParameterFloat> (
        juce::ParameterID { "lm_release", 1 }, "Release",
        juce::NormalisableRange<float> (10.0f, 1000.0f, 1.0f, releaseSkew), 100.0f,
        Attributes().withStringFromValueFunction ([] (float value, int)
                                                  { return juce::String (juce::roundToInt (value)) + " ms"; })));

    params.add (std::make_unique<juce::AudioParameterChoice> (
        juce::ParameterID { "lm_color", 1 }, "Colour",
        juce::StringArray { "Clean", "Warm", "Tape" }, 0));

    params.add (std::make_unique<juce::AudioParameterChoice> (
        juce::ParameterID { listenId, 1 }, "Listen", juce::StringArray { "Output", "Removed" }, 0));

    params.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { unityId, 1 }, "Unity Gain", false));

    params.add (std::make_unique<juce::AudioParameterChoice> (
        juce::ParameterID { releaseModeId, 1 }, "Release Mode", juce::StringArray { "Manual", "Auto" }, 1));

    // Skew that puts 4 ms at the middle: ln (0.5) / ln ((4 - 0.5) / (20 - 0.5)).
    constexpr float lookaheadSkew = 0.40350f;

    params.add (std::make_unique<juce::AudioParameterFloat> (
        juce::ParameterID { lookaheadId, 1 }, "Lookahead",
        juce::NormalisableRange<float> (dyn::Limiter::minLookaheadMs, dyn::Limiter::maxLookaheadMs, 0.1f, lookaheadSkew),
        dyn::Limiter::defaultLookaheadMs,
        Attributes().withAutomatable (false).withStringFromValueFunction ([] (float value, int)
                                                                          { return juce::String (value, 1) + " ms"; })));

    return params;
}

//==============================================================================
Processor::Processor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      apvts (*this, nullptr, "KTRLimiter", layout())
{
    for (int k = 0; k < allParamIds().size(); ++k)
        rawParams[(size_t) k] = apvts.getRawParameterValue (allParamIds()[k]);

    apvts.state.setProperty (presetProperty, "Init", nullptr);
    apvts.addParameterListener (lookaheadId, this);
    apvts.state.addListener (this);

    prepareToPlay (48000.0, 512);
}

Processor::~Processor()
{
    apvts.state.removeListener (this);
    apvts.removeParameterListener (lookaheadId, this);
}

const juce::String Processor::getName() const { return "KTR Limiter"; }

void Processor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    maxBlock = juce::jmax (16, samplesPerBlock);

    colourStage.prepare (sampleRate, maxBlock);
    limiter.prepare (sampleRate, maxBlock);
    limiter.setLookahead (rawParams[lookaheadIndex]->load());
    loudness.prepare (sampleRate);

    // The colour stage keeps its dry path aligned with its oversampled one;
    // the limiter delays the audio by its guard band, its lookahead and its
    // detector's filter delay (Limiter::latency).
    const auto latency = colourStage.oversampler.latency + limiter.latency;
    latencyBesideLookahead.store (latency - limiter.lookahead);
    preparedRate.store (sampleRate);

    bypass.prepare (sampleRate, latency, maxBlock, latencyFor (dyn::Limiter::maxLookaheadMs));
    monitor.prepare (sampleRate, maxBlock);
    lookaheadChange.prepare (sampleRate);
    pathLatency.store (latency);
    setLatencySamples (latency);
}

int Processor::latencyFor (float ms) const noexcept
{
    return latencyBesideLookahead.load() + dyn::Limiter::lookaheadSamples (ms, preparedRate.load());
}

void Processor::reportLatency()
{
    setLatencySamples (latencyFor (rawParams[lookaheadIndex]->load()));
}

// The host hears of a new latency at once; the audio path follows once the
// change has faded through (render). A change made on the audio thread (a
// host's automation lane, though the parameter asks for none) reaches the
// message thread when the parameter state writes it into its tree.
void Processor::parameterChanged (const juce::String&, float)
{
    if (juce::MessageManager::existsAndIsCurrentThread())
        reportLatency();
}

void Processor::valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier&)
{
    if (tree.getProperty (idProperty).toString() == lookaheadId && juce::MessageManager::existsAndIsCurrentThread())
        reportLatency();
}

void Processor::valueTreeRedirected (juce::ValueTree&)
{
    if (juce::MessageManager::existsAndIsCurrentThread())
        reportLatency();
}

// Called between blocks, once silence has run through the path: everything
// that depends on the lookahead starts again from silence at the new length.
void Processor::switchLookahead (float ms) noexcept
{
    limiter.setLookahead (ms);
    colourStage.reset();
    const auto latency = colourStage.oversampler.latency + limiter.latency;
    bypass.setLatency (latency);
    pathLatency.store (latency);
}

void Processor::releaseResources() {}

void Processor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    render (buffer, false);
}

void Processor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    render (buffer, true);
}

void Processor::render (juce::AudioBuffer<float>& buffer, bool bypassed)
{
    juce::ScopedNoDenormals noDenormals;

    const auto numSamples = buffer.getNumSamples();
    const auto numInputs = getTotalNumInputChannels();
    const auto numChannels = juce::jmin (numInputs, buffer.getNumChannels(), 2);

    if (numChannels <= 0 || numSamples <= 0)
        return;

    if (numSamples > maxBlock)
    {
        // The DSP is sized for maxBlock; longer host blocks are processed in
        // slices that refer to the host's own memory.
        for (int pos = 0; pos < numSamples; pos += maxBlock)
        {
            juce::AudioBuffer<float> slice (buffer.getArrayOfWritePointers(), buffer.getNumChannels(),
                                            pos, juce::jmin (numSamples - pos, maxBlock));
            render (slice, bypassed);
        }
        return;
    }

    auto* const* channels = buffer.getArrayOfWritePointers();

    // One NaN or infinity from upstream would otherwise stick in the
    // limiter's envelope, the DC blocker and the loudness filters until the
    // next prepare; silence it here so everything recovers at once. A finite
    // sample beyond +-maxInputLevel is held there: the detector squares what
    // it reads, and at +24 dB of gain a sample near 1e19 would overflow float
    // and be misread (near 3e38 the gain alone gives infinity). Held, an
    // absurd sample is still limited like any other; the rest of its block
    // plays as it came.
    for (int ch = 0; ch < numChannels; ++ch)
        for (int i = 0; i < numSamples; ++i)
            channels[ch][i] = std::isfinite (channels[ch][i]) ? std::clamp (channels[ch][i], -maxInputLevel, maxInputLevel) : 0.0f;

    // A new lookahead: the input fades out, silence drains the path, the
    // path switches, the input fades in (LookaheadChange).
    const auto wantedLookaheadMs = std::clamp (rawParams[lookaheadIndex]->load(), dyn::Limiter::minLookaheadMs, dyn::Limiter::maxLookaheadMs);

    if (lookaheadChange.switchDue (wantedLookaheadMs, limiter.lookaheadMs(), pathLatency.load()))
        switchLookahead (wantedLookaheadMs);

    lookaheadChange.shapeInput (channels, numChannels, numSamples);

    // The processing goes on while bypassed, so that a switch can fade
    // between two running signals and the limiter's state is current when
    // it comes back.
    bypass.pushInput (channels, numChannels, numSamples);

    colourStage.process (channels, numChannels, numSamples, (int) rawParams[3]->load(), colourDriveDb);

    dyn::LimParams params;
    params.inputDb = rawParams[0]->load();
    params.ceilingDb = rawParams[1]->load();
    params.releaseMs = rawParams[2]->load();
    params.autoRelease = rawParams[releaseModeIndex]->load() >= 0.5f;
    limiter.process (channels, numChannels, numSamples, params);

    // What the user listens to; the switches change nothing that a preset
    // or a render depends on.
    const std::array<const float*, 2> delayed { bypass.delayedInput (0), bypass.delayedInput (1) };
    monitor.process (channels, delayed.data(), limiter.appliedInputGains(), numChannels, numSamples,
                     rawParams[listenIndex]->load() >= 0.5f, rawParams[unityIndex]->load() >= 0.5f);

    // The meters show what leaves the plug-in: no reduction while only the
    // dry signal does. While the user listens to something else they go on
    // measuring the output, which is what will be delivered.
    bypass.mix (channels, numChannels, numSamples, bypassed);
    grDb.store (bypass.lastBlockWasDry() ? 0.0f : limiter.lastGrDb);

    const bool measureKept = ! monitor.lastBlockUntouched() && ! bypass.lastBlockWasDry();
    const std::array<const float*, 2> measured { measureKept ? monitor.processed (0) : channels[0],
                                                 measureKept ? monitor.processed (1) : channels[numChannels - 1] };

    float peak = 0.0f;
    for (int ch = 0; ch < numChannels; ++ch)
    {
        const auto range = juce::FloatVectorOperations::findMinAndMax (measured[(size_t) ch], numSamples);
        peak = juce::jmax (peak, std::abs (range.getStart()), std::abs (range.getEnd()));
    }

    const auto peakDb = peak > 0.0f ? (float) (20.0 * std::log10 ((double) peak)) : silenceDb;
    if (peakDb > outPeakDb.load())
        outPeakDb.store (peakDb);

    loudness.process (measured[0], numChannels >= 2 ? measured[1] : nullptr, numSamples);
}

double Processor::getTailLengthSeconds() const { return 0.0; }
bool Processor::acceptsMidi() const { return false; }
bool Processor::producesMidi() const { return false; }

juce::AudioProcessorEditor* Processor::createEditor()
{
    return new Editor (*this);
}

bool Processor::hasEditor() const { return true; }

//==============================================================================
int Processor::getNumPrograms() { return 1; }
int Processor::getCurrentProgram() { return 0; }
void Processor::setCurrentProgram (int) {}
const juce::String Processor::getProgramName (int) { return "Default"; }
void Processor::changeProgramName (int, const juce::String&) {}

void Processor::loadPreset (int index)
{
    const auto& table = presets();

    if (index < 0 || index >= (int) table.size())
        return;

    const auto& preset = table[(size_t) index];
    const float values[] { preset.inputDb, preset.ceilingDb, preset.releaseMs, preset.colourIndex };

    for (int k = 0; k < paramIds().size(); ++k)
    {
        if (auto* param = apvts.getParameter (paramIds()[k]))
        {
            param->beginChangeGesture();
            param->setValueNotifyingHost (param->convertTo0to1 (values[k]));
            param->endChangeGesture();
        }
    }

    // Set after the values, so a listener of the tree sees the name with the
    // new values already in place.
    apvts.state.setProperty (presetProperty, juce::String (preset.name), nullptr);
}

juce::String Processor::presetName() const
{
    return apvts.state.getProperty (presetProperty, "Init").toString();
}

float Processor::editorScale() const
{
    const auto stored = apvts.state.getProperty (editorScaleProperty);
    const auto scale = isNumber (stored) || stored.isDouble() || stored.isInt() ? (float) stored : 1.0f;
    return std::isfinite (scale) ? juce::jlimit (minEditorScale, maxEditorScale, scale) : 1.0f;
}

void Processor::setEditorScale (float scale)
{
    if (std::isfinite (scale))
        apvts.state.setProperty (editorScaleProperty, juce::jlimit (minEditorScale, maxEditorScale, scale), nullptr);
}

//==============================================================================
void Processor::getStateInformation (juce::MemoryBlock& destData)
{
    if (auto xml = apvts.copyState().createXml())
        copyXmlToBinary (*xml, destData);
}

void Processor::setStateInformation (const void* data, int sizeInBytes)
{
    if (! lengthFieldFits (data, sizeInBytes) || ! textIsUtf8 (data))
        return;

    auto xml = getXmlFromBinary (data, sizeInBytes);

    if (xml == nullptr || ! xml->hasTagName (apvts.state.getType()))
        return;

    auto tree = juce::ValueTree::fromXml (*xml);

    if (! holdsEveryParameter (tree))
        return;

    lastRestoreMissing.clear();

    for (const auto& id : allParamIds())
    {
        const auto* param = apvts.getParameter (id);
        auto source = sourceOf (tree, id);

        // A state saved before a parameter existed holds none for it; the
        // library would keep its current value, but a session opens as
        // saved, so it starts from its default.
        if (! source.isValid())
        {
            lastRestoreMissing.add (id);
            tree.appendChild (juce::ValueTree (paramType, { { idProperty, id }, { valueProperty, valueBeforeItExisted (*param) } }),
                              nullptr);
            continue;
        }

        // The library applies every child in turn, so the last one counts;
        // an earlier one would stay in the tree, stale, and be saved again.
        for (auto i = tree.getNumChildren(); --i >= 0;)
            if (tree.getChild (i) != source && tree.getChild (i).getProperty (idProperty).toString() == id)
                tree.removeChild (i, nullptr);

        // The parameter clamps a value outside its range, but the tree would
        // keep it and save it again (the library writes the parameter's value
        // back only when that changes).
        const auto& range = param->getNormalisableRange();
        const auto value = (double) source.getProperty (valueProperty);

        if (value < range.start || value > range.end)
            source.setProperty (valueProperty, range.snapToLegalValue ((float) juce::jlimit<double> (range.start, range.end, value)), nullptr);
    }

    apvts.replaceState (tree);
}

//==============================================================================
bool Processor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto& output = layouts.getMainOutputChannelSet();

    return layouts.getMainInputChannelSet() == output
           && (output == juce::AudioChannelSet::mono() || output == juce::AudioChannelSet::stereo());
}

} // namespace lm

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new lm::Processor();
}
