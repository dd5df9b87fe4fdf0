// One thumbnail batch under its 16 MiB transfer budget: a failed transfer keeps its whole
// reservation, the effect that no longer fits stops the batch without being marked failed,
// and a raised cancel flag stops it before the next effect.

#include <filesystem>

#include "app/editor/pickers/catalog_browser.hpp"
#include "app/editor/pickers/picker_feeds.hpp"
#include "app/model/artwork_address.hpp"
#include "picker_support.hpp"

namespace orvex::plugin {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> png() {
    juce::Image image(juce::Image::ARGB, 64, 64, true);
    image.clear(image.getBounds(), juce::Colours::teal);
    juce::MemoryOutputStream out;
    juce::PNGImageFormat().writeImageToStream(image, out);
    auto const* p = static_cast<std::uint8_t const*>(out.getData());
    return {p, p + out.getDataSize()};
}

class PickersThumbnailBatch : public testing::JuceRuntime {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() / ("orvex-pickers-batch-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        for (std::uint32_t i = 1; i <= 5; ++i) {
            auto e = testing::record(i, "Effect " + std::to_string(i));
            e.thumbnail_url = "https://" + orvex::catalog::public_artwork_hosts()[0] + "/orvex-audio-pedal-images/e" +
                              std::to_string(i) + ".png";
            batch.emplace_back(catalog_thumbnail_key(e), e);
        }
    }
    void TearDown() override { fs::remove_all(folder); }
    backend::ArtworkCache cache() const { return backend::ArtworkCache(juce::File(juce::String((folder / "Artwork").string()))); }

    fs::path folder;
    ThumbnailBatch batch;
};

TEST_F(PickersThumbnailBatch, failed_transfers_stay_charged_and_the_effect_that_does_not_fit_is_not_failed) {
    std::vector<std::string> asked;
    backend::FetchFunction const fetch = [&](backend::Request const& r) -> std::vector<std::uint8_t> {
        asked.push_back(r.url);
        if (r.url.ends_with("e1.png")) return png();
        throw backend::TransferError(backend::TransferFailure::connection);
    };
    std::vector<std::uint32_t> delivered;
    auto const failed = load_catalog_thumbnails(cache(), batch, true, fetch, nullptr,
                                                [&](orvex::catalog::Effect const& e, juce::Image image) {
                                                    EXPECT_TRUE(image.isValid());
                                                    delivered.push_back(e.id);
                                                });
    EXPECT_EQ(delivered, std::vector<std::uint32_t>{1});
    // The failure keeps its whole 8 MiB reservation, and what the first image left over is
    // less than the next 8 MiB transfer: the third effect stops the batch unfailed.
    EXPECT_EQ(failed, std::vector<std::string>{batch[1].first});
    EXPECT_EQ(asked.size(), 2u);

    // The cached first thumbnail is served again without fetching.
    asked.clear();
    auto const again = load_catalog_thumbnails(cache(), {batch[0]}, false, fetch, nullptr, [](auto const&, auto) {});
    EXPECT_TRUE(again.empty());
    EXPECT_TRUE(asked.empty());
}

TEST_F(PickersThumbnailBatch, a_raised_cancel_flag_stops_the_batch_and_drops_its_image) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    int fetched = 0;
    backend::FetchFunction const fetch = [&](backend::Request const&) {
        ++fetched;
        cancel->store(true);  // raised while the first image is on its way
        return png();
    };
    int delivered = 0;
    auto const failed = load_catalog_thumbnails(cache(), batch, true, fetch, cancel, [&](auto const&, auto) { ++delivered; });
    EXPECT_EQ(fetched, 1);
    EXPECT_EQ(delivered, 0);
    EXPECT_TRUE(failed.empty());
}

}  // namespace
}  // namespace orvex::plugin
