#include "Editor.h"
#include "UiTestSupport.h"

#include <LimAssets.h>

#include <cstring>

namespace
{
struct LookupCase
{
    const char* name;
    const char* resource; // may be null
    bool found;
};

void PrintTo (const LookupCase& c, std::ostream* os) { *os << c.name; }

class ResourceLookup : public testing::TestWithParam<LookupCase> {};

TEST_P (ResourceLookup, FindsOnlyTheLogosResourceName)
{
    const auto& c = GetParam();
    int size = -1;
    const char* data = LimAssets::getNamedResource (c.resource, size);

    if (c.found)
    {
        EXPECT_EQ (data, LimAssets::ktrlogo_svg);
        EXPECT_EQ (size, lm::logoSvgSize);
        EXPECT_EQ (data[size], 0) << "the block is also a zero-terminated string";
    }
    else
    {
        EXPECT_EQ (data, nullptr);
        EXPECT_EQ (size, 0);
    }

    if (c.resource != nullptr)
    {
        const char* original = LimAssets::getNamedResourceOriginalFilename (c.resource);

        if (c.found)
        {
            EXPECT_STREQ (original, "ktr-logo.svg");
        }
        else
        {
            EXPECT_EQ (original, nullptr);
        }
    }
}

INSTANTIATE_TEST_SUITE_P (
    Assets, ResourceLookup,
    testing::Values (
        LookupCase { "resource_name", "ktrlogo_svg", true },
        LookupCase { "file_name", "ktr-logo.svg", false },
        LookupCase { "other_case", "KTRLOGO_SVG", false },
        LookupCase { "empty", "", false },
        LookupCase { "null", nullptr, false }),
    [] (const testing::TestParamInfo<LookupCase>& param) { return std::string (param.param.name); });

TEST (Assets, LogoSizeMatchesTheFileAndTheResource)
{
    const auto file = juce::File (KTR_SOURCE_DIR).getChildFile ("assets/ktr-logo.svg");
    ASSERT_TRUE (file.existsAsFile()) << file.getFullPathName();
    EXPECT_EQ (file.getSize(), (juce::int64) lm::logoSvgSize);
    EXPECT_EQ (LimAssets::ktrlogo_svgSize, lm::logoSvgSize);

    ASSERT_EQ (LimAssets::namedResourceListSize, 1);
    EXPECT_STREQ (LimAssets::namedResourceList[0], "ktrlogo_svg");
    EXPECT_STREQ (LimAssets::originalFilenames[0], "ktr-logo.svg");

    juce::MemoryBlock onDisk;
    ASSERT_TRUE (file.loadFileAsData (onDisk));
    EXPECT_EQ (std::memcmp (onDisk.getData(), LimAssets::ktrlogo_svg, onDisk.getSize()), 0)
        << "the embedded bytes are the committed file's";
}

TEST (Assets, LogoBecomesADrawableThatFillsTheHeaderBoxWidth)
{
    auto logo = juce::Drawable::createFromImageData (LimAssets::ktrlogo_svg, (size_t) lm::logoSvgSize);
    ASSERT_NE (logo, nullptr);

    // The editor's header box is 96 x 47; the logo (1635 x 797, about 2.05 : 1)
    // is wider in proportion, so it spans the full width.
    const auto small = uitest::render (96, 47, [&] (juce::Graphics& g)
                                       { logo->drawWithin (g, { 0.0f, 0.0f, 96.0f, 47.0f }, juce::RectanglePlacement::centred, 1.0f); });
    uitest::save (small, "logo_96x47");
    EXPECT_GT (uitest::countPainted (small, { 0, 0, 1, 47 }), 20) << "left edge of the frame";
    EXPECT_GT (uitest::countPainted (small, { 95, 0, 1, 47 }), 20) << "right edge of the frame";

    // Drawn in its own off-white, centred, with the letters' counters left open.
    const auto large = uitest::render (818, 399, [&] (juce::Graphics& g)
                                       { logo->drawWithin (g, { 0.0f, 0.0f, 818.0f, 399.0f }, juce::RectanglePlacement::centred, 1.0f); });
    uitest::save (large, "logo_large");
    EXPECT_TRUE (uitest::pixelIs (large, 15, 200, juce::Colour (0xfff4f1ea), 0)) << "frame";
    EXPECT_EQ (large.getPixelAt (409, 60).getAlpha(), 0) << "inside the frame, above the letters";
}

TEST (Fonts, ResolveToTheFacesTheSetUpInstalls)
{
    // The panel names DejaVu (the set-up installs fonts-dejavu-core) rather than
    // taking JUCE's Linux default sans-serif, which prefers Liberation Sans where
    // installed (chromium brings it): the panel draws the same on every machine.
    EXPECT_EQ (ktrui::mono (12.0f, true).getTypefacePtr()->getName(), "DejaVu Sans Mono");
    EXPECT_EQ (ktrui::mono (12.0f, false).getTypefacePtr()->getName(), "DejaVu Sans Mono");
    EXPECT_EQ (ktrui::sans (14.0f, false).getTypefacePtr()->getName(), "DejaVu Sans");
    EXPECT_EQ (ktrui::sans (9.5f, true).getTypefacePtr()->getName(), "DejaVu Sans");
    EXPECT_EQ (ktrui::mono (12.0f, true).getTypefacePtr()->getStyle(), "Bold");
}

} // namespace
