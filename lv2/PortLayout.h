#pragma once

#include <cstdint>

namespace lm::lv2
{

/** The plug-in's LV2 port indices, shared by the binary and the Turtle that
    describes it. The fixed ports come first and the settings last, one for
    each parameter of the processor in its order: a parameter added later
    adds a port at the end, and every existing port keeps its index. */
namespace ports
{
    constexpr uint32_t numChannels = 2;
    constexpr uint32_t firstAudioInput = 0;
    constexpr uint32_t firstAudioOutput = firstAudioInput + numChannels;
    constexpr uint32_t latency = firstAudioOutput + numChannels;
    constexpr uint32_t freeWheeling = latency + 1;
    constexpr uint32_t enabled = freeWheeling + 1;
    constexpr uint32_t firstSetting = enabled + 1;
} // namespace ports

} // namespace lm::lv2
