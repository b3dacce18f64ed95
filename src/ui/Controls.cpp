#include "ui/KtrUi.h"

#include <cmath>

namespace ktrui
{

namespace
{
    constexpr int captionHeight = 16;
    constexpr int buttonHeight = 26;
    constexpr int buttonGap = 2;

    // 7:30 to 4:30 on the clock face: 270 degrees of travel, clockwise.
    constexpr float knobStartAngle = 3.9269910f; // 1.25 pi
    constexpr float knobEndAngle = 8.6393805f;   // 2.75 pi

    void setUpCaption (juce::Label& label, const juce::String& caption)
    {
        label.setText (caption.toUpperCase(), juce::dontSendNotification);
        label.setJustificationType (juce::Justification::centred);
        label.setFont (mono (10.5f, true));
        label.setColour (juce::Label::textColourId, engraveDim);
    }
} // namespace

//==============================================================================
Knob::Knob (juce::AudioProcessorValueTreeState& state, const juce::String& parameterId,
            const juce::String& caption, juce::Colour colour)
{
    slider.setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
    slider.setRotaryParameters (knobStartAngle, knobEndAngle, true);
    slider.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 90, 18);
    slider.setColour (juce::Slider::rotarySliderFillColourId, colour);
    slider.setTitle (caption);
    addAndMakeVisible (slider);

    setUpCaption (label, caption);
    label.setInterceptsMouseClicks (false, false);
    addAndMakeVisible (label);

    attachment = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment> (state, parameterId, slider);

    // An unknown ID leaves the knob unattached and without a default to return to.
    if (auto* parameter = state.getParameter (parameterId))
        slider.setDoubleClickReturnValue (true, parameter->convertFrom0to1 (parameter->getDefaultValue()),
                                          juce::ModifierKeys::altModifier);
}

Knob::~Knob() = default;

void Knob::resized()
{
    auto area = getLocalBounds();
    label.setBounds (area.removeFromTop (captionHeight));
    slider.setBounds (area);
}

//==============================================================================
Switch::Switch (juce::AudioProcessorValueTreeState& s, const juce::String& id,
                const juce::StringArray& choices, const juce::String& caption) :
    state (s),
    parameterId (id)
{
    setUpCaption (label, caption);
    addAndMakeVisible (label);

    for (int i = 0; i < choices.size(); ++i)
    {
        auto* button = buttons.add (new juce::TextButton (choices[i]));
        // The lit button follows the parameter, never the click itself.
        button->setClickingTogglesState (false);
        button->onClick = [this, i] { clicked (i); };
        addAndMakeVisible (button);
    }

    state.addParameterListener (parameterId, this);
    handleAsyncUpdate();

    // Its picture changes only with a click, the mouse or the parameter, so a
    // repaint of the window around it copies a kept image, made at the
    // display's scale, instead of laying out its caption and buttons again.
    setBufferedToImage (true);
}

Switch::~Switch()
{
    // First, so that no late change from another thread reaches a half-destroyed switch.
    state.removeParameterListener (parameterId, this);
}

void Switch::resized()
{
    auto area = getLocalBounds();
    label.setBounds (area.removeFromTop (captionHeight));

    const int cellWidth = getWidth() / juce::jmax (1, buttons.size());

    if (buttons.isEmpty())
        return;

    area.removeFromTop (buttonGap);

    for (auto* button : buttons)
    {
        const auto cell = area.removeFromLeft (cellWidth);
        button->setBounds (cell.getX() + 2, cell.getY(), juce::jmax (0, cell.getWidth() - 4), buttonHeight);
    }
}

void Switch::parameterChanged (const juce::String&, float)
{
    triggerAsyncUpdate();
}

void Switch::handleAsyncUpdate()
{
    const auto* raw = state.getRawParameterValue (parameterId);

    if (raw == nullptr)
        return;

    const float value = raw->load();
    const auto index = (int) std::round (value);
    const bool single = buttons.size() == 1;

    for (int j = 0; j < buttons.size(); ++j)
        buttons[j]->setToggleState (single ? value > 0.5f : j == index, juce::dontSendNotification);
}

void Switch::clicked (int index)
{
    auto* parameter = state.getParameter (parameterId);

    if (parameter == nullptr)
        return;

    parameter->beginChangeGesture();

    if (buttons.size() >= 2)
        parameter->setValueNotifyingHost (parameter->convertTo0to1 ((float) index));
    else
        parameter->setValueNotifyingHost (parameter->getValue() > 0.5f ? 0.0f : 1.0f);

    parameter->endChangeGesture();
}

} // namespace ktrui
