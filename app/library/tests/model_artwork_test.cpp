// Row thumbnails of the account's variants and the artwork of installed variants against
// the TLS cloud stand-in, which also serves the public image hosts.
#include <gtest/gtest.h>

#include <condition_variable>

#include "app/library/model_images.hpp"
#include "app/library/model_presentation.hpp"
#include "library_fixtures.hpp"
#include "model_workflow_support.hpp"

using namespace orvex::model_test;
namespace lt = orvex::library_test;

namespace {

// Encodes a solid picture and returns the PNG as a string. The string is built from pointer and
// length because PNG data holds zero bytes, at which a plain C string would end.
std::string png_text(int w, int h, juce::Colour colour) {
    juce::Image image(juce::Image::ARGB, w, h, true);
    juce::Graphics(image).fillAll(colour);
    juce::MemoryOutputStream out;
    juce::PNGImageFormat().writeImageToStream(image, out);
    return {static_cast<const char*>(out.getData()), out.getDataSize()};
}

class ModelLibraryArtwork : public ModelCloud {
protected:
    void SetUp() override {
        // The skip leaves SetUp at once, so the base fixture, the routes and the view are not
        // prepared for a skipped test.
        if (!lt::renderers_bundled()) GTEST_SKIP() << "no model renderers in this tree";
        ModelCloud::SetUp();
        const std::string base = cloud_settings()->store_base + "orvex-audio-pedal-images/";
        // Maker tails as the maker's storage names them: any case, any extension or none.
        pictured.imageUrl = base + "Cover.PNG";
        pictured.authorAvatarUrl = base + "avatar_64";
        serve_image("/orvex-audio-pedal-images/Cover.PNG", png_text(300, 200, juce::Colours::orange));
        serve_image("/orvex-audio-pedal-images/avatar_64", png_text(64, 64, juce::Colours::teal));
        // Packs and variants have to be served before the sync below, which builds the view that
        // the tests pass on.
        serve_packs({{pack_of(1, {pictured, plain})}, 0});
        serve_variant(pictured, lt::nam_model(1));
        serve_variant(plain, lt::nam_model(2));
        view = workflow().sync(nullptr);
    }
    // Serves one picture and can stall its reply. The handler reads hold_images on each request,
    // so a test can switch the stall on and off without registering the route again.
    void serve_image(const std::string& path, std::string bytes) {
        server.on(path, [this, bytes = std::move(bytes)](const httplib::Request&, httplib::Response& r) {
            if (hold_images) {
                {
                    // The lock ends before server.hold() blocks. Kept any longer, it would stop
                    // the test thread from waking up and reading `held`.
                    std::lock_guard lock(mutex);
                    ++held;
                }
                changed.notify_all();
                server.hold();
            }
            r.set_content(bytes, "image/png");
        });
    }
    // Waits for the stored presentation of `entry` to satisfy `check` (bounded).
    bool stored_becomes(const orvex::plugin::LibraryEffect& entry,
                        const std::function<bool(const orvex::plugin::ModelPresentation&)>& check) {
        // 2000 rounds of 5 ms give a job at least ten seconds. A presentation that cannot be
        // loaded yet counts as "not yet", not as a failure.
        for (int i = 0; i < 2000; ++i) {
            const auto p = load_model_presentation(library, entry);
            if (p && check(*p)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    void wait_for_jobs() {
        // Gives up silently after 4000 rounds of 5 ms, about twenty seconds, so the checks after
        // the call have to notice a job that is still running.
        for (int i = 0; i < 4000 && model_artwork_jobs() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    OwnedModel pictured = variant(1, 1);
    OwnedModel plain = variant(1, 2);
    ModelLibraryView view;
    // Atomic because the test thread changes it while server handlers read it.
    std::atomic<bool> hold_images{false};
    // Guarded by `mutex`; `changed` is notified after each increase.
    int held = 0;
    std::condition_variable changed;
};

}  // namespace

TEST_F(ModelLibraryArtwork, row_artwork_gives_one_pair_per_variant_and_checks_the_session_first) {
    const auto w = workflow();
    const auto rows = w.row_artwork(view.epoch, view.account_key, {pictured, plain}, nullptr);
    // The plain variant still gets its place in the result, with an invalid cover, so that rows[i]
    // belongs to the i-th variant passed in.
    ASSERT_EQ(rows.size(), 2u);
    // The widths are those of the thumbnails, not of the served pictures: 300 x 200 becomes a
    // cover 112 wide and 64 x 64 an avatar 44 wide.
    EXPECT_EQ(rows[0].cover.getWidth(), 112);
    EXPECT_EQ(rows[0].avatar.getWidth(), 44);
    EXPECT_FALSE(rows[1].cover.isValid());
    server.clear_received();
    // Each of the two calls spoils one argument and keeps the other right, so epoch and account
    // key are both shown to be checked. With the requests cleared before, a count of zero proves
    // that the refusal comes before any fetch.
    EXPECT_THROW((void)w.row_artwork(view.epoch - 1, view.account_key, {pictured}, nullptr), std::runtime_error);
    EXPECT_THROW((void)w.row_artwork(view.epoch, std::string(64, 'a'), {pictured}, nullptr), std::runtime_error);
    EXPECT_EQ(server.count("/orvex-audio-pedal-images"), 0u);
}

TEST_F(ModelLibraryArtwork, discovery_stores_texts_at_once_and_images_later) {
    const auto w = workflow();
    // Without image addresses: ready at once, no job, and nothing more to do later.
    const auto bare = w.download(view, plain, nullptr, {});
    // An empty string is the answer for "nothing scheduled"; a queued job gives its artwork source
    // instead.
    EXPECT_EQ(w.schedule_discover_artwork(view, plain, bare, nullptr, {}), "");
    auto stored = load_model_presentation(library, bare);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->artworkReady);
    EXPECT_EQ(stored->name, plain.name);
    auto again = bare;
    again.presentation = stored;
    EXPECT_EQ(w.schedule_discover_artwork(view, plain, again, nullptr, {}), "");

    // With images: the texts are stored not ready, then the job stores both pictures.
    const auto entry = w.download(view, pictured, nullptr, {});
    // Raised through a reference from the completion callback, so the job has to end before this
    // variable goes out of scope; wait_for_jobs() below sees to that.
    std::atomic<int> completions{0};
    const std::string source = w.schedule_discover_artwork(view, pictured, entry, nullptr, [&] { ++completions; });
    EXPECT_EQ(source, model_artwork_source(pictured, view.account_key));
    ASSERT_TRUE(stored_becomes(entry, [](const auto& p) { return p.artworkReady; }));
    // The record can turn ready before the job has ended, so the completion count is read only
    // after the job counter has dropped to zero.
    wait_for_jobs();
    stored = load_model_presentation(library, entry);
    // The presentation holds names of stored images, not pixels. The store resolves them, and 300
    // x 200 comes back at full size because only sides above 1024 are scaled down.
    const ModelImageStore store(model_image_folder(library.root));
    EXPECT_EQ(store.load(stored->cover).getWidth(), 300);
    EXPECT_EQ(store.load(stored->avatar).getWidth(), 64);
    EXPECT_EQ(completions.load(), 1);

    // Explicit artwork fetches both again and returns the entry with them attached.
    const auto fresh = w.artwork(view, pictured, nullptr);
    ASSERT_TRUE(fresh.presentation);
    // Stored images are named by their content, so fetching the same bytes again must give the
    // same name.
    EXPECT_EQ(fresh.presentation->cover, stored->cover);
    EXPECT_TRUE(fresh.presentation->artworkReady);
}

TEST_F(ModelLibraryArtwork, a_sign_out_during_discovery_leaves_the_stored_presentation) {
    const auto w = workflow();
    const auto entry = w.download(view, pictured, nullptr, {});
    // Set before scheduling, so that the job's first image request is certain to stall.
    hold_images = true;
    ASSERT_NE(w.schedule_discover_artwork(view, pictured, entry, nullptr, {}), "");
    // Safe to compare against later: the job cannot finish while its image is held, so this is the
    // record with texts only.
    const auto before = load_model_presentation(library, entry);
    {
        std::unique_lock lock(mutex);
        // The predicate also covers a request that arrived before the wait began. Going on without
        // it could sign out before the job has reached the server, which would test another path.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return held > 0; }));
    }
    // The sign-out must come before the release, so that the picture arrives when the job's
    // session is already gone.
    account->sign_out(nullptr);
    server.release();
    wait_for_jobs();
    const auto after = load_model_presentation(library, entry);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, *before);
    EXPECT_FALSE(after->artworkReady);
}

TEST_F(ModelLibraryArtwork, a_newer_download_with_other_images_wins_over_a_late_job) {
    const auto w = workflow();
    const auto entry = w.download(view, pictured, nullptr, {});
    hold_images = true;
    ASSERT_NE(w.schedule_discover_artwork(view, pictured, entry, nullptr, {}), "");
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return held > 0; }));
    }
    // The same variant with another cover address, downloaded while the job waits.
    OwnedModel moved = pictured;
    // The cover address is part of what model_artwork_source() is built from, so this change gives
    // the variant a new source and makes the waiting job's source outdated.
    moved.imageUrl = cloud_settings()->store_base + "orvex-audio-pedal-images/cover-2.png";
    serve_packs({{pack_of(1, {moved, plain})}, 0});
    serve_variant(moved, lt::nam_model(1));
    // A fresh view is needed because a download is refused when the variant differs from the
    // account's current metadata.
    const auto next_view = w.sync(nullptr);
    const auto newer = w.download(next_view, moved, nullptr, {});
    // Cleared before the release, so that further image requests of the job pass without stalling
    // again.
    hold_images = false;
    server.release();
    wait_for_jobs();
    const auto stored = load_model_presentation(library, newer);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->artworkSource, model_artwork_source(moved, view.account_key));
    // An empty cover shows that the late job did not put the old picture into the newer record.
    EXPECT_TRUE(stored->cover.empty());
}

TEST_F(ModelLibraryArtwork, tone3000_repair_needs_an_online_view_and_one_repair_at_a_time) {
    const auto w = workflow();
    auto entry = w.download(view, pictured, nullptr, {});
    orvex::plugin::ModelPresentation legacy = *entry.presentation;
    // Turns the record into one without the TONE3000 flag. It is saved and then loaded back, so
    // that the entry carries exactly what is stored, which the repair compares.
    legacy.tone3000 = false;
    save_model_presentation(library, entry, legacy);
    entry.presentation = load_model_presentation(library, entry);
    ASSERT_TRUE(needs_tone3000_artwork_rehydration(entry));
    ModelLibraryView offline = view;
    offline.offline = true;
    server.clear_received();
    EXPECT_FALSE(w.rehydrate_tone3000_artwork(offline, entry, nullptr));
    // The requests were cleared just before, so this shows that an offline view is turned down
    // without any traffic.
    EXPECT_EQ(server.received().size(), 0u);
    // Online: the variant is found by its receipt and the record gains the TONE3000 flag
    // and its pictures.
    EXPECT_TRUE(w.rehydrate_tone3000_artwork(view, entry, nullptr));
    const auto repaired = load_model_presentation(library, entry);
    ASSERT_TRUE(repaired);
    EXPECT_TRUE(repaired->tone3000);
    EXPECT_FALSE(repaired->cover.empty());
    // A stale copy no longer matches the stored record: nothing is replaced.
    EXPECT_FALSE(w.rehydrate_tone3000_artwork(view, entry, nullptr));
}

TEST_F(ModelLibraryArtwork, discovery_sheds_requests_while_eight_jobs_wait) {
    const auto w = workflow();
    const auto entry = w.download(view, pictured, nullptr, {});
    hold_images = true;
    // The same variant is scheduled eight times and each call counts as a job of its own; equal
    // requests are not merged.
    for (int i = 0; i < 8; ++i) ASSERT_NE(w.schedule_discover_artwork(view, pictured, entry, nullptr, {}), "") << i;
    // Exactly eight, because the held images keep every job from finishing, including one whose
    // request has already reached the server.
    ASSERT_EQ(model_artwork_jobs(), 8);
    // Queue full: nothing queued, the texts stored all the same, not ready.
    EXPECT_EQ(w.schedule_discover_artwork(view, pictured, entry, nullptr, {}), "");
    auto stored = load_model_presentation(library, entry);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->artworkReady);
    EXPECT_EQ(stored->name, pictured.name);
    // Switched off first: the jobs still waiting send their image requests after the release and
    // would otherwise stall in turn.
    hold_images = false;
    server.release();
    wait_for_jobs();
    // A later call finds the pictures stored and the record ready: nothing to do.
    stored = load_model_presentation(library, entry);
    ASSERT_TRUE(stored && stored->artworkReady);
    // The entry from the download still carries the older presentation, so the finished record is
    // attached before asking again.
    auto current = entry;
    current.presentation = stored;
    EXPECT_EQ(w.schedule_discover_artwork(view, pictured, current, nullptr, {}), "");
}
