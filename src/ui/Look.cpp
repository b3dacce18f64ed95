#include "ui/KtrUi.h"

namespace ktrui
{

namespace
{
    constexpr juce::uint32 menuBackground = 0xff1e2225; // the plate's bottom colour

    /** The point at distance d from (cx, cy) on the ray of angle a
        (radians clockwise from 12 o'clock). */
    juce::Point<float> onRay (float cx, float cy, float d, float a)
    {
        // Screen y grows downwards, hence the minus: angle 0 gives (cx, cy - d), straight up, and
        // a quarter turn gives (cx + d, cy), to the right.
        return { cx + d * std::sin (a), cy - d * std::cos (a) };
    }

    // d1 and d2 are distances from the centre, so the line covers only that stretch of the ray.
    void drawRadialLine (juce::Graphics& g, float cx, float cy, float a, float d1, float d2, float thickness)
    {
        g.drawLine ({ onRay (cx, cy, d1, a), onRay (cx, cy, d2, a) }, thickness);
    }
} // namespace

// Named, not JUCE's defaults: on Linux the default sans-serif prefers
// Liberation Sans, which many desktops (and a browser's dependencies) bring,
// so the panel would change its face and its text widths with what else is
// installed. DejaVu is what the package recommends; where it is missing, the
// defaults still draw the text.
namespace
{
    juce::String installedOr (const char* name, const juce::String& fallback)
    {
        return juce::Font::findAllTypefaceNames().contains (name) ? juce::String (name) : fallback;
    }
} // namespace

juce::Font mono (float size, bool bold)
{
    static const auto name = installedOr ("DejaVu Sans Mono", juce::Font::getDefaultMonospacedFontName());
    return juce::Font (name, size, bold ? juce::Font::bold : juce::Font::plain);
}

juce::Font sans (float size, bool bold)
{
    static const auto name = installedOr ("DejaVu Sans", juce::Font::getDefaultSansSerifFontName());
    return juce::Font (name, size, bold ? juce::Font::bold : juce::Font::plain);
}

//==============================================================================
Look::Look()
{
    setColour (juce::Slider::textBoxTextColourId, engrave);
    // Transparent outline and background let the plate show through around the value.
    setColour (juce::Slider::textBoxOutlineColourId, juce::Colours::transparentBlack);
    setColour (juce::Slider::textBoxBackgroundColourId, juce::Colours::transparentBlack);
    setColour (juce::PopupMenu::backgroundColourId, juce::Colour (menuBackground));
    setColour (juce::PopupMenu::textColourId, engrave);
    setColour (juce::PopupMenu::highlightedBackgroundColourId, amber);
    setColour (juce::PopupMenu::highlightedTextColourId, juce::Colour (menuBackground));
    setColour (juce::TooltipWindow::backgroundColourId, juce::Colour (menuBackground));
    setColour (juce::TooltipWindow::textColourId, engrave);
}

Look::~Look() = default;

void Look::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                 bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    // Every text button of the panel looks alike, whatever colour it was given.
    const auto r = button.getLocalBounds().toFloat().reduced (0.5f);
    const bool on = button.getToggleState();
    constexpr float corner = 4.0f;

    const auto top = juce::Colour (on ? 0xff4a4030 : 0xff3a3e41);
    const auto bottom = juce::Colour (on ? 0xff2a241a : 0xff222527);
    g.setGradientFill (juce::ColourGradient (top, 0.0f, r.getY(), bottom, 0.0f, r.getBottom(), false));
    g.fillRoundedRectangle (r, corner);

    g.setColour (on ? amber.withAlpha (0.8f) : juce::Colours::black.withAlpha (0.6f));
    // The half-pixel inset of r puts the outer edge of this 1 px stroke exactly on the button's
    // bounds, so it isn't clipped.
    g.drawRoundedRectangle (r, corner, 1.0f);

    // Laid over fill and rim alike, so lit and unlit buttons brighten the same way; a pressed
    // button takes the stronger tint even while hovered.
    if (shouldDrawButtonAsHighlighted || shouldDrawButtonAsDown)
    {
        g.setColour (juce::Colours::white.withAlpha (shouldDrawButtonAsDown ? 0.08f : 0.04f));
        g.fillRoundedRectangle (r, corner);
    }
}

void Look::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    g.setColour (button.getToggleState() ? amber : engrave);
    g.setFont (mono (11.0f, true));
    g.drawText (button.getButtonText(), button.getLocalBounds(), juce::Justification::centred, true);
}

juce::Font Look::getPopupMenuFont()
{
    return sans (14.0f, false);
}

void Look::drawLabel (juce::Graphics& g, juce::Label& label)
{
    if (label.isBeingEdited())
    {
        // The label's text editor shows the text; only its well is ours.
        g.setColour (wellColour);
        g.fillRoundedRectangle (label.getLocalBounds().toFloat(), 3.0f);
        // Returning here keeps the old text from showing behind the editor.
        return;
    }

    // A slider's value box reads a size larger than its editor's font.
    const bool isValueBox = dynamic_cast<juce::Slider*> (label.getParentComponent()) != nullptr;

    g.setColour (label.findColour (juce::Label::textColourId));
    g.setFont (isValueBox ? mono (12.5f, false) : label.getFont());
    // One line only: text that is too wide is squeezed to 70% of its width at most before it is
    // cut short.
    g.drawFittedText (label.getText(), label.getLocalBounds(), label.getJustificationType(), 1, 0.7f);
}

void Look::drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height,
                             float sliderPosProportional, float rotaryStartAngle,
                             float rotaryEndAngle, juce::Slider& slider)
{
    // The shorter side decides, so the knob stays round and centred in any area: 80 by 60 gives
    // radius 26, body 20 and a cap of 14.4.
    const float radius = (float) juce::jmin (width, height) * 0.5f - 4.0f;
    const float cx = (float) x + (float) width * 0.5f;
    const float cy = (float) y + (float) height * 0.5f;
    const float span = rotaryEndAngle - rotaryStartAngle;

    // Scale: 11 ticks, the ends and the middle longer.
    g.setColour (engraveDim);
    for (int i = 0; i <= 10; ++i)
    {
        const float a = rotaryStartAngle + (float) i * span / 10.0f;
        // True for i = 0, 5 and 10.
        const bool major = i % 5 == 0;
        drawRadialLine (g, cx, cy, a, radius + 1.0f, radius + (major ? 5.0f : 3.0f), major ? 1.4f : 1.0f);
    }

    // Leaves a ring between body and ticks wide enough for the shadow, which reaches about 4.5 px
    // past the body.
    const float body = radius - 6.0f;

    // Shadow thrown down and to the right.
    g.setColour (juce::Colours::black.withAlpha (0.45f));
    g.fillEllipse (cx - body + 2.0f, cy - body + 4.0f, 2.0f * body, 2.0f * body);

    g.setGradientFill (juce::ColourGradient (juce::Colour (0xff3c3f42), cx, cy - body,
                                             juce::Colour (0xff111314), cx, cy + body, false));
    g.fillEllipse (cx - body, cy - body, 2.0f * body, 2.0f * body);

    // Knurled rim: fixed to the body, so it does not turn with the value.
    g.setColour (juce::Colours::white.withAlpha (0.07f));
    for (int i = 0; i < 36; ++i)
        drawRadialLine (g, cx, cy, (float) i * juce::MathConstants<float>::twoPi / 36.0f, body - 3.0f, body, 1.0f);

    // Cap, lit from the top left.
    const float k = 0.72f * body;
    g.setGradientFill (juce::ColourGradient (juce::Colour (0xff5a5e61), cx - k, cy - k,
                                             juce::Colour (0xff1c1e20), cx + k, cy + k, false));
    g.fillEllipse (cx - k, cy - k, 2.0f * k, 2.0f * k);
    g.setColour (juce::Colours::white.withAlpha (0.1f));
    g.drawEllipse (cx - k, cy - k, 2.0f * k, 2.0f * k, 1.0f);

    g.setColour (slider.findColour (juce::Slider::rotarySliderFillColourId));
    // Angles may pass a full turn, since only their sine and cosine are used: from 1.25 pi to 2.75
    // pi, a position of 0.5 gives 2 pi, which is 12 o'clock.
    const float pointer = rotaryStartAngle + sliderPosProportional * span;
    // Drawn last so that it crosses both cap and rim; with a body of 20 it runs from 5 to 18 px
    // from the centre.
    drawRadialLine (g, cx, cy, pointer, 0.25f * body, body - 2.0f, 3.0f);
}

juce::Label* Look::createSliderTextBox (juce::Slider& slider)
{
    // The base class builds the label and the slider that asked for it takes ownership; the
    // settings below replace the base's choices.
    auto* box = LookAndFeel_V4::createSliderTextBox (slider);
    // This is the size used while typing; drawLabel picks its own for the resting value.
    box->setFont (mono (11.5f, false));
    box->setJustificationType (juce::Justification::centred);
    box->setColour (juce::Label::textColourId, engrave);
    box->setColour (juce::Label::outlineColourId, juce::Colours::transparentBlack);
    box->setColour (juce::Label::backgroundColourId, juce::Colours::transparentBlack);
    return box;
}

void Look::drawCornerResizer (juce::Graphics& g, int w, int h, bool isMouseOver, bool isMouseDragging)
{
    // Each groove as the plate's are engraved: a dark line with a faint light
    // one beside it, here on the corner's side.
    const auto right = (float) w;
    const auto bottom = (float) h;
    const auto lit = isMouseOver || isMouseDragging;

    // d is measured from the corner along both edges, which makes each groove a 45 degree
    // diagonal: in a 16 by 16 grip, d = 10 runs from (6, 16) to (16, 6).
    for (const float d : { 3.0f, 6.5f, 10.0f })
    {
        g.setColour (juce::Colours::black.withAlpha (0.55f));
        g.drawLine (right - d, bottom, right, bottom - d, 1.2f);
        g.setColour (engraveDim.withAlpha (lit ? 1.0f : 0.45f));
        g.drawLine (right - d + 1.0f, bottom, right, bottom - d + 1.0f, 1.0f);
    }
}

} // namespace ktrui
