#include "app/backend/artwork_cache.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "app/backend/files.hpp"
#include "app/backend/platform/named_lock.hpp"
#include "app/backend/settings.hpp"
#include "app/model/artwork_address.hpp"
#include "support/cloud_test.hpp"

using namespace orvex::plugin::backend;
namespace catalog = orvex::catalog;
namespace fs = std::filesystem;
using orvex::plugin::backend::testing::CloudTest;

namespace {

std::string artwork_png(int width, int height, juce::Colour colour = juce::Colours::teal) {
    juce::Image image(juce::Image::ARGB, width, height, true);
    image.clear(image.getBounds(), colour);
    juce::MemoryOutputStream out;
    juce::PNGImageFormat().writeImageToStream(image, out);
    return std::string(static_cast<const char*>(out.getData()), out.getDataSize());
}

const std::string kHost = "https://" + catalog::public_artwork_hosts()[0];
std::string pedal_path(const std::string& name) { return "/orvex-audio-pedal-images/" + name; }
const std::string kArtworkHex = "0123456789abcdef0123456789abcdef";

catalog::Element element(const std::string& url, double w, double h) { return {0, 0, w, h, url}; }

// Each test keeps its named locks in a runtime folder of its own, so that holding the
// publication lock here never makes another suite's artwork busy.
class BackendArtworkCache : public CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        folder = juce::File(fresh_folder("cache").string()).getChildFile("Artwork");
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_runtime_ = old;
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    void TearDown() override {
        if (saved_runtime_)
            ::setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        CloudTest::TearDown();
    }
    void serve(const std::string& path, std::string bytes) {
        server.on(path, [bytes = std::move(bytes)](const httplib::Request&, httplib::Response& r) {
            r.set_content(bytes, "image/png");
        });
    }
    juce::File folder;
    const fs::path runtime = fresh_folder("run");

private:
    std::optional<std::string> saved_runtime_;
};

TEST_F(BackendArtworkCache, prepare_fetches_decodes_reduces_and_caches_then_serves_offline) {
    catalog::Effect effect;
    effect.id = 5;
    effect.pedal_image = element(kHost + pedal_path("body.png"), 450, 650);  // scale 2
    effect.images = {element(kHost + pedal_path("small.png"), 20, 30), element(kHost + pedal_path("same.png"), 20, 30)};
    catalog::Knob knob;
    knob.image = element(kHost + pedal_path("fsframe_f4_v_" + kArtworkHex + ".png"), 40, 40);
    effect.knobs = {knob};
    serve(pedal_path("body.png"), artwork_png(2000, 1000));
    serve(pedal_path("small.png"), artwork_png(300, 200, juce::Colours::red));
    serve(pedal_path("same.png"), artwork_png(300, 200, juce::Colours::red));  // byte-identical: decoded once
    serve(pedal_path("fsframe_f4_v_" + kArtworkHex + ".png"), artwork_png(80, 80));
    serve(pedal_path("fsstrip_f4_v_" + kArtworkHex + ".png"), artwork_png(100, 400));

    const ArtworkCache cache(folder);
    const auto prepared = cache.prepare(effect, true, https_get, nullptr, 64 * 1048576);
    EXPECT_EQ(prepared->missing_assets, 0u);
    EXPECT_EQ(prepared->status_text, "Published mobile artwork cached for offline use.");
    ASSERT_EQ(prepared->images.size(), 5u);
    EXPECT_EQ(prepared->images.at(kHost + pedal_path("body.png")).getWidth(), 1300);  // 650 x 2
    EXPECT_EQ(prepared->images.at(kHost + pedal_path("small.png")).getWidth(), 64);  // 60 clamped up
    const std::string strip = kHost + pedal_path("fsstrip_f4_v_" + kArtworkHex + ".png");
    EXPECT_EQ(prepared->images.at(strip).getHeight(), 400);  // strips are never reduced
    EXPECT_EQ(prepared->filmstrips.at(knob.image.image_url).url, strip);
    const std::uint64_t body = 1300 * 650 * 4, small = 64 * 42 * 4, frame = 80 * 80 * 4, strip_bytes = 100 * 400 * 4;
    EXPECT_EQ(prepared->decoded_bytes, body + small + frame + strip_bytes);
    for (const auto& [url, image] : prepared->images) {
        const fs::path file = files::path(folder.getChildFile(juce::String(ArtworkCache::key(url)) + ".png"));
        EXPECT_TRUE(fs::is_regular_file(file)) << url;
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_EQ(fs::status(files::path(folder)).permissions() & fs::perms::all, fs::perms::owner_all);

    // Offline from the disk; an empty cache offline makes every image missing.
    server.clear_received();
    EXPECT_EQ(cache.prepare(effect, false, https_get, nullptr, 1 << 30)->images.size(), 5u);
    EXPECT_EQ(server.received().size(), 0u);
    const auto offline = ArtworkCache(folder.getSiblingFile("Empty")).prepare(effect, false, https_get, nullptr, 1 << 30);
    EXPECT_EQ(offline->missing_assets, 5u);
    EXPECT_EQ(offline->status_text, "5 artwork asset(s) unavailable. Generic controls remain usable.");

    // A corrupt cached copy is fetched again and replaced.
    const juce::File body_file = folder.getChildFile(juce::String(ArtworkCache::key(kHost + pedal_path("body.png"))) + ".png");
    files::publish(body_file, {1, 2, 3, 4, 5});
    EXPECT_EQ(cache.prepare(effect, true, https_get, nullptr, 1 << 30)->missing_assets, 0u);
    EXPECT_GT(body_file.getSize(), 5);

    // The memory budget counts decoded pixels; the cancel flag stops everything.
    EXPECT_GT(cache.prepare(effect, false, https_get, nullptr, body)->missing_assets, 0u);
    const auto flag = std::make_shared<std::atomic<bool>>(true);
    EXPECT_EQ(cache.prepare(effect, true, https_get, flag, 1 << 30)->missing_assets, 5u);

    // Thumbnails: the pedal body at most 256 wide; nothing to show, no request.
    EXPECT_EQ(cache.thumbnail(effect, false, https_get, nullptr).getWidth(), 256);
    server.clear_received();
    EXPECT_FALSE(cache.thumbnail(catalog::Effect{}, true, https_get, nullptr).isValid());
    EXPECT_EQ(server.received().size(), 0u);
}

TEST_F(BackendArtworkCache, refused_images_are_not_cached_and_the_folder_limits_hold) {
    catalog::Effect effect;
    effect.pedal_image = element(kHost + pedal_path("fake.png"), 100, 100);
    serve(pedal_path("fake.png"), "<html>not an image</html>");
    const ArtworkCache cache(folder);
    EXPECT_EQ(cache.prepare(effect, true, https_get, nullptr, 1 << 30)->missing_assets, 1u);
    EXPECT_FALSE(folder.exists());

    // 8192 entries accept one more; 8193 refuse, and nothing is deleted.
    folder.createDirectory();
    for (int i = 0; i < 8192; ++i) std::ofstream(files::path(folder.getChildFile("f" + juce::String(i))));
    EXPECT_NO_THROW(cache.check_disk_budget(10));
    std::ofstream(files::path(folder.getChildFile("one-more")));
    try {
        cache.check_disk_budget(10);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Artwork cache entry limit reached");
    }
    EXPECT_EQ(folder.getNumberOfChildFiles(juce::File::findFiles), 8193);
    EXPECT_THROW(cache.check_disk_budget(536870912), std::runtime_error);

    const juce::File link = folder.getSiblingFile("Linked");
    fs::create_symlink(files::path(folder), files::path(link));
    try {
        ArtworkCache(link).check_disk_budget(1);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Linked artwork cache rejected");
    }
    EXPECT_THROW(ArtworkCache::key("https://example.com/a.png"), std::runtime_error);
}

// Holds the publication lock the way another writer would, until `release`.
class PublicationHolder {
public:
    virtual ~PublicationHolder() = default;
    virtual bool held() = 0;  // waits until the holder has the lock
    virtual void release() = 0;
};

// Another process (a plug-in copy in a DAW) holds the named lock.
class ProcessHolder : public PublicationHolder {
public:
    ProcessHolder() {
        if (pipe(ready_) != 0 || pipe(done_) != 0) return;
        child_ = fork();
        if (child_ == 0) {
            platform::NamedLock lock(kArtworkPublicationLock);
            const char held = lock.enter(5000) ? 'y' : 'n';
            (void)!write(ready_[1], &held, 1);
            char ignored;
            (void)!read(done_[0], &ignored, 1);
            _exit(0);
        }
    }
    ~ProcessHolder() override {
        release();
        for (const int fd : {ready_[0], ready_[1], done_[0], done_[1]})
            if (fd >= 0) close(fd);
    }
    bool held() override {
        char held = 0;
        return child_ > 0 && read(ready_[0], &held, 1) == 1 && held == 'y';
    }
    void release() override {
        if (child_ <= 0) return;
        (void)!write(done_[1], "x", 1);
        int status = 0;
        waitpid(child_, &status, 0);
        child_ = -1;
    }

private:
    int ready_[2] = {-1, -1};
    int done_[2] = {-1, -1};
    pid_t child_ = -1;
};

// Another thread of this process holds the publication lock (the test thread here; the
// card is drawn on a thread of its own).
class ThreadHolder : public PublicationHolder {
public:
    bool held() override { return lock_->held(); }
    void release() override { lock_.reset(); }

private:
    std::unique_ptr<ArtworkPublicationLock> lock_ = std::make_unique<ArtworkPublicationLock>(0);
};

TEST_F(BackendArtworkCache, a_category_card_waits_for_another_writer_publishing_then_skips_the_cache) {
    const std::string url = kHost + "/orvex-audio-category-images/Drive.png";
    ASSERT_TRUE(catalog::public_category_art_url(url));
    server.on("/orvex-audio-category-images/Drive.png", [](const httplib::Request&, httplib::Response& r) {
        r.set_content(artwork_png(1440, 200), "image/png");
    });
    const ArtworkCache cache(folder);
    const struct {
        const char* holder;
        std::function<std::unique_ptr<PublicationHolder>()> make;
    } cases[] = {
        {"another process", [] { return std::make_unique<ProcessHolder>(); }},
        {"another thread of this process", [] { return std::make_unique<ThreadHolder>(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.holder);
        folder.deleteRecursively();
        const std::unique_ptr<PublicationHolder> holder = c.make();
        ASSERT_TRUE(holder->held());
        juce::Image busy;
        std::thread([&] { busy = cache.category_card(url, true, https_get, nullptr); }).join();
        EXPECT_EQ(busy.getWidth(), 1440) << "returned as fetched, not reduced";
        EXPECT_FALSE(folder.exists());
        holder->release();

        const juce::Image card = cache.category_card(url, true, https_get, nullptr);
        EXPECT_EQ(card.getWidth(), 720);
        EXPECT_EQ(card.getHeight(), 100);
        server.clear_received();
        EXPECT_EQ(cache.category_card(url, false, https_get, nullptr).getWidth(), 720);
        EXPECT_EQ(server.received().size(), 0u);
    }
    EXPECT_FALSE(cache.category_card(kHost + pedal_path("x.png"), true, https_get, nullptr).isValid());
}

TEST_F(BackendArtworkCache, an_unsafe_lock_folder_skips_the_cache_and_writes_nothing) {
    const std::string url = kHost + "/orvex-audio-category-images/Fuzz.png";
    server.on("/orvex-audio-category-images/Fuzz.png", [](const httplib::Request&, httplib::Response& r) {
        r.set_content(artwork_png(1440, 200), "image/png");
    });
    const fs::path elsewhere = fresh_folder("elsewhere");
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, runtime / "orvex-locks");
    EXPECT_EQ(ArtworkCache(folder).category_card(url, true, https_get, nullptr).getWidth(), 1440)
        << "returned as fetched, not reduced";
    EXPECT_FALSE(folder.exists());
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
