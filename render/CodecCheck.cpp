/*
 * Runs audio through a lossy codec and back in memory, block by block, and reports the true peak
 * and over-full-scale count of what comes out. The constructor opens an encoder, a decoder, a
 * resampler and a meter, which share one state object. Blocks then pass through the resampler into
 * a FIFO, which cuts them into frames of the encoder's size; each packet goes straight to the
 * decoder, and its output to the meter. Call add for each block in order, then finish once to push
 * out what the stages still hold. The first failure is kept as text and stops further work.
 */
#include "CodecCheck.h"

#include "LoudnessReport.h"

// The libav headers are plain C without C++ guards; with C++ linkage their names would be mangled
// and fail to link.
extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <array>
#include <cmath>

namespace ktrrender
{

// The table is built on the first call and lives until the program exits, so references to its
// entries stay valid. Entries must stand in the order of the Codec enum, because specOf uses the
// enum value as the index: Codec::mp3 is 1 and picks the second entry.
const std::vector<CodecSpec>& codecSpecs()
{
    // The settings the services publish for what they deliver: AAC-LC at
    // 256 kbit/s, MP3 at 320 kbit/s CBR, Opus at 160 kbit/s.
    static const std::vector<CodecSpec> specs {
        { Codec::aac, "aac", "aac", "AAC-LC 256 kbit/s (libavcodec aac)", 256 },
        { Codec::mp3, "mp3", "libmp3lame", "MP3 320 kbit/s CBR (LAME)", 320 },
        { Codec::opus, "opus", "libopus", "Opus 160 kbit/s (libopus, at 48 kHz)", 160 },
    };
    return specs;
}

const CodecSpec& specOf (Codec codec)
{
    return codecSpecs()[(size_t) codec];
}

// The match is exact and case-sensitive: "mp3" is found, "MP3" gives nullopt.
std::optional<Codec> codecNamed (const std::string& name)
{
    for (const auto& spec : codecSpecs())
        if (name == spec.name)
            return spec.codec;
    return std::nullopt;
}

namespace
{
    std::string avError (int code)
    {
        char text[AV_ERROR_MAX_STRING_SIZE] {};
        av_strerror (code, text, sizeof (text));
        return text;
    }

    /** The encoder's rate nearest the file's (the higher of two equally near):
        MP3 stops at 48 kHz, Opus runs at 48 kHz only. */
    int encoderRate (const AVCodec* encoder, int fileRate)
    {
        // No list means the encoder states no restriction, so the file's own rate is kept and
        // nothing needs resampling.
        if (encoder->supported_samplerates == nullptr)
            return fileRate;

        int best = 0;
        // The list ends with a 0. With 44100 and 48000 on offer, a 96000 Hz file gets 48000, and a
        // 46050 Hz file, 1950 away from both, gets 48000 as the higher one.
        for (const auto* r = encoder->supported_samplerates; *r != 0; ++r)
        {
            const auto d = std::abs (*r - fileRate), bestD = std::abs (best - fileRate);
            if (best == 0 || d < bestD || (d == bestD && *r > best))
                best = *r;
        }
        return best;
    }

    /** Float where the encoder takes it, so that nothing is rounded on the way in. */
    AVSampleFormat encoderFormat (const AVCodec* encoder)
    {
        if (encoder->sample_fmts == nullptr)
            return AV_SAMPLE_FMT_FLTP;

        // The outer loop runs over the preference, not the encoder's list, so planar float wins
        // wherever it stands in that list. An encoder that lists S16 and then FLT gets FLT; one
        // with no float format falls through to its own first entry.
        for (const auto preferred : { AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_FLT })
            for (const auto* f = encoder->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
                if (*f == preferred)
                    return preferred;

        return encoder->sample_fmts[0];
    }
} // namespace

//==============================================================================
struct CodecRoundTrip::State
{
    // Also runs for a state that was only partly set up, since the constructor can stop at any
    // step; the libav free calls accept pointers that are still null. The converted array is two
    // allocations, the sample block behind its first pointer and the pointer array itself, so the
    // block has to go first.
    ~State()
    {
        avcodec_free_context (&encoder);
        avcodec_free_context (&decoder);
        swr_free (&resampler);
        if (fifo != nullptr)
            av_audio_fifo_free (fifo);
        av_frame_free (&frame);
        av_frame_free (&decoded);
        av_packet_free (&packet);
        if (converted != nullptr)
            av_freep (&converted[0]);
        av_freep (&converted);
    }

    Codec codec = Codec::aac;
    int channels = 0;
    AVCodecContext* encoder = nullptr;
    AVCodecContext* decoder = nullptr;
    SwrContext* resampler = nullptr;
    AVAudioFifo* fifo = nullptr;
    AVFrame* frame = nullptr;
    AVFrame* decoded = nullptr;
    AVPacket* packet = nullptr;
    uint8_t** converted = nullptr; ///< the resampler's output, in the encoder's format
    // Counted in samples per channel. It only grows, so blocks of similar size reuse one buffer.
    int convertedCapacity = 0;
    // Samples sent to the encoder so far. As the time base is 1/rate, this count is the next
    // frame's timestamp as it stands.
    juce::int64 pts = 0;
    std::unique_ptr<StreamingLoudness> meter;
    juce::int64 samplesOver = 0;
};

namespace
{
    using State = CodecRoundTrip::State;

    std::string openEncoder (State& s, const AVCodec* encoder, const CodecSpec& spec, int rate, const AVChannelLayout& layout)
    {
        s.encoder = avcodec_alloc_context3 (encoder);
        s.encoder->sample_fmt = encoderFormat (encoder);
        s.encoder->sample_rate = rate;
        s.encoder->time_base = { 1, rate };
        // libavcodec counts in bits per second: 256 becomes 256000.
        s.encoder->bit_rate = spec.bitrateKbps * 1000;
        av_channel_layout_copy (&s.encoder->ch_layout, &layout);

        if (const auto err = avcodec_open2 (s.encoder, encoder, nullptr); err < 0)
            return std::string ("cannot open the ") + spec.encoder + " encoder: " + avError (err);

        return {};
    }

    // The decoder learns the stream from the encoder, as a demuxer would from
    // the container's header (AAC's and Opus's set-up data).
    std::string openDecoderOf (State& s, const AVCodec* decoder, const CodecSpec& spec)
    {
        s.decoder = avcodec_alloc_context3 (decoder);
        auto* parameters = avcodec_parameters_alloc();
        // Works only on an encoder that is already open, because opening is what fills in the
        // set-up data copied here.
        avcodec_parameters_from_context (parameters, s.encoder);
        avcodec_parameters_to_context (s.decoder, parameters);
        avcodec_parameters_free (&parameters);
        s.decoder->pkt_timebase = s.encoder->time_base;

        if (const auto err = avcodec_open2 (s.decoder, decoder, nullptr); err < 0)
            return std::string ("cannot open the ") + spec.name + " decoder: " + avError (err);

        return {};
    }

    // The resampler also turns the renderer's planar float into the
    // encoder's format; at the file's own rate it changes no value.
    std::string openResampler (State& s, const CodecSpec& spec, int rate, int fileRate, AVChannelLayout& layout)
    {
        if (const auto err = swr_alloc_set_opts2 (&s.resampler, &layout, s.encoder->sample_fmt, rate, &layout, AV_SAMPLE_FMT_FLTP,
                                                  fileRate, 0, nullptr);
            err < 0 || swr_init (s.resampler) < 0)
            return "cannot set up the resampler for " + std::string (spec.name);

        return {};
    }

    std::string allocateFrames (State& s, int channels, int rate, const AVChannelLayout& layout)
    {
        // A frame size of 0 means the encoder takes frames of any length, so 1024 is then just a
        // convenient block.
        const auto frameSize = s.encoder->frame_size > 0 ? s.encoder->frame_size : 1024;
        s.fifo = av_audio_fifo_alloc (s.encoder->sample_fmt, channels, frameSize * 4);
        s.frame = av_frame_alloc();
        s.decoded = av_frame_alloc();
        s.packet = av_packet_alloc();
        // Size, format and layout must be set before av_frame_get_buffer, which works out the
        // allocation from them.
        s.frame->nb_samples = frameSize;
        s.frame->format = s.encoder->sample_fmt;
        s.frame->sample_rate = rate;
        av_channel_layout_copy (&s.frame->ch_layout, &layout);

        if (s.fifo == nullptr || s.decoded == nullptr || s.packet == nullptr || av_frame_get_buffer (s.frame, 0) < 0)
            return "out of memory";

        return {};
    }
} // namespace

// A failed step leaves its message in failure and the object stays usable as a value: error()
// tells, and add and finish return at once. The order of the steps is fixed: the decoder, the
// resampler and the frame buffers all take settings from the opened encoder.
CodecRoundTrip::CodecRoundTrip (Codec codec, int channels, double sampleRate) : state (std::make_unique<State>())
{
    // The libraries' own messages (the AAC encoder's statistics among them)
    // would break the tool's one line per error; their errors come back
    // as return codes and are reported from here.
    static const bool quiet = [] { av_log_set_level (AV_LOG_QUIET); return true; }();
    juce::ignoreUnused (quiet);

    auto& s = *state;
    s.codec = codec;
    s.channels = channels;
    const auto& spec = specOf (codec);
    const auto* encoder = avcodec_find_encoder_by_name (spec.encoder);

    if (encoder == nullptr)
    {
        failure = std::string ("this build of libavcodec has no ") + spec.encoder + " encoder";
        return;
    }

    const auto* decoder = avcodec_find_decoder (encoder->id);

    if (decoder == nullptr)
    {
        failure = std::string ("this build of libavcodec has no decoder for ") + spec.name;
        return;
    }

    const auto fileRate = (int) std::lround (sampleRate);
    const auto rate = encoderRate (encoder, fileRate);
    AVChannelLayout layout;
    av_channel_layout_default (&layout, channels);

    failure = openEncoder (s, encoder, spec, rate, layout);

    if (failure.empty())
        failure = openDecoderOf (s, decoder, spec);

    if (failure.empty())
        failure = openResampler (s, spec, rate, fileRate, layout);

    if (failure.empty())
        failure = allocateFrames (s, channels, rate, layout);

    // The meter runs at the encoder's rate, not the file's, since it measures the decoded stream.
    // It exists only when every earlier step succeeded, which is why add and finish test failure
    // before anything can reach it.
    if (failure.empty())
        s.meter = std::make_unique<StreamingLoudness> (channels, rate, Measure::peaks);
}

CodecRoundTrip::~CodecRoundTrip() = default;

namespace
{
    /** Decodes every frame the decoder has ready and measures it. */
    std::string drainDecoder (AVCodecContext* decoder, AVFrame* decoded, int expectedChannels, StreamingLoudness& meter,
                              juce::int64& samplesOver)
    {
        for (;;)
        {
            const auto err = avcodec_receive_frame (decoder, decoded);

            // EAGAIN means the decoder wants another packet, EOF that it has been flushed; both
            // end this round normally.
            if (err == AVERROR (EAGAIN) || err == AVERROR_EOF)
                return {};
            if (err < 0)
                return "decoding failed: " + avError (err);

            const auto n = decoded->nb_samples;
            const auto channels = decoded->ch_layout.nb_channels;
            std::array<const float*, 8> pointers {};
            std::vector<float> planar;

            // Checked before any pointer is stored: it keeps the writes below within the eight
            // slots and the channel count equal to the one the meter was created with.
            if (channels != expectedChannels || channels > (int) pointers.size())
                return "the decoder gave " + std::to_string (channels) + " channels";

            if (decoded->format == AV_SAMPLE_FMT_FLTP)
            {
                for (int ch = 0; ch < channels; ++ch)
                    pointers[(size_t) ch] = reinterpret_cast<const float*> (decoded->extended_data[ch]);
            }
            else if (decoded->format == AV_SAMPLE_FMT_FLT)
            {
                // The meter takes one pointer per channel, so interleaved samples are sorted into
                // consecutive runs of n. With two channels and n = 960, the second channel starts
                // at index 960.
                planar.resize ((size_t) (n * channels));
                const auto* interleaved = reinterpret_cast<const float*> (decoded->extended_data[0]);
                for (int ch = 0; ch < channels; ++ch)
                {
                    for (int i = 0; i < n; ++i)
                        planar[(size_t) (ch * n + i)] = interleaved[i * channels + ch];
                    pointers[(size_t) ch] = planar.data() + ch * n;
                }
            }
            else
            {
                return std::string ("the decoder gave samples as ") + av_get_sample_fmt_name ((AVSampleFormat) decoded->format)
                       + ", not float";
            }

            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < n; ++i)
                    samplesOver += std::abs (pointers[(size_t) ch][i]) > 1.0f ? 1 : 0;

            meter.add (pointers.data(), n);
            // Only after the meter has read the samples, since for planar output the pointers lead
            // into this frame's own buffers.
            av_frame_unref (decoded);
        }
    }
} // namespace

void CodecRoundTrip::add (const float* const* channels, int count)
{
    if (! failure.empty() || count <= 0)
        return;

    auto& s = *state;
    // An upper bound that includes samples the resampler still holds from earlier blocks, so it
    // can exceed count even when the rates are equal.
    const auto needed = swr_get_out_samples (s.resampler, count);

    if (needed > s.convertedCapacity)
    {
        if (s.converted != nullptr)
            av_freep (&s.converted[0]);
        av_freep (&s.converted);

        if (av_samples_alloc_array_and_samples (&s.converted, nullptr, s.channels, needed, s.encoder->sample_fmt, 0) < 0)
        {
            failure = "out of memory";
            return;
        }

        s.convertedCapacity = needed;
    }

    const auto made = swr_convert (s.resampler, s.converted, s.convertedCapacity, reinterpret_cast<const uint8_t**> (const_cast<const float**> (channels)), count);

    if (made < 0 || av_audio_fifo_write (s.fifo, reinterpret_cast<void**> (s.converted), made) < made)
    {
        failure = "resampling failed";
        return;
    }

    // Only whole frames leave the FIFO; the rest waits for the next block or for finish. With
    // frames of 1024, 2500 queued samples make two frames and leave 452.
    while (failure.empty() && av_audio_fifo_size (s.fifo) >= s.frame->nb_samples)
    {
        // The encoder may still hold a reference to the buffer of the previous frame. Writing into
        // it directly would change audio that is yet to be encoded; this call gives the frame a
        // new buffer in that case.
        if (av_frame_make_writable (s.frame) < 0)
        {
            failure = "out of memory";
            return;
        }

        av_audio_fifo_read (s.fifo, reinterpret_cast<void**> (s.frame->extended_data), s.frame->nb_samples);
        failure = encodeAndDecode (s.frame);
    }
}

std::string CodecRoundTrip::encodeAndDecode (AVFrame* frame)
{
    auto& s = *state;

    if (frame != nullptr)
    {
        frame->pts = s.pts;
        s.pts += frame->nb_samples;
    }

    // The loop below empties the encoder after every frame, so it has room for the next one here.
    // A null frame starts the flush, after which the encoder accepts no more audio.
    if (const auto err = avcodec_send_frame (s.encoder, frame); err < 0)
        return "encoding failed: " + avError (err);

    for (;;)
    {
        const auto err = avcodec_receive_packet (s.encoder, s.packet);

        // The encoder needs more input before it gives another packet. With look-ahead, the first
        // frames may well end here without yielding one.
        if (err == AVERROR (EAGAIN))
            return {};

        if (err == AVERROR_EOF)
        {
            // The encoder is drained: now the decoder.
            avcodec_send_packet (s.decoder, nullptr);
            return drainDecoder (s.decoder, s.decoded, s.channels, *s.meter, s.samplesOver);
        }

        if (err < 0)
            return "encoding failed: " + avError (err);

        const auto sent = avcodec_send_packet (s.decoder, s.packet);
        av_packet_unref (s.packet);

        // A packet the decoder rejects as invalid data does not end the run; other errors do.
        if (sent < 0 && sent != AVERROR_INVALIDDATA)
            return "decoding failed: " + avError (sent);

        if (auto error = drainDecoder (s.decoder, s.decoded, s.channels, *s.meter, s.samplesOver); ! error.empty())
            return error;
    }
}

CodecFigures CodecRoundTrip::finish()
{
    CodecFigures f;
    f.codec = state->codec;

    // The figures stay at their defaults here, minus infinity and 0, which look like silence.
    // Callers have to check error() before they use them.
    if (! failure.empty())
        return f;

    auto& s = *state;
    f.sampleRate = s.encoder->sample_rate;

    // What the resampler holds back, then a last frame padded with silence
    // (silence moves no peak), then the encoder's own look-ahead.
    if (s.converted != nullptr)
    {
        const auto made = swr_convert (s.resampler, s.converted, s.convertedCapacity, nullptr, 0);
        if (made > 0)
            av_audio_fifo_write (s.fifo, reinterpret_cast<void**> (s.converted), made);
    }

    if (const auto left = av_audio_fifo_size (s.fifo); left > 0 && av_frame_make_writable (s.frame) >= 0)
    {
        // Silence goes in first and the remaining samples are read over its start. With 452 left
        // of 1024, samples 452 to 1023 stay silent instead of repeating the previous frame's
        // audio.
        av_samples_set_silence (s.frame->extended_data, 0, s.frame->nb_samples, s.channels, s.encoder->sample_fmt);
        av_audio_fifo_read (s.fifo, reinterpret_cast<void**> (s.frame->extended_data), left);
        failure = encodeAndDecode (s.frame);
    }

    // Needed even when the FIFO was empty: it brings out the packets the encoder holds back and
    // then the decoder's last frames, so the meter must not be read before it.
    if (failure.empty())
        failure = encodeAndDecode (nullptr);

    if (! failure.empty())
        return f;

    f.truePeakDbtp = s.meter->figures().truePeakDbtp;
    f.samplesOver = s.samplesOver;
    return f;
}

} // namespace ktrrender
