#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <functional>
#include <vector>

/** The maker's UI kit: a dark, engraved hardware panel with a brushed plate,
    rotary knobs, a needle meter and amber accents. */
namespace ktrui
{

//==============================================================================
// Palette (ARGB). Every painting routine of the kit and the editor uses these.
const juce::Colour plateTop { 0xff2d3236 };    // top of the faceplate gradient
const juce::Colour plateBottom { 0xff1e2225 }; // bottom of the faceplate gradient
const juce::Colour engrave { 0xffd9cfb8 };     // primary text
const juce::Colour engraveDim { 0xff8f887a };  // captions, tick marks
const juce::Colour amber { 0xffffb547 };       // accent: values, lit buttons, traces
const juce::Colour vuFace { 0xfff3e4bd };      // meter face, centre
const juce::Colour vuFaceEdge { 0xffd8c28f };  // meter face, rim
const juce::Colour needle { 0xff1d1d1d };      // meter scale, numbers and needle
const juce::Colour red { 0xffc8452f };         // meter red zone
const juce::Colour cream { 0xfff2eddf };       // pointers of the secondary knobs

/** DejaVu Sans Mono; almost all text of the panel. */
juce::Font mono (float size, bool bold);

/** DejaVu Sans; popup menus and the meter's unit. */
juce::Font sans (float size, bool bold);

//==============================================================================
/** A picture that changes only with its size, its display scale or what its
    owner shows in it, kept as an image made at the scale it is shown at: it
    looks as sharp as drawing it directly and costs one image copy to show.
    Images are made and kept on the message thread, never the audio thread. */
class CachedLayer
{
public:
    /** Draws the layer over (0, 0, width, height) of g. When the size or g's
        scale differs from the kept image's, or after invalidate(), the image
        is made again first, by paintLayer drawing into a context of that size. */
    template <typename PaintFunction>
    void draw (juce::Graphics& g, int width, int height, PaintFunction&& paintLayer)
    {
        if (width <= 0 || height <= 0)
            return;

        const auto scale = g.getInternalContext().getPhysicalPixelScaleFactor();

        if (image.isNull() || width != logicalWidth || height != logicalHeight || scale != imageScale)
        {
            logicalWidth = width;
            logicalHeight = height;
            imageScale = scale;
            image = juce::Image (juce::Image::ARGB, juce::roundToInt (std::ceil ((float) width * scale)),
                                 juce::roundToInt (std::ceil ((float) height * scale)), true);

            juce::Graphics layer (image);
            layer.addTransform (juce::AffineTransform::scale (scale));
            paintLayer (layer);
        }

        // Only the part under the clip: the renderer clips a whole image's
        // area line by line, which costs more than the copy for a small repaint.
        const auto area = (g.getClipBounds().toFloat() * imageScale).getSmallestIntegerContainer()
                              .getIntersection (image.getBounds());

        if (area.isEmpty())
            return;

        // Scaling back by the same factor leaves a pure translation at the
        // device, so the renderer copies pixels rather than resampling them.
        g.drawImageTransformed (image.getClippedImage (area),
                                juce::AffineTransform::translation ((float) area.getX(), (float) area.getY())
                                    .scaled (1.0f / imageScale));
    }

    /** Makes the image again at the next draw. */
    void invalidate() { image = {}; }

private:
    juce::Image image;
    int logicalWidth = 0, logicalHeight = 0;
    float imageScale = 0.0f;
};

//==============================================================================
/** Draws knobs, text buttons and labels in the panel's style and colours slider
    text boxes, popup menus and tooltips. Rotary angles are radians clockwise
    from 12 o'clock, as JUCE defines them. */
class Look : public juce::LookAndFeel_V4
{
public:
    Look();
    ~Look() override;

    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                               bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&,
                         bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    juce::Font getPopupMenuFont() override;
    void drawLabel (juce::Graphics&, juce::Label&) override;
    void drawRotarySlider (juce::Graphics&, int x, int y, int width, int height,
                           float sliderPosProportional, float rotaryStartAngle,
                           float rotaryEndAngle, juce::Slider&) override;
    juce::Label* createSliderTextBox (juce::Slider&) override;

    /** The window's size grip: three grooves engraved across the corner's
        last 10 px, clear of the plate's screw, lit while the mouse is on it. */
    void drawCornerResizer (juce::Graphics&, int w, int h, bool isMouseOver, bool isMouseDragging) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Look)
};

//==============================================================================
/** A captioned rotary knob with a value box, bound to one continuous parameter.
    A double-click or an Alt-click returns it to the parameter's default. */
class Knob : public juce::Component
{
public:
    Knob (juce::AudioProcessorValueTreeState& state, const juce::String& parameterId,
          const juce::String& caption, juce::Colour colour);
    ~Knob() override;

    void resized() override;

private:
    juce::Slider slider;
    juce::Label label;
    // Declared last so that it detaches before the slider goes away.
    std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> attachment;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Knob)
};

//==============================================================================
/** A captioned row of buttons that selects one entry of a choice parameter, or a
    single button that flips a two-state parameter. The lit button always follows
    the parameter: changes from any thread reach the buttons on the message thread. */
class Switch : public juce::Component,
               public juce::AudioProcessorValueTreeState::Listener,
               public juce::AsyncUpdater
{
public:
    Switch (juce::AudioProcessorValueTreeState& state, const juce::String& parameterId,
            const juce::StringArray& choices, const juce::String& caption);
    ~Switch() override;

    void resized() override;

    /** May run on the audio thread: it only posts an update to the message thread. */
    void parameterChanged (const juce::String& parameterID, float newValue) override;
    void handleAsyncUpdate() override;

private:
    void clicked (int index);

    juce::AudioProcessorValueTreeState& state;
    juce::String parameterId;
    juce::Label label;
    juce::OwnedArray<juce::TextButton> buttons;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Switch)
};

//==============================================================================
/** A passive needle meter on an arched dB scale with a red zone, drawn as a cream
    face behind glass. The owner moves the needle with moveNeedle (and keeps its
    ballistics in needleVelocity); the face, scale and captions are drawn once
    and kept, so a move repaints only where the needle was and where it is. */
class VuMeter : public juce::Component
{
public:
    explicit VuMeter (juce::String caption);
    ~VuMeter() override;

    void paint (juce::Graphics&) override;

    /** The scale angle of a level: radians clockwise from 12 o'clock, ±0.82 rad
        (about ±47°) at the scale ends, linear in dB, clamped to the scale. */
    float angleForDb (float db) const;

    /** Sets needleDb and repaints the needle's old and new places when it has
        moved on the scale. */
    void moveNeedle (float db);

    /** The area that the needle and its shadow at needleDb can touch. */
    juce::Rectangle<int> needleArea() const;

    /** The part of the bounds that every paint covers with opaque pixels. */
    juce::RectangleList<int> opaqueArea() const;

    juce::String caption;
    float minDb = -12.0f;
    float maxDb = 0.0f;
    std::vector<float> marks { -12.0f, -9.0f, -6.0f, -4.0f, -2.0f, -1.0f, 0.0f };
    bool reductionMode = true; // red zone at the low end (gain reduction) or the high end (level)
    float needleDb = 0.0f;
    float needleVelocity = 0.0f;

private:
    struct Geometry
    {
        juce::Rectangle<float> face;
        juce::Point<float> pivot;
        float radius = 0.0f;
    };

    Geometry geometry() const;
    void paintFace (juce::Graphics&, const Geometry&) const;

    CachedLayer faceLayer;

    // What the kept face shows; a change of any of them makes it again.
    juce::String faceCaption;
    float faceMinDb = 0.0f, faceMaxDb = 0.0f;
    std::vector<float> faceMarks;
    bool faceReductionMode = true;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VuMeter)
};

//==============================================================================
/** Paints a brushed dark plate over area with a slotted screw in each corner.
    The brushing is seeded the same on every call, so repaints never shimmer. */
void drawFaceplate (juce::Graphics& g, juce::Rectangle<float> area);

/** Paints one slotted screw head. */
void drawScrew (juce::Graphics& g, juce::Point<float> centre, float radius);

/** The dark well colour behind displays, meters and edited labels. */
const juce::Colour wellColour { 0xff15181a };

/** Fills `area` as a dark rounded well with a black rim: the recess behind
    the panel's displays (meter bezel, history, readouts, preset box). */
void drawWell (juce::Graphics& g, juce::Rectangle<float> area, float cornerSize);

/** The pixels that drawWell over `area` covers completely: all of it but the
    rounded corners. Whatever lies under them never shows. */
juce::RectangleList<int> wellInterior (juce::Rectangle<int> area, int cornerSize);

//==============================================================================
/** A dark box showing a preset name between two arrows: the arrows call onStep
    with -1 or +1, the middle calls onMenu. It holds no preset state itself. */
class PresetDisplay : public juce::Component
{
public:
    PresetDisplay();
    ~PresetDisplay() override;

    void mouseDown (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;

    std::function<void (int)> onStep;
    std::function<void()> onMenu;
    juce::String text { "Init" };

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PresetDisplay)
};

} // namespace ktrui
