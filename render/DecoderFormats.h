#pragma once

// The format decoders behind openDecoder(); only Decoder.cpp and the tests
// need them by name. Each opener either returns a decoder whose StreamInfo
// holds the length the stream states, or null with `error` set to one line
// for the user.

#include "Decoder.h"

namespace ktrrender
{

std::unique_ptr<Decoder> openPcmDecoder (const juce::File& file, StreamInfo::Format format, std::string& error);
std::unique_ptr<Decoder> openFlacDecoder (const juce::File& file, std::string& error);
std::unique_ptr<Decoder> openOggVorbisDecoder (const juce::File& file, std::string& error);

/** A position or length as "m:ss.t", rounded down: an error that says where
    a stream ends never claims more audio than it holds. */
std::string formatTime (juce::int64 frames, double sampleRate);

/** "1:02.3 of 3:00.0" for a stream that ends early, with the number of
    missing frames where the times alone would hide the gap. */
std::string formatShortfall (juce::int64 frames, juce::int64 stated, double sampleRate);

} // namespace ktrrender
