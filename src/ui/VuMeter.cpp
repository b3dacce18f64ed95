#include "ui/KtrUi.h"

#include <cmath>

namespace ktrui
{

namespace
{
    constexpr float halfSweepRad = 0.82f;       // the scale spans ±0.82 rad, about ±47 degrees
    constexpr float sinHalfSweep = 0.7311458f;  // sin (0.82)
    constexpr float arcInsetPx = 26.0f;         // the arc's ends stay this far inside the face
    constexpr float arcTopBelowFacePx = 34.0f;  // room above the arc for the numbers
    constexpr juce::uint32 housingColour = 0xff2a2a28;
    constexpr int wellCornerPx = 10;

    juce::Point<float> onRay (juce::Point<float> pivot, float distance, float angle)
    {
        return pivot + juce::Point<float> (distance * std::sin (angle), -distance * std::cos (angle));
    }
} // namespace

VuMeter::VuMeter (juce::String captionText) :
    caption (std::move (captionText))
{
    // A passive display: clicks go to whatever lies behind it.
    setInterceptsMouseClicks (false, false);
}

VuMeter::~VuMeter() = default;

float VuMeter::angleForDb (float db) const
{
    const float u = juce::jlimit (minDb, maxDb, db);
    return -halfSweepRad + 2.0f * halfSweepRad * (u - minDb) / (maxDb - minDb);
}

VuMeter::Geometry VuMeter::geometry() const
{
    Geometry geo;
    geo.face = getLocalBounds().toFloat().reduced (8.0f);
    const auto f = geo.face;

    // The arc's ends sit arcInsetPx inside the face's sides unless the face is too low.
    geo.radius = juce::jmin ((0.5f * f.getWidth() - arcInsetPx) / sinHalfSweep, 0.92f * f.getHeight());
    geo.pivot = { f.getCentreX(), juce::jmin (f.getY() + arcTopBelowFacePx + geo.radius,
                                              f.getBottom() + 0.18f * f.getHeight()) };
    return geo;
}

void VuMeter::moveNeedle (float db)
{
    // Beyond the scale's ends the needle stays pinned where it is.
    if (angleForDb (db) == angleForDb (needleDb))
    {
        needleDb = db;
        return;
    }

    repaint (needleArea());
    needleDb = db;
    repaint (needleArea());
}

juce::Rectangle<int> VuMeter::needleArea() const
{
    const auto geo = geometry();
    const float a = angleForDb (needleDb);
    const juce::Rectangle<float> line (onRay (geo.pivot, 0.18f * geo.radius, a), onRay (geo.pivot, geo.radius + 6.0f, a));

    // The shadow lies 3 px right and down; 3 px more on every side cover
    // half the shadow's 2.4 px stroke and the anti-aliasing.
    return line.getUnion (line.translated (3.0f, 3.0f)).expanded (3.0f).getSmallestIntegerContainer()
               .getIntersection (geo.face.toNearestInt());
}

juce::RectangleList<int> VuMeter::opaqueArea() const
{
    return wellInterior (getLocalBounds(), wellCornerPx);
}

void VuMeter::paint (juce::Graphics& g)
{
    if (caption != faceCaption || minDb != faceMinDb || maxDb != faceMaxDb || marks != faceMarks
        || reductionMode != faceReductionMode)
    {
        faceCaption = caption;
        faceMinDb = minDb;
        faceMaxDb = maxDb;
        faceMarks = marks;
        faceReductionMode = reductionMode;
        faceLayer.invalidate();
    }

    const auto geo = geometry();
    const auto f = geo.face;
    faceLayer.draw (g, getWidth(), getHeight(), [this, &geo] (juce::Graphics& layer) { paintFace (layer, geo); });

    {
        // The needle and its shadow stay on the face.
        juce::Graphics::ScopedSaveState saved (g);
        g.reduceClipRegion (f.toNearestInt());

        const float a = angleForDb (needleDb);
        const auto base = onRay (geo.pivot, 0.18f * geo.radius, a);
        const auto tip = onRay (geo.pivot, geo.radius + 6.0f, a);
        const juce::Point<float> shadowOffset (3.0f, 3.0f);

        g.setColour (juce::Colours::black.withAlpha (0.18f));
        g.drawLine ({ base + shadowOffset, tip + shadowOffset }, 2.4f);
        g.setColour (needle);
        g.drawLine ({ base, tip }, 1.8f);
    }

    // Housing and glass lie over the needle, so they are drawn after it; a
    // needle move repaints only the small area it touched.
    g.setColour (juce::Colour (housingColour));
    g.fillRoundedRectangle (f.getCentreX() - 0.18f * f.getWidth(), f.getBottom() - 0.16f * f.getHeight(),
                            0.36f * f.getWidth(), 0.16f * f.getHeight(), 5.0f);

    g.setGradientFill (juce::ColourGradient (juce::Colours::white.withAlpha (0.28f), f.getX(), f.getY(),
                                             juce::Colours::white.withAlpha (0.0f), f.getX(), f.getY() + 0.5f * f.getHeight(), false));
    g.fillRoundedRectangle (f.getX(), f.getY(), f.getWidth(), 0.45f * f.getHeight(), 6.0f);
}

void VuMeter::paintFace (juce::Graphics& g, const Geometry& geo) const
{
    const auto b = getLocalBounds().toFloat();
    const auto f = geo.face;
    const auto pivot = geo.pivot;
    const auto radius = geo.radius;

    ktrui::drawWell (g, b, (float) wellCornerPx);

    // Brightest at the middle of the top edge, darkening towards the bottom corners.
    g.setGradientFill (juce::ColourGradient (vuFace.brighter (0.08f), f.getCentreX(), f.getY(),
                                             vuFaceEdge, f.getCentreX(), f.getBottom() + 0.4f * f.getHeight(), true));
    g.fillRoundedRectangle (f, 6.0f);

    juce::Path scale;
    scale.addCentredArc (pivot.x, pivot.y, radius, radius, 0.0f, -halfSweepRad, halfSweepRad, true);
    g.setColour (needle.withAlpha (0.75f));
    g.strokePath (scale, juce::PathStrokeType (1.4f));

    const float range = maxDb - minDb;
    const float zoneStart = reductionMode ? minDb : maxDb - 0.14f * range;
    const float zoneEnd = reductionMode ? minDb + 0.3f * range : maxDb;

    juce::Path zone;
    zone.addCentredArc (pivot.x, pivot.y, radius + 3.0f, radius + 3.0f, 0.0f,
                        angleForDb (zoneStart), angleForDb (zoneEnd), true);
    g.setColour (red);
    g.strokePath (zone, juce::PathStrokeType (5.0f));

    g.setFont (mono (10.5f, true));
    for (const float m : marks)
    {
        const float a = angleForDb (m);
        g.setColour (needle);
        g.drawLine ({ onRay (pivot, radius, a), onRay (pivot, radius + 9.0f, a) }, 1.6f);

        const bool inZone = reductionMode ? m <= zoneEnd : m >= zoneStart;
        g.setColour (inZone ? red : needle);
        const auto centre = onRay (pivot, radius + 20.0f, a);
        g.drawText (juce::String ((int) std::round (std::abs (m))),
                    juce::Rectangle<float> (centre.x - 14.0f, centre.y - 7.0f, 28.0f, 14.0f),
                    juce::Justification::centred, true);
    }

    const float legendY = f.getY() + 0.56f * f.getHeight();
    g.setColour (needle.withAlpha (0.8f));
    g.setFont (mono (10.0f, true));
    g.drawText (caption, juce::Rectangle<float> (f.getX(), legendY, f.getWidth(), 14.0f),
                juce::Justification::centred, true);
    g.setFont (sans (9.5f, true));
    g.drawText ("dB", juce::Rectangle<float> (f.getX(), legendY + 15.0f, f.getWidth(), 12.0f),
                juce::Justification::centred, true);
}

} // namespace ktrui
