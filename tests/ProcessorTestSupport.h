#pragma once

#include "Processor.h"

namespace ktrtest
{

/** Sets a parameter of the processor in its own units, as a host would. */
inline void setValue (lm::Processor& p, const juce::String& id, float value)
{
    auto* prm = p.apvts.getParameter (id);
    prm->setValueNotifyingHost (prm->convertTo0to1 (value));
}

} // namespace ktrtest
