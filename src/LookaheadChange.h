#pragma once

namespace lm
{

/** Moves the audio path to a new lookahead while audio plays. The lookahead
    sets the latency, so the path cannot simply start using it: the input fades
    out over 5 ms, silence runs through the whole path at its old latency, the
    path starts again at the new one, and the input fades back in. Nothing
    reaches the output but a fade, silence and a fade, and the detector never
    sees a cut.

    `prepare` sets the fade's length; the rest runs on the audio thread and
    allocates nothing. */
class LookaheadChange
{
public:
    static constexpr double fadeMs = 5.0;

    /** Sets the fade for `sampleRate` and forgets a change under way. */
    void prepare (double sampleRate);

    /** Before a block: starts a change when `wantedMs` differs from the
        `currentMs` in use, and returns true when the path must switch to
        `wantedMs` now (the silence has passed through `latencySamples`).
        The caller switches before it processes the block. */
    bool switchDue (float wantedMs, float currentMs, int latencySamples) noexcept;

    /** Fades, silences or passes the block's input in place, as the change
        under way asks. */
    void shapeInput (float* const* channels, int numChannels, int numSamples) noexcept;

    /** True while a change is under way. */
    bool busy() const noexcept { return stage != Stage::steady; }

private:
    enum class Stage
    {
        steady,
        fadingOut,
        draining,
        fadingIn
    };

    Stage stage = Stage::steady;
    int fadeLength = 240;
    int position = 0; // samples into the fade, or of silence while draining
};

} // namespace lm
