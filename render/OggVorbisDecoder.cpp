// Ogg Vorbis through libvorbisfile. A stream cut off between two pages opens
// as a shorter, valid-looking stream: vorbisfile takes its length from the
// last page it finds. So the file's last page is checked too: it must end
// exactly where the file ends and carry the end-of-stream flag.

#include "DecoderFormats.h"

#define OV_EXCLUDE_STATIC_CALLBACKS
#include <ogg/ogg.h>
#include <vorbis/vorbisfile.h>

namespace ktrrender
{

namespace
{
    /** What the file's last complete Ogg page says about the stream's end. */
    struct LastPage
    {
        bool found = false;
        bool reachesEndOfFile = false;
        bool endOfStream = false;
        long serial = 0;
    };

    LastPage findLastPage (const juce::File& file)
    {
        // The largest page there can be: its header, 255 lacing values and
        // 255 segments of 255 bytes. The last page starts within this tail.
        constexpr juce::int64 maxPageBytes = 27 + 255 + 255 * 255;

        LastPage last;
        juce::FileInputStream in (file);
        const auto fileLength = in.getTotalLength();
        const auto tailStart = std::max<juce::int64> (0, fileLength - maxPageBytes);

        if (in.failedToOpen() || ! in.setPosition (tailStart))
            return last;

        ogg_sync_state sync;
        ogg_sync_init (&sync);
        const auto tailBytes = (int) (fileLength - tailStart);
        auto* buffer = ogg_sync_buffer (&sync, tailBytes);
        const auto got = in.read (buffer, tailBytes);
        ogg_sync_wrote (&sync, std::max (0, got));

        // pageseek skips what is not a page (the middle of the page before,
        // or a page whose checksum fails) and stops before an incomplete one.
        auto position = tailStart;
        ogg_page page;

        for (auto step = ogg_sync_pageseek (&sync, &page); step != 0; step = ogg_sync_pageseek (&sync, &page))
        {
            if (step < 0)
            {
                position -= step;
                continue;
            }

            position += step;
            last.found = true;
            last.reachesEndOfFile = position == fileLength;
            last.endOfStream = ogg_page_eos (&page) != 0;
            last.serial = (long) ogg_page_serialno (&page);
        }

        ogg_sync_clear (&sync);
        return last;
    }

    /** Whether the stream's pages run on without a gap from its first page
        to the first page that completes audio. vorbisfile takes a stream whose first
        audio pages are lost (cut out, or skipped for a failed checksum) for
        one that begins later, as a cut from a live stream may, and quietly
        drops the music they held; a gap later on is a hole it reports. */
    bool startIsWhole (const juce::File& file)
    {
        // Far more than any header needs, cover art in the comments included.
        constexpr juce::int64 maxBytes = 16 << 20;
        constexpr int chunkBytes = 1 << 16;

        juce::FileInputStream in (file);
        if (in.failedToOpen())
            return false;

        ogg_sync_state sync;
        ogg_sync_init (&sync);
        long serial = -1, expected = 0;
        bool whole = true, done = false;

        for (juce::int64 total = 0; ! done && total < maxBytes;)
        {
            auto* buffer = ogg_sync_buffer (&sync, chunkBytes);
            const auto got = in.read (buffer, chunkBytes);
            if (got <= 0)
                break;

            ogg_sync_wrote (&sync, got);
            total += got;

            // pageout skips what is not a page, a page whose checksum fails
            // included: that shows as a gap in the page numbers.
            ogg_page page;
            for (int step; ! done && (step = ogg_sync_pageout (&sync, &page)) != 0;)
            {
                if (step < 0)
                    continue;

                if (serial < 0)
                    serial = (long) ogg_page_serialno (&page);

                if ((long) ogg_page_serialno (&page) != serial)
                    continue;

                if ((long) ogg_page_pageno (&page) != expected++)
                    whole = false;

                done = ! whole || ogg_page_granulepos (&page) > 0;
            }
        }

        ogg_sync_clear (&sync);
        return whole;
    }

    std::string openFailure (int result)
    {
        switch (result)
        {
            case OV_ENOTVORBIS: return "not Ogg Vorbis: the Ogg file holds another kind of stream";
            case OV_EVERSION:   return "unsupported: a Vorbis version this decoder does not know";
            case OV_EBADHEADER: return "damaged: the Vorbis headers cannot be read";
            case OV_EREAD:      return "cannot read the file";
            default:            return "damaged: the Ogg Vorbis stream cannot be opened";
        }
    }

    class OggVorbisDecoder : public Decoder
    {
    public:
        OggVorbisDecoder() = default;

        ~OggVorbisDecoder() override
        {
            if (isOpen)
                ov_clear (&vorbisFile);
        }

        bool open (const juce::File& file, std::string& openError)
        {
            const auto last = findLastPage (file);
            const bool endIsWhole = last.found && last.reachesEndOfFile;
            const auto result = ov_fopen (file.getFullPathName().toRawUTF8(), &vorbisFile);

            if (result < 0)
            {
                openError = endIsWhole && last.endOfStream ? openFailure (result) : "truncated: the stream ends before its audio begins";
                return false;
            }

            isOpen = true;

            // Each link of a chained file may have its own rate and channels.
            if (const auto links = ov_streams (&vorbisFile); links != 1)
            {
                openError = "unsupported: a chained Ogg file of " + std::to_string (links) + " streams";
                return false;
            }

            const auto* vi = ov_info (&vorbisFile, 0);
            streamInfo.format = StreamInfo::Format::oggVorbis;
            streamInfo.sampleRate = (double) vi->rate;
            streamInfo.channels = vi->channels;
            streamInfo.bits = 32;
            streamInfo.isFloat = true;
            streamInfo.frames = (juce::int64) ov_pcm_total (&vorbisFile, 0);
            const auto decodable = timeOf (std::max<juce::int64> (0, streamInfo.frames));

            if (! startIsWhole (file))
                openError = "damaged: data missing or corrupt at the start of the stream";
            else if (! endIsWhole)
                openError = "truncated: the stream ends after " + decodable + " inside an Ogg page";
            else if (last.serial != ov_serialnumber (&vorbisFile, 0))
                openError = "unsupported: the file ends with a page of another Ogg stream than the Vorbis audio";
            else if (! last.endOfStream)
                openError = "truncated: the stream ends after " + decodable + " without its last page";
            else if (streamInfo.frames < 0)
                openError = "damaged: the stream's length cannot be read";
            else if (streamInfo.frames == 0)
                openError = "no audio: the stream holds no samples";

            return openError.empty();
        }

        int read (float* const* channels, int maxFrames) override
        {
            if (! error.empty())
                return -1;

            if (finished || maxFrames <= 0)
                return 0;

            float** pcm = nullptr;
            int link = 0;
            const auto got = ov_read_float (&vorbisFile, &pcm, maxFrames, &link);

            if (got < 0)
            {
                error = (got == OV_HOLE ? "damaged: data missing or corrupt at " : "damaged: the stream cannot be decoded at ")
                        + timeOf (delivered);
                return -1;
            }

            if (got == 0)
            {
                if (delivered < streamInfo.frames)
                {
                    error = "truncated: the stream ends after " + formatShortfall (delivered, streamInfo.frames, streamInfo.sampleRate);
                    return -1;
                }

                finished = true;
                return 0;
            }

            if (link != 0)
            {
                error = "damaged: another stream begins at " + timeOf (delivered);
                return -1;
            }

            if (delivered + got > streamInfo.frames)
            {
                error = "damaged: the stream holds more audio than the " + timeOf (streamInfo.frames) + " it states";
                return -1;
            }

            for (int ch = 0; ch < streamInfo.channels; ++ch)
                std::copy_n (pcm[ch], got, channels[ch]);

            delivered += got;
            return (int) got;
        }

    private:
        std::string timeOf (juce::int64 frames) const { return formatTime (frames, streamInfo.sampleRate); }

        OggVorbis_File vorbisFile {};
        bool isOpen = false;
        juce::int64 delivered = 0;
        bool finished = false;
    };
} // namespace

std::unique_ptr<Decoder> openOggVorbisDecoder (const juce::File& file, std::string& error)
{
    auto decoder = std::make_unique<OggVorbisDecoder>();

    if (! decoder->open (file, error))
        return nullptr;

    return decoder;
}

} // namespace ktrrender
