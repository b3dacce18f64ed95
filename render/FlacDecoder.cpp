// FLAC through libFLAC's stream decoder. JUCE's FLAC reader is not used: it
// pads a cut-off stream with silence and shifts negative samples left.

#include "DecoderFormats.h"

#include <FLAC/stream_decoder.h>

#include <cmath>
#include <optional>

namespace ktrrender
{

namespace
{
    class FlacDecoder : public Decoder
    {
    public:
        FlacDecoder() = default;

        ~FlacDecoder() override
        {
            if (decoder != nullptr)
                FLAC__stream_decoder_delete (decoder);
        }

        /** Opens the stream, reads its metadata and checks what STREAMINFO
            promises, which every frame is then held to. */
        bool open (const juce::File& file, std::string& openError)
        {
            openError = startDecoding (file);

            if (openError.empty())
                openError = readMetadata();

            if (openError.empty())
                openError = checkStreamInfo (file);

            if (! openError.empty())
                return false;

            scale = std::ldexp (1.0, 1 - streamInfo.bits);
            pending.resize ((size_t) streamInfo.channels);
            return true;
        }

        int read (float* const* channels, int maxFrames) override
        {
            while (error.empty() && pendingRead == pendingFrames && ! finished)
                decodeNextFrame();

            if (! error.empty())
                return -1;

            const auto n = std::min (maxFrames, pendingFrames - pendingRead);

            if (n <= 0)
                return 0;

            for (size_t ch = 0; ch < pending.size(); ++ch)
                std::copy_n (pending[ch].data() + pendingRead, n, channels[ch]);

            pendingRead += n;
            return n;
        }

    private:
        std::string startDecoding (const juce::File& file)
        {
            decoder = FLAC__stream_decoder_new();

            if (decoder == nullptr)
                return "out of memory";

            FLAC__stream_decoder_set_md5_checking (decoder, true);
            const auto status = FLAC__stream_decoder_init_file (decoder, file.getFullPathName().toRawUTF8(),
                                                                writeCallback, metadataCallback, errorCallback, this);

            if (status != FLAC__STREAM_DECODER_INIT_STATUS_OK)
                return std::string ("cannot open: ") + FLAC__StreamDecoderInitStatusString[status];

            return {};
        }

        std::string readMetadata()
        {
            const bool ok = FLAC__stream_decoder_process_until_end_of_metadata (decoder);

            if (decoderError)
                return damageText (*decoderError);

            if (FLAC__stream_decoder_get_state (decoder) == FLAC__STREAM_DECODER_END_OF_STREAM)
                return "truncated: the file ends inside its header";

            if (! ok || ! streamInfoSeen)
                return "damaged: the FLAC header cannot be read";

            return {};
        }

        std::string checkStreamInfo (const juce::File& file) const
        {
            // STREAMINFO's rate is the one field libFLAC takes as it is, though
            // the format calls 0 invalid there.
            if (streamInfo.sampleRate <= 0.0)
                return "damaged: the FLAC header states no sample rate";

            if (streamInfo.frames == 0)
                return endOfMetadataIsEndOfFile (file)
                           ? "no audio: the stream holds no samples"
                           : "unsupported: the FLAC stream does not state its length, so a cut-off end could not be noticed";

            return {};
        }

        void decodeNextFrame()
        {
            framesThisCall = 0;
            const bool ok = FLAC__stream_decoder_process_single (decoder);
            const auto state = FLAC__stream_decoder_get_state (decoder);

            if (! error.empty())
                return;

            // A stream cut inside a frame may also lose sync on its way out;
            // the missing end says more than the sync error.
            if (state == FLAC__STREAM_DECODER_END_OF_STREAM && decodedFrames < streamInfo.frames)
                error = "truncated: the stream ends after " + formatShortfall (decodedFrames, streamInfo.frames, streamInfo.sampleRate);
            else if (decoderError)
                error = damageText (*decoderError);
            else if (state == FLAC__STREAM_DECODER_END_OF_STREAM)
                finish();
            else if (! ok)
                error = std::string ("damaged: decoding stopped at ") + timeOf (decodedFrames) + " ("
                        + FLAC__StreamDecoderStateString[state] + ")";
        }

        void finish()
        {
            // finish() compares the MD5 signature of everything decoded with
            // STREAMINFO's, and passes when the stream carries none.
            const bool md5Matches = FLAC__stream_decoder_finish (decoder);

            if (! md5Matches)
                error = "damaged: the decoded audio does not match the stream's MD5 signature";

            finished = true;
        }

        std::string timeOf (juce::int64 frames) const { return formatTime (frames, streamInfo.sampleRate); }

        std::string damageText (FLAC__StreamDecoderErrorStatus status) const
        {
            const auto at = " at " + timeOf (decodedFrames);

            switch (status)
            {
                case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC:          return "damaged: lost sync" + at;
                case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER:         return "damaged: corrupt frame header" + at;
                case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH: return "damaged: frame CRC mismatch" + at;
                case FLAC__STREAM_DECODER_ERROR_STATUS_UNPARSEABLE_STREAM: return "damaged: a frame that cannot be parsed" + at;
                case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_METADATA:       return "damaged: corrupt metadata block";
            }

            return "damaged" + at;
        }

        /** Whether the stream ends with its metadata: a stream of no samples
            rather than one that does not know its length. */
        bool endOfMetadataIsEndOfFile (const juce::File& file) const
        {
            FLAC__uint64 position = 0;
            return FLAC__stream_decoder_get_decode_position (decoder, &position)
                   && (juce::int64) position >= file.getSize();
        }

        /** Checks a decoded frame against the stream and keeps its samples. */
        FLAC__StreamDecoderWriteStatus takeFrame (const FLAC__Frame& frame, const FLAC__int32* const buffer[])
        {
            // libFLAC fills a frame whose CRC fails with silence and still
            // hands it over after reporting the error.
            if (decoderError)
                return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;

            error = checkFrame (frame.header);

            if (! error.empty())
                return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;

            keepSamples ((int) frame.header.blocksize, buffer);
            return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
        }

        /** Why a frame does not belong where it stands in the stream, or nothing. */
        std::string checkFrame (const FLAC__FrameHeader& header)
        {
            if ((int) header.channels != streamInfo.channels || (int) header.bits_per_sample != streamInfo.bits
                || (double) header.sample_rate != streamInfo.sampleRate)
                return "damaged: a frame at " + timeOf (decodedFrames) + " has another format than the stream";

            // Where frames are missing, libFLAC makes up silent ones to fill
            // the gap, without an error, and hands them over together with
            // the next real frame in the same call: a real frame comes alone.
            if (++framesThisCall > 1)
                return "damaged: audio missing at " + timeOf (decodedFrames - pendingFrames);

            // A stream of fixed-size frames numbers them; libFLAC turns the
            // number into a sample position only where STREAMINFO states one
            // block size, and hands it on as it is where the stated minimum
            // is smaller (as a short last frame allows).
            const auto number = (juce::int64) header.number.sample_number;
            const bool inOrder = header.number_type != FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER || number == decodedFrames
                                 || (! statesOneBlockSize && number == framesTaken);

            if (! inOrder)
                return "damaged: frames out of order at " + timeOf (decodedFrames);

            if (decodedFrames + (juce::int64) header.blocksize > streamInfo.frames)
                return "damaged: the stream holds more audio than the " + timeOf (streamInfo.frames) + " it states";

            return {};
        }

        // value / 2^(bits-1) without shifting negative numbers; exact in
        // float up to 24 bits, so the same as JUCE's reader gives.
        void keepSamples (int frames, const FLAC__int32* const buffer[])
        {
            for (size_t ch = 0; ch < pending.size(); ++ch)
            {
                pending[ch].resize (std::max (pending[ch].size(), (size_t) frames));

                for (int i = 0; i < frames; ++i)
                    pending[ch][(size_t) i] = (float) ((double) buffer[ch][i] * scale);
            }

            pendingFrames = frames;
            pendingRead = 0;
            decodedFrames += frames;
            ++framesTaken;
        }

        void takeStreamInfo (const FLAC__StreamMetadata_StreamInfo& si)
        {
            streamInfo.format = StreamInfo::Format::flac;
            streamInfo.sampleRate = (double) si.sample_rate;
            streamInfo.channels = (int) si.channels;
            streamInfo.bits = (int) si.bits_per_sample;
            streamInfo.frames = (juce::int64) si.total_samples;
            streamInfo.isFloat = false;
            statesOneBlockSize = si.min_blocksize == si.max_blocksize;
            streamInfoSeen = true;
        }

        static FLAC__StreamDecoderWriteStatus writeCallback (const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                             const FLAC__int32* const buffer[], void* self)
        {
            return static_cast<FlacDecoder*> (self)->takeFrame (*frame, buffer);
        }

        static void metadataCallback (const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* self)
        {
            if (metadata->type == FLAC__METADATA_TYPE_STREAMINFO)
                static_cast<FlacDecoder*> (self)->takeStreamInfo (metadata->data.stream_info);
        }

        static void errorCallback (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* self)
        {
            auto& me = *static_cast<FlacDecoder*> (self);

            if (! me.decoderError)
                me.decoderError = status;
        }

        FLAC__StreamDecoder* decoder = nullptr;
        bool streamInfoSeen = false;
        std::optional<FLAC__StreamDecoderErrorStatus> decoderError; ///< the first one libFLAC reported
        double scale = 1.0;

        std::vector<std::vector<float>> pending; ///< the last decoded frame, per channel
        int pendingFrames = 0, pendingRead = 0;
        int framesThisCall = 0;
        juce::int64 decodedFrames = 0;
        juce::int64 framesTaken = 0;
        bool statesOneBlockSize = true;
        bool finished = false;
    };
} // namespace

std::unique_ptr<Decoder> openFlacDecoder (const juce::File& file, std::string& error)
{
    auto decoder = std::make_unique<FlacDecoder>();

    if (! decoder->open (file, error))
        return nullptr;

    return decoder;
}

} // namespace ktrrender
