#pragma once

// A stand-in for a window: a top-level component that takes the repaint
// requests of the components inside it, as a window peer would, and keeps
// them until asked. Needs no display. Used by the UI tests and the editor
// benchmark.

#include <juce_gui_basics/juce_gui_basics.h>

namespace uitest
{

class RepaintRecorder : public juce::Component
{
public:
    RepaintRecorder()
    {
        setCachedComponentImage (new Recorder (*this));
        setVisible (true);
    }

    /** Puts c inside at (0, 0), sized to fit it, and forgets any earlier requests. */
    void hold (juce::Component& c)
    {
        setBounds (c.getLocalBounds());
        addAndMakeVisible (c);
        c.setTopLeftPosition (0, 0);
        dirty.clear();
    }

    /** The area asked to be repainted since the last call. */
    juce::RectangleList<int> takeDirty()
    {
        auto d = dirty;
        dirty.clear();
        return d;
    }

private:
    // A cached image sees every repaint request that reaches its component.
    struct Recorder : juce::CachedComponentImage
    {
        explicit Recorder (RepaintRecorder& r) : owner (r) {}
        void paint (juce::Graphics&) override {}
        bool invalidateAll() override { owner.dirty.add (owner.getLocalBounds()); return false; }
        bool invalidate (const juce::Rectangle<int>& area) override { owner.dirty.add (area); return false; }
        void releaseResources() override {}
        RepaintRecorder& owner;
    };

    juce::RectangleList<int> dirty;
};

} // namespace uitest
