#pragma once

// Helpers for the UI tests: render a component with JUCE's software renderer,
// keep the picture for review, compare colours with a tolerance, make mouse
// events and run the message loop for a while.

#include <juce_gui_basics/juce_gui_basics.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace juce
{
// Defined by juce_events for every Linux message loop (the plug-in wrapper's
// own message thread uses it too). The shared code is built without modal
// loops, so MessageManager::runDispatchLoopUntil is not compiled in.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace uitest
{

/** Delivers the message thread's pending messages (async updates, posted
    clicks) for about ms milliseconds. Call it on the message thread. */
inline void pumpMessages (int ms)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) ms;

    while (juce::Time::getMillisecondCounter() < end)
        if (! juce::dispatchNextMessageOnSystemQueue (true))
            juce::Thread::sleep (1);
}

/** Renders c, with its children, at w x h on a transparent background. */
inline juce::Image render (juce::Component& c, int w, int h)
{
    c.setBounds (0, 0, w, h);
    juce::Image image (juce::Image::ARGB, w, h, true, juce::SoftwareImageType());
    juce::Graphics g (image);
    c.paintEntireComponent (g, false);
    return image;
}

/** Renders a drawing function into a fresh transparent image. */
inline juce::Image render (int w, int h, const std::function<void (juce::Graphics&)>& draw)
{
    juce::Image image (juce::Image::ARGB, w, h, true, juce::SoftwareImageType());
    juce::Graphics g (image);
    draw (g);
    return image;
}

/** Saves the picture under the test output folder for a person to look at.
    Cases that render the same set-up share one file. */
inline void save (const juce::Image& image, const juce::String& name)
{
    const auto dir = juce::File (KTR_TEST_OUTPUT_DIR).getChildFile ("ui");
    dir.createDirectory();

    juce::String fileName;
    for (const auto ch : name)
        fileName << (juce::CharacterFunctions::isLetterOrDigit (ch) || ch == '-' ? juce::String::charToString (ch) : juce::String ("_"));

    // Cases that share a picture may run in parallel processes: write aside, then rename.
    const auto file = dir.getChildFile (fileName + ".png");
    juce::TemporaryFile temp (file);

    {
        juce::FileOutputStream out (temp.getFile());
        juce::PNGImageFormat png;
        ASSERT_TRUE (out.openedOk() && png.writeImageToStream (image, out)) << "cannot write " << temp.getFile().getFullPathName();
    }

    ASSERT_TRUE (temp.overwriteTargetFileWithTemporary()) << "cannot write " << file.getFullPathName();
}

inline std::string describe (juce::Colour c)
{
    return ("0x" + c.toDisplayString (true)).toStdString();
}

inline int channelDistance (juce::Colour a, juce::Colour b)
{
    return juce::jmax (std::abs ((int) a.getAlpha() - (int) b.getAlpha()),
                       std::abs ((int) a.getRed() - (int) b.getRed()),
                       std::abs ((int) a.getGreen() - (int) b.getGreen()),
                       std::abs ((int) a.getBlue() - (int) b.getBlue()));
}

/** The pixel at (x, y) is within tolerance of expected on every channel, alpha included. */
inline testing::AssertionResult pixelIs (const juce::Image& image, int x, int y, juce::Colour expected, int tolerance)
{
    const auto actual = image.getPixelAt (x, y);

    if (channelDistance (actual, expected) <= tolerance)
        return testing::AssertionSuccess();

    return testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is " << describe (actual)
                                       << ", expected " << describe (expected) << " +/- " << tolerance;
}

/** Number of pixels in area whose colour is within tolerance of c. */
inline int countNear (const juce::Image& image, juce::Rectangle<int> area, juce::Colour c, int tolerance)
{
    int n = 0;
    area = area.getIntersection (image.getBounds());

    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (channelDistance (image.getPixelAt (x, y), c) <= tolerance)
                ++n;

    return n;
}

/** Number of pixels in area that are not fully transparent. */
inline int countPainted (const juce::Image& image, juce::Rectangle<int> area)
{
    int n = 0;
    area = area.getIntersection (image.getBounds());

    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (image.getPixelAt (x, y).getAlpha() != 0)
                ++n;

    return n;
}

/** The colour that results from painting c at alpha a over an opaque base. */
inline juce::Colour over (juce::Colour base, juce::Colour c, float alpha)
{
    return base.overlaidWith (c.withAlpha (alpha));
}

/** The first child of parent that is a Type, or null. */
template <typename Type>
Type* childOfType (juce::Component& parent)
{
    for (auto* child : parent.getChildren())
        if (auto* c = dynamic_cast<Type*> (child))
            return c;

    return nullptr;
}

/** The text buttons among parent's children, in their order. */
inline juce::Array<juce::TextButton*> buttonsOf (juce::Component& parent)
{
    juce::Array<juce::TextButton*> buttons;

    for (auto* child : parent.getChildren())
        if (auto* b = dynamic_cast<juce::TextButton*> (child))
            buttons.add (b);

    return buttons;
}

/** The index of the one lit button, -1 when none is lit, -2 when several are. */
inline int litButton (juce::Component& parent)
{
    int lit = -1;
    const auto buttons = buttonsOf (parent);

    for (int i = 0; i < buttons.size(); ++i)
        if (buttons[i]->getToggleState())
            lit = (lit == -1 ? i : -2);

    return lit;
}

/** A left click (or other button) at (x, y) in c's coordinates, as the mouse
    would deliver it. */
inline juce::MouseEvent click (juce::Component& c, float x, float y,
                               juce::ModifierKeys mods = juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier),
                               int numberOfClicks = 1)
{
    const auto now = juce::Time::getCurrentTime();
    const juce::Point<float> pos (x, y);
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), pos, mods,
                             juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f,
                             &c, &c, now, pos, now, numberOfClicks, false);
}

} // namespace uitest
