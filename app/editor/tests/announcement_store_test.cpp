// The announcement rules, the reply parser and the store folder, the feed fetched from the
// loopback cloud server over TLS.

#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <juce_cryptography/juce_cryptography.h>

#include "app/backend/files.hpp"
#include "app/backend/platform/named_lock.hpp"
#include "app/backend/transport.hpp"
#include "app/editor/announcement_store.hpp"
#include "app/editor/whats_new_panel.hpp"
#include "app/shell/tests/app_process.hpp"
#include "catalog/sha256.hpp"
#include "json/json.hpp"
#include "support/cloud_test.hpp"

namespace orvex::plugin::announcements {
namespace {

namespace fs = std::filesystem;
namespace json = orvex::json;
using backend::testing::CloudTest;
using namespace std::chrono_literals;
using app_test::Child;

// The production transport on a clock that runs a thousand times fast: a silent peer
// reaches the transfer deadline in a few dozen milliseconds.
std::vector<std::uint8_t> fetch_on_a_fast_clock(const backend::Request& request) {
    // The clock starts at zero for each request because start is captured by value. Whole
    // milliseconds are counted before the multiplication, so it moves in steps of 1000: 25 ms of
    // real time reads as 25000.
    const auto start = std::chrono::steady_clock::now();
    return backend::transfer(request, [start] {
        return 1000 * std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    });
}

TEST(AnnouncementLinks, opens_only_https_links_to_public_named_hosts) {
    const std::string long_path = "https://example.com/" + std::string(2048 - 20, 'a');
    ASSERT_EQ(long_path.size(), 2048u);
    struct Case {
        std::string url;
        bool safe;
    };
    // The rows pair what is accepted with near misses. Capitals pass in the host but not in the
    // scheme, and a host needs a dot inside it, not at either end. Ports, user names, numeric
    // hosts, local suffixes, percent escapes, underscores, spaces and backslashes in the host are
    // refused.
    const Case cases[] = {
        {"https://example.com/news/2026?x=1#top", true},
        {"https://Shop.Example.co.uk", true},
        {long_path, true},
        {long_path + "b", false},
        {"http://example.com/", false},
        {"HTTPS://example.com/", false},
        {"https://example.com:8443/", false},
        {"https://user@example.com/", false},
        {"https://10.0.0.1/", false},
        {"https://123.456/", false},
        {"https://printer.local/", false},
        {"https://a.localhost/", false},
        {"https://svc.internal/", false},
        {"https://localhost/", false},
        {"https://.example.com/", false},
        {"https://example.com./", false},
        {"https://exa mple.com/", false},
        {"https://example.com/a b", false},
        {"https://example.com\\@evil.com/", false},
        {"https://ex%41mple.com/", false},
        {"https://[::1]/", false},
        {"https://example/", false},
        {"https://exa_mple.com/", false},
        {"https://", false},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_action_url(c.url), c.safe) << c.url;
}

TEST(AnnouncementLinks, fetches_pictures_only_from_the_storefront_cdn_and_the_allowed_origins) {
    // The table is built from the same settings that are configured here, so a changed host name
    // needs no edit below. Indexes 0 and 3 require at least four origin hosts in the defaults.
    const auto settings = backend::default_cloud_settings();
    backend::configure_cloud(settings);
    const std::string cdn = "https://" + settings.announcement_cdn_host + "/s/files/1/";
    const std::string origin = "https://" + settings.announcement_origin_hosts[0] + "/";
    const std::string www = "https://" + settings.announcement_origin_hosts[3] + "/";
    struct Case {
        std::string url;
        bool allowed;
    };
    // The two kinds of host follow different rules. A CDN address needs exactly three segments
    // before "files", a picture extension and at most a non-empty v query. An origin address needs
    // only a non-empty path, as the bare "a" shows, but takes no query or fragment.
    const Case cases[] = {
        {cdn + "0123/4567/8901/files/hero.PNG", true},
        {cdn + "1/2/3/files/hero_v2-final.jpeg?v=1712345678", true},
        {cdn + "1/2/3/files/hero.jpg?v=", false},
        {cdn + "1/2/3/files/hero.jpg?w=400", false},
        {cdn + "1/2/3/4/files/hero.jpg", false},
        {cdn + "1/2/" + std::string(21, '3') + "/files/hero.jpg", false},
        {cdn + "1/2/3/files/hero.gif", false},
        {cdn + "1/2/3/files/he%20ro.jpg", false},
        {cdn + "1/2/3/files/../hero.jpg", false},
        {origin + "announcements/2026/spring.webp", true},
        {www + "a", true},
        {origin, false},
        {origin + "hero.png?v=1", false},
        {origin + "hero.png#x", false},
        {"https://elsewhere.example.com/hero.png", false},
        {"http://" + settings.announcement_origin_hosts[0] + "/hero.png", false},
    };
    for (const auto& c : cases) EXPECT_EQ(public_image_url(c.url), c.allowed) << c.url;
}

// Both arguments are pasted in as raw JSON, so a caller that wants a string has to bring its own
// quotes: "\"ok\"" makes the status a string, "-1" a number.
std::string reply(const std::string& data, const std::string& status = "200") {
    return "{\"status\":" + status + ",\"data\":" + data + "}";
}

// The extra text goes in just before the closing brace, so it must begin with a comma to keep the
// object valid.
std::string item(const std::string& extra = "") {
    return "{\"announcementId\":\"a-1\",\"title\":\"Spring update\",\"description\":\"New amps.\"" + extra + "}";
}

// Follows one announcement through the optional fields. Missing or refused extras become empty
// strings and the announcement itself is still accepted; only null data or an inactive flag gives
// an empty result.
TEST(AnnouncementReply, reads_the_announcement_and_cleans_its_link_and_picture) {
    const auto plain = parse_response(reply(item()));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->id, "a-1");
    EXPECT_EQ(plain->title, "Spring update");
    EXPECT_TRUE(plain->action_text.empty() && plain->action_url.empty() && plain->image_url.empty());

    // A link that arrives without a button text gets the default label.
    const auto learn = parse_response(reply(item(",\"actionUrl\":\"https://example.com/spring\"")));
    ASSERT_TRUE(learn.has_value());
    EXPECT_EQ(learn->action_text, "Learn more");

    // A refused link takes its button text with it, since a button with nowhere to go has no use.
    // The picture is dropped because its host is not an allowed one.
    const auto unsafe = parse_response(
        reply(item(",\"actionText\":\"Open\",\"actionUrl\":\"http://example.com/\",\"imageUrl\":\"https://x.com/a.png\"")));
    ASSERT_TRUE(unsafe.has_value());
    EXPECT_TRUE(unsafe->action_text.empty() && unsafe->action_url.empty() && unsafe->image_url.empty());

    // Line feeds, carriage returns and tabs are allowed in the description, and the status 0
    // passes just as 200 does.
    const auto lines = parse_response(reply(
        "{\"announcementId\":\"a\",\"title\":\"  Padded  \",\"description\":\"one\\ntwo\\r\\n\\tthree\",\"isActive\":true}",
        "0"));
    ASSERT_TRUE(lines.has_value());
    EXPECT_EQ(lines->title, "  Padded  ");  // stored as received
    EXPECT_EQ(lines->description, "one\ntwo\r\n\tthree");

    // These three mean "nothing to announce" and give an empty optional instead of an exception.
    // The second one also shows that the status may be left out.
    EXPECT_FALSE(parse_response(reply("null")).has_value());
    EXPECT_FALSE(parse_response("{\"data\":null}").has_value());
    EXPECT_FALSE(parse_response(reply(item(",\"isActive\":false"))).has_value());
}

TEST(AnnouncementReply, refuses_bad_replies) {
    const std::string invalid = "Invalid announcement response";
    // Each of these must fail with the same message. They cover size (an empty body and 65537
    // bytes), a negative or non-numeric status, a blank or two-line title, control characters in
    // the description, and an id or button text that is too long or missing.
    const std::string cases[] = {
        "",
        std::string(65537, ' '),
        reply(item(), "-1"),
        reply(item(), "\"ok\""),
        reply(item(",\"isActive\":\"yes\"")),
        reply("{\"announcementId\":\"a\",\"title\":\"   \",\"description\":\"d\"}"),
        reply("{\"announcementId\":\"a\",\"title\":\"two\\nlines\",\"description\":\"d\"}"),
        reply("{\"announcementId\":\"a\",\"title\":\"t\",\"description\":\"bell\\u0007\"}"),
        reply("{\"announcementId\":\"a\",\"title\":\"t\",\"description\":\"del\\u007f\"}"),
        reply("{\"announcementId\":\"" + std::string(161, 'i') + "\",\"title\":\"t\",\"description\":\"d\"}"),
        reply("{\"title\":\"t\",\"description\":\"d\"}"),
        reply(item(",\"actionText\":\"" + std::string(81, 'x') + "\"")),
    };
    for (const auto& body : cases) {
        // A try block is used instead of EXPECT_THROW because the message has to be compared as
        // well as the type.
        try {
            parse_response(body);
            ADD_FAILURE() << "accepted " << body.substr(0, 80);
        } catch (const std::runtime_error& e) {
            // One side is a std::string, so this compares the characters and not two pointers.
            EXPECT_EQ(e.what(), invalid) << body.substr(0, 80);
        }
    }
    // Not JSON, the wrong kinds and a missing `data` fail with the reader's own errors.
    for (const std::string& body : {std::string("{"), std::string("[]"), std::string("{\"status\":1}"),
                                   reply("[]"), reply("{\"announcementId\":7,\"title\":\"t\",\"description\":\"d\"}")})
        EXPECT_ANY_THROW(parse_response(body)) << body;
    // Twenty nested arrays are balanced, well-formed JSON, yet they must end in an exception as
    // well.
    EXPECT_ANY_THROW(parse_response(std::string(20, '[') + std::string(20, ']')));
}

// Gives each test the loopback server, an unused folder and a store on that folder. Tests set the
// service's answer with serve, call refresh or the store directly, and then look at the files
// through read.
class AnnouncementStore : public CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        // Nothing may exist at this path yet: one test puts a symbolic link there, which fails if
        // the name is taken.
        folder = fresh_folder("announcements");
        store = std::make_unique<Store>(backend::files::file(folder));
    }
    // Opens in binary mode so the bytes compare exactly. A file that can't be opened reads as an
    // empty string.
    std::string read(const char* name) const {
        std::ifstream in(folder / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Creates the folder first because a test may write before the store has saved anything. The
    // temporary stream closes at the end of the statement, so the store then finds the complete
    // text.
    void write(const char* name, const std::string& text) const {
        fs::create_directories(folder);
        std::ofstream(folder / name, std::ios::binary) << text;
    }
    // Status and body are captured by value because the handler runs later, when the request
    // arrives. A second call changes the answer for the requests that follow.
    void serve(int status, const std::string& body) {
        server.on("/api/whats-new/latest", [status, body](const httplib::Request&, httplib::Response& response) {
            response.status = status;
            response.set_content(body, "application/json");
        });
    }
    // Uses the production fetch, so the reply really travels over TLS. The default null flag means
    // that nothing can cancel the refresh.
    Result refresh(CancelFlag cancel = nullptr) { return store->refresh(backend::https_get, std::move(cancel)); }

    fs::path folder;
    std::unique_ptr<Store> store;
};

// Thirty-three dismissals go into a list of 32, which pushes out id-0. Dismissing id-5 again moves
// it to the front without costing another entry, so id-32 comes second and the size stays 32.
TEST_F(AnnouncementStore, keeps_the_newest_32_dismissals_newest_first_without_duplicates) {
    for (int i = 0; i < 33; ++i) store->dismiss("id-" + std::to_string(i));
    EXPECT_FALSE(store->dismissed("id-0"));
    EXPECT_TRUE(store->dismissed("id-1"));
    EXPECT_TRUE(store->dismissed("id-32"));
    store->dismiss("id-5");
    const auto record = json::parse(read(Store::dismissed_name), 4);
    const auto& ids = record.asObject().at("announcementIds").asArray();
    ASSERT_EQ(ids.size(), 32u);
    EXPECT_EQ(ids[0].asString(), "id-5");
    EXPECT_EQ(ids[1].asString(), "id-32");
    EXPECT_EQ(std::count(ids.begin(), ids.end(), json::Value("id-5")), 1);
    EXPECT_EQ(record.asObject().at("schemaVersion").asNumber(), 2.0);
    // The legacy file holds a single id and follows the latest dismissal, here the repeated id-5.
    EXPECT_EQ(json::parse(read(Store::legacy_name), 3).asObject().at("announcementId").asString(), "id-5");
    // An empty id does not count as dismissed, and an id of 161 characters is refused with an
    // exception instead of being cut.
    EXPECT_FALSE(store->dismissed(""));
    EXPECT_THROW(store->dismiss(std::string(161, 'x')), std::runtime_error);
}

TEST_F(AnnouncementStore, merges_the_legacy_record_and_reads_a_bad_list_as_empty) {
    // Only the legacy file exists at this point, so the id has to be found without the newer list.
    write(Store::legacy_name, "{\"announcementId\":\"old\"}");
    EXPECT_TRUE(store->dismissed("old"));
    // The doubled backslash leaves a JSON escape in the file, which the reader turns into a
    // control character inside the second id.
    write(Store::dismissed_name, "{\"schemaVersion\":2,\"announcementIds\":[\"kept\",\"bad\\u0001\"]}");
    EXPECT_FALSE(store->dismissed("kept"));  // one bad element spoils the list
    // The spoiled list counts as empty, so "kept" is gone after this write. What remains is the
    // new id followed by the one from the legacy file.
    store->dismiss("new");
    const auto ids = json::parse(read(Store::dismissed_name), 4).asObject().at("announcementIds").asArray();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0].asString(), "new");
    EXPECT_EQ(ids[1].asString(), "old");
    // Both files are now refused, each for its own reason: the version is spelled 2.0 where 2 is
    // expected, and the legacy record has a member too many.
    write(Store::dismissed_name, "{\"schemaVersion\":2.0,\"announcementIds\":[\"x\"]}");
    write(Store::legacy_name, "{\"announcementId\":\"y\",\"extra\":1}");
    EXPECT_FALSE(store->dismissed("x"));
    EXPECT_FALSE(store->dismissed("y"));
}

TEST_F(AnnouncementStore, a_linked_folder_or_a_held_lock_writes_nothing) {
    const fs::path real = fresh_folder("real");
    fs::create_directories(real);
    // The store's folder becomes a link to a real, empty directory, so anything written through it
    // would show up there.
    fs::create_directory_symlink(real, folder);
    // The inner catch checks the message and throws the exception on, so that EXPECT_THROW can
    // still check its type.
    EXPECT_THROW(
        try { store->dismiss("a"); } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Linked announcement cache");
            throw;
        },
        std::runtime_error);
    // Reading treats the linked folder as if nothing were saved. The refresh below still returns
    // the announcement from the network, while the directory behind the link must stay empty.
    EXPECT_FALSE(store->dismissed("a"));
    EXPECT_EQ(store->cached().status, "Connect to the internet to check for updates from Orvex Audio.");
    serve(200, reply(item()));
    EXPECT_TRUE(refresh().announcement.has_value());
    EXPECT_TRUE(fs::is_empty(real));
    // Removes the link itself and not its target, which frees the path for the second half of the
    // test.
    fs::remove(folder);

    // The lock's name has to be built from the full path just as the store builds it. With any
    // other spelling this would hold an unrelated lock and the dismissal below would go through.
    const std::string digest = appliance::detail::hex_lower(appliance::detail::sha256_bytes(
        std::string_view(backend::files::file(folder).getFullPathName().toStdString())));
    backend::platform::NamedLock other("orvex-announcement-dismissal-" + digest);
    ASSERT_TRUE(other.enter(0)) << other.problem();
    try {
        store->dismiss("a");
        ADD_FAILURE() << "dismissed while another holder had the lock";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Announcement dismissal is busy");
    }
    // The list is written only under the lock, so a busy dismissal leaves no file behind.
    EXPECT_FALSE(fs::exists(folder / Store::dismissed_name));
}

// Walks one folder through its life: nothing saved, a fresh answer, offline reading, a dismissal,
// failed checks, and an answer without an announcement. Each step relies on the files left by the
// one before, so the order matters.
TEST_F(AnnouncementStore, refresh_confirms_caches_and_falls_back_to_the_saved_announcement) {
    EXPECT_EQ(store->cached().status, "Connect to the internet to check for updates from Orvex Audio.");
    serve(200, reply(item(",\"actionUrl\":\"https://example.com/spring\"")));
    const Result online = refresh();
    ASSERT_TRUE(online.announcement.has_value());
    EXPECT_TRUE(online.online);
    EXPECT_FALSE(online.dismissed);
    EXPECT_EQ(online.status, "");
    EXPECT_EQ(server.received().back().path, "/api/whats-new/latest");
    // The feed is public, so the request must go out without credentials.
    EXPECT_FALSE(server.received().back().has_header("Authorization"));
    // The file holds a record of the store's own and not the reply as received: the status is 1
    // where the service sent 200, the default button text is filled in, and the data has all seven
    // members.
    const auto written = json::parse(read(Store::latest_name), 8).asObject();
    EXPECT_EQ(written.at("status").asNumber(), 1.0);
    EXPECT_EQ(written.at("data").asObject().at("actionText").asString(), "Learn more");
    EXPECT_EQ(written.at("data").asObject().size(), 7u);

    // cached reads the folder without a request, so it reports online as false even straight after
    // a successful refresh.
    const Result offline = store->cached();
    EXPECT_EQ(offline.announcement, online.announcement);
    EXPECT_FALSE(offline.online);
    EXPECT_EQ(offline.status, "Saved update. You're offline.");
    store->dismiss("a-1");
    EXPECT_TRUE(store->cached().dismissed);

    // A server error falls back to the saved announcement, and the dismissal made above is looked
    // up again for it.
    serve(500, "{}");
    const Result failed = refresh();
    EXPECT_EQ(failed.announcement, online.announcement);
    EXPECT_TRUE(failed.dismissed);
    EXPECT_FALSE(failed.online);
    EXPECT_EQ(failed.status, "Saved update. Couldn't check for newer announcements.");

    // A 200 whose body can't be parsed is handled like a failed check and leaves the saved
    // announcement in use.
    serve(200, "not json");
    EXPECT_EQ(refresh().status, "Saved update. Couldn't check for newer announcements.");

    // A 404 counts as an answer and not as a failure: there is no announcement, the result is
    // online, and the saved one is replaced by null.
    serve(404, "{}");
    const Result none = refresh();
    EXPECT_FALSE(none.announcement.has_value());
    EXPECT_TRUE(none.online);
    EXPECT_EQ(none.status, "You're all caught up.");
    EXPECT_TRUE(json::parse(read(Store::latest_name), 8).asObject().at("data").isNull());
    EXPECT_EQ(store->cached().status, "You're all caught up.");

    // The saved data is null by now, so a failure has nothing to fall back on and the text is the
    // one without "Saved update".
    serve(500, "{}");
    EXPECT_EQ(refresh().status, "Couldn't check just now. Try again when you're online.");
}

// Separates failures that keep the saved announcement (a timeout, an oversized body) from an
// answer that clears it (status 400).
TEST_F(AnnouncementStore, a_stalled_an_oversized_and_a_refused_reply) {
    serve(200, reply(item()));
    ASSERT_TRUE(refresh().announcement.has_value());
    const std::string saved = read(Store::latest_name);

    // The service accepts the request and never answers: the transfer times out.
    server.on("/api/whats-new/latest", [this](const httplib::Request&, httplib::Response& response) {
        // Keeps the handler waiting until release is called, so the client sees an accepted
        // connection and no reply.
        server.hold();
        response.set_content(reply("null"), "application/json");
    });
    // The accelerated clock reaches the transfer deadline quickly. The real one would make this
    // test wait out the full timeout.
    const Result stalled = store->refresh(fetch_on_a_fast_clock, nullptr);
    server.release();
    ASSERT_TRUE(stalled.announcement.has_value());
    EXPECT_EQ(stalled.announcement->id, "a-1");
    EXPECT_FALSE(stalled.online);
    EXPECT_EQ(stalled.status, "Saved update. Couldn't check for newer announcements.");
    // Byte for byte the same, so the timeout did not even rewrite the file.
    EXPECT_EQ(read(Store::latest_name), saved);
    server.rearm();

    struct Case {
        const char* what;
        int status;
        std::string body;
        bool kept;
        const char* shown;
    };
    // Padding with spaces keeps the reply valid JSON, so its size is the only reason to refuse it.
    // Had it been accepted, its null data would have cleared the saved announcement.
    std::string oversized = reply("null");
    oversized.append(65537 - oversized.size(), ' ');
    ASSERT_EQ(oversized.size(), 65537u);
    // In each row, kept says whether the saved announcement survives. The online flag must be its
    // opposite, because only a reply taken as an answer may replace the cache.
    const Case cases[] = {
        {"a reply one byte over the limit", 200, oversized, true, "Saved update. Couldn't check for newer announcements."},
        {"a refused request: no announcement", 400, "{}", false, "You're all caught up."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Saves an announcement anew for each row, so that no row depends on what the previous one
        // left.
        serve(200, reply(item()));
        ASSERT_TRUE(refresh().online);
        serve(c.status, c.body);
        const Result result = refresh();
        EXPECT_EQ(result.announcement.has_value(), c.kept);
        EXPECT_EQ(result.online, !c.kept);
        EXPECT_EQ(result.status, c.shown);
        EXPECT_EQ(json::parse(read(Store::latest_name), 8).asObject().at("data").isNull(), !c.kept);
    }
}

// Sixteen ids from each process fill the list's 32 places exactly. Nothing is pushed out by the
// limit, so a missing id can only be an update lost between the two writers.
TEST_F(AnnouncementStore, two_processes_dismissing_at_once_lose_no_dismissal) {
    Child helper({ORVEX_DISMISS_HELPER, "dismiss", folder.string(), "other", "16"}, {});
    // The helper prints this once its store is built and then waits for a line, so both sides
    // start dismissing at about the same time.
    ASSERT_EQ(helper.line(20s).value_or(""), "ready");
    helper.send("go");
    for (int i = 0; i < 16; ++i) {
        // Busy is expected while the other process holds the lock, so it is tried again up to a
        // hundred times. Any other message fails the test.
        for (int attempt = 0;; ++attempt) {
            try {
                store->dismiss("this-" + std::to_string(i));
                break;
            } catch (const std::runtime_error& e) {
                ASSERT_STREQ(e.what(), "Announcement dismissal is busy");
                ASSERT_LT(attempt, 100);
            }
        }
    }
    // The helper's last write must be finished before the list is read, or its ids could still be
    // missing.
    ASSERT_EQ(helper.line(60s).value_or(""), "done");
    EXPECT_EQ(helper.wait(20s).value_or(-1), 0);
    const auto ids = json::parse(read(Store::dismissed_name), 4).asObject().at("announcementIds").asArray();
    EXPECT_EQ(ids.size(), 32u);
    for (int i = 0; i < 16; ++i) {
        EXPECT_TRUE(store->dismissed("this-" + std::to_string(i))) << i;
        EXPECT_TRUE(store->dismissed("other-" + std::to_string(i))) << i;
    }
}

// The same busy rule as with a holder inside this process, now across a process boundary, and with
// the recovery once the holder has gone.
TEST_F(AnnouncementStore, a_lock_held_by_another_process_makes_a_dismissal_busy) {
    auto holder = std::make_unique<Child>(std::vector<std::string>{ORVEX_DISMISS_HELPER, "hold", folder.string()},
                                          std::map<std::string, std::string>{});
    // Waiting for this line ensures that the lock is taken before the dismissal is tried.
    ASSERT_EQ(holder->line(20s).value_or(""), "holding");
    try {
        store->dismiss("a");
        ADD_FAILURE() << "dismissed while another process held the lock";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Announcement dismissal is busy");
    }
    EXPECT_FALSE(fs::exists(folder / Store::dismissed_name));
    // End of input ends the helper's reading loop. It then returns from main, which gives up the
    // lock.
    holder->close_input();
    EXPECT_EQ(holder->wait(20s).value_or(-1), 0);
    holder.reset();
    // The same store succeeds now, so an earlier busy answer leaves nothing behind that would
    // block it.
    store->dismiss("a");
    EXPECT_TRUE(store->dismissed("a"));
}

TEST_F(AnnouncementStore, a_cancelled_refresh_leaves_the_cache_alone) {
    serve(200, reply(item()));
    refresh();
    const std::string before = read(Store::latest_name);
    // The flag is shared with the handler, which sets it on the server's side while refresh is
    // reading it here. Hence the atomic and the shared ownership.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // Cancels while the request is under way and then answers with null data. If the cancelled
    // refresh stored that answer, the comparison of the file below would fail.
    server.on("/api/whats-new/latest", [cancel](const httplib::Request&, httplib::Response& response) {
        cancel->store(true);
        response.set_content(reply("null"), "application/json");
    });
    const Result result = refresh(cancel);
    // The caller still gets the announcement saved earlier.
    EXPECT_TRUE(result.announcement.has_value());
    EXPECT_EQ(read(Store::latest_name), before);
}

}  // namespace
}  // namespace orvex::plugin::announcements

// ---- the What's New page and banner ---------------------------------------------------

namespace juce {
// A JUCE function declared here so that the tests can run the message loop one message at a time.
// With true it returns false when nothing is pending instead of waiting.
bool dispatchNextMessageOnSystemQueue(bool return_if_no_pending_messages);
}

namespace orvex::plugin {
namespace {

namespace fs = std::filesystem;
using announcements::Result;
using announcements::Store;
using namespace std::chrono_literals;

// A missing file gives an empty string, which no expected cache content equals.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Delivers every message pending now.
void deliver_pending() {
    while (juce::dispatchNextMessageOnSystemQueue(true)) {
    }
}

// A 2 x 2 PNG of our own.
std::string tiny_png() {
    // Drawn and encoded at each call. Comparisons with the cache file rely on the encoder giving
    // the same bytes for the same image.
    juce::Image image(juce::Image::RGB, 2, 2, true);
    image.clear(image.getBounds(), juce::Colours::orange);
    juce::MemoryOutputStream out;
    juce::PNGImageFormat().writeImageToStream(image, out);
    // The length is passed along because PNG data contains zero bytes, at which a plain C string
    // would end.
    return std::string(static_cast<const char*>(out.getData()), out.getDataSize());
}

// Runs real panels against the loopback server. Server handlers read status and body under the
// mutex while the test thread changes them through answer; panels report back through the message
// loop, which moves only when a test pumps it.
class WhatsNewPage : public backend::testing::CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        // JUCE must be initialised before the first component is made, and it has to outlive the
        // last one.
        gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        folder = fresh_folder("whats-new");
        server.on("/api/whats-new/latest", [this](const httplib::Request&, httplib::Response& response) {
            // The wait comes before the mutex is taken. A held request would otherwise block
            // answer and every other reply. It also means that a released request sends whatever
            // answer is set by then.
            if (stall) server.hold();
            std::lock_guard lock(mutex);
            response.status = status;
            response.set_content(body, "application/json");
        });
        server.on("/s/files/1/1/2/3/files/one.png", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(tiny_png(), "image/png");
        });
        server.on("/s/files/1/1/2/3/files/two.png", [this](const httplib::Request&, httplib::Response& response) {
            // Holds back only this picture, so the announcement that names it still reaches the
            // page.
            if (hold_picture) server.hold();
            response.set_content(tiny_png(), "image/png");
        });
    }
    void TearDown() override {
        // Releases held handlers first so that no check is left waiting for a reply. The panels go
        // next, while JUCE is still running, and only then are the remaining messages drained.
        server.release();
        panels.clear();
        // Let queued jobs finish and their posted updates be dropped.
        for (int i = 0; i < 50; ++i) {
            if (!juce::dispatchNextMessageOnSystemQueue(true)) std::this_thread::yield();
        }
        gui.reset();
        CloudTest::TearDown();
    }
    // Status and body change under one lock, so a request can't see the new status with the old
    // body.
    void answer(int s, std::string b) {
        std::lock_guard lock(mutex);
        status = s;
        body = std::move(b);
    }
    WhatsNewPanel& make_panel() {
        // Panels are kept by pointer, so the reference returned here stays valid when a later call
        // makes the vector grow. Each works on the same folder, like several windows of one user.
        panels.push_back(std::make_unique<WhatsNewPanel>(Store(backend::files::file(folder)), backend::https_get));
        auto& panel = *panels.back();
        panel.setSize(720, 560);
        // All panels of a test add to the same counter.
        panel.on_close = [this] { ++closes; };
        return panel;
    }
    // Runs the message loop until `done` holds; false if it never does within a minute. (A
    // bound of rounds that only yielded when idle ended after well under a second of waiting,
    // which a picture fetched over TLS on a busy machine could outlast.)
    static bool pump_until(const std::function<bool()>& done) {
        // The condition is tested before each message, so the loop stops as soon as it holds and
        // may leave later messages undelivered.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) return true;
            if (!juce::dispatchNextMessageOnSystemQueue(true)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // One last look, for a condition that became true while the final message was delivered.
        return done();
    }
    // A check includes loading the picture, so once this returns true the picture is settled as
    // well as the text.
    static bool settled(WhatsNewPanel& panel) {
        return pump_until([&] { return !panel.is_checking(); });
    }
    // Takes the host from the configured settings; the path is the one the picture handlers are
    // registered under.
    std::string cdn(const char* name) const {
        return "https://" + backend::cloud_settings()->announcement_cdn_host + "/s/files/1/1/2/3/files/" + name;
    }
    std::string with_picture(const char* name) const {
        // The reply has no status member, which the parser accepts.
        return "{\"data\":{\"announcementId\":\"spring\",\"title\":\"Spring update\",\"description\":\"New amps.\","
               "\"imageUrl\":\"" + cdn(name) + "\",\"actionText\":\"Read\",\"actionUrl\":\"https://example.com/spring\"}}";
    }

    // Declared ahead of the panels, so that even without TearDown the members would be destroyed
    // in the right order, panels first.
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
    fs::path folder;
    std::mutex mutex;
    int status = 200;
    std::string body = "{\"data\":null}";
    std::atomic<bool> stall{false};
    std::atomic<bool> hold_picture{false};
    std::vector<std::unique_ptr<WhatsNewPanel>> panels;
    int closes = 0;
};

TEST_F(WhatsNewPage, a_first_check_offline_shows_the_placeholder_and_the_offline_text) {
    answer(503, "{}");
    auto& panel = make_panel();
    EXPECT_EQ(panel.getComponentID(), "whats-new-panel");
    panel.opened();
    // The outcome is delivered through the message loop, which has not run since opened, so the
    // page must still show the check in progress.
    EXPECT_EQ(panel.status.getText(), "Checking for news...");
    EXPECT_FALSE(panel.refresh.isEnabled());
    ASSERT_TRUE(settled(panel));
    EXPECT_EQ(panel.title.getText(), "Updates from Orvex Audio");
    EXPECT_EQ(panel.description.getText(),
              "Product news and useful tips will appear here. Your music keeps playing while you read.");
    EXPECT_EQ(panel.status.getText(), "Couldn't check just now. Try again when you're online.");
    EXPECT_TRUE(panel.refresh.isEnabled());
    EXPECT_FALSE(panel.action.isVisible());
    panel.opened();  // only the first opening checks by itself
    EXPECT_FALSE(panel.is_checking());
    // triggerClick only posts the click, so the loop has to run before the counter can change.
    panel.done.triggerClick();
    pump_until([&] { return closes == 1; });
    EXPECT_EQ(closes, 1);
    // With no announcement on the page, Done has nothing to record and writes no file.
    EXPECT_FALSE(fs::exists(folder / Store::dismissed_name));
}

TEST_F(WhatsNewPage, shows_the_service_answer_with_its_picture_and_keeps_it_when_offline) {
    answer(200, with_picture("one.png"));
    auto& panel = make_panel();
    int changes = 0;
    panel.on_changed = [&] { ++changes; };
    ASSERT_TRUE(panel.check());
    EXPECT_TRUE(panel.check());  // already running
    ASSERT_TRUE(settled(panel));
    // A lower bound, because the number of intermediate updates is not fixed.
    EXPECT_GE(changes, 2);
    EXPECT_EQ(panel.title.getText(), "Spring update");
    EXPECT_EQ(panel.status.getText(), "");
    EXPECT_TRUE(panel.picture.isVisible());
    EXPECT_EQ(panel.picture.getImage().getWidth(), 2);
    EXPECT_TRUE(panel.action.isVisible());
    EXPECT_EQ(panel.action.getButtonText(), "Read");
    EXPECT_TRUE(panel.unread());

    // A new page in another window, offline: the saved announcement and its cached picture.
    answer(503, "{}");
    // The second panel shares only the folder with the first, so its text and picture must come
    // from the saved files.
    auto& offline = make_panel();
    offline.check();
    ASSERT_TRUE(settled(offline));
    EXPECT_EQ(offline.title.getText(), "Spring update");
    EXPECT_EQ(offline.status.getText(), "Saved update. Couldn't check for newer announcements.");
    EXPECT_TRUE(offline.picture.isVisible());

    // The same announcement with a new picture.
    answer(200, with_picture("two.png"));
    panel.check();
    ASSERT_TRUE(settled(panel));
    EXPECT_TRUE(panel.picture.isVisible());
    // The id is unchanged and only the address differs, so the page can't decide by the id alone
    // whether it needs a new picture.
    EXPECT_EQ(panel.shown().announcement->image_url, cdn("two.png"));
}

TEST_F(WhatsNewPage, done_and_an_opened_link_record_the_dismissal_a_refused_link_does_not) {
    answer(200, with_picture("one.png"));
    auto& panel = make_panel();
    panel.check();
    ASSERT_TRUE(settled(panel));
    juce::String opened;
    // Replaces the browser with a stub. Returning false stands for a link that could not be
    // opened.
    panel.open_link = [&](const juce::URL& url) {
        opened = url.toString(false);
        return false;
    };
    panel.action.triggerClick();
    pump_until([&] { return opened.isNotEmpty(); });
    EXPECT_EQ(opened, "https://example.com/spring");
    EXPECT_EQ(panel.status.getText(), "Couldn't open that link. Please try again.");
    // A link that failed to open was not read, so the announcement stays unread and the page stays
    // open.
    EXPECT_TRUE(panel.unread());
    EXPECT_EQ(closes, 0);

    panel.open_link = [](const juce::URL&) { return true; };
    panel.action.triggerClick();
    pump_until([&] { return closes == 1; });
    EXPECT_FALSE(panel.unread());
    const Store store(backend::files::file(folder));
    // The page closes first and the dismissal is written in the background, so the store is polled
    // until it has the id and no write is left.
    ASSERT_TRUE(pump_until([&] { return store.dismissed("spring") && WhatsNewPanel::dismissals_idle(); }));

    // Another window learns of it through its sync within a second.
    auto& other = make_panel();
    panels.front()->setVisible(false);
    // Either record alone would mark the announcement as dismissed, so both have to go before the
    // next page can start unread.
    fs::remove(folder / Store::dismissed_name);
    fs::remove(folder / Store::legacy_name);
    other.check();
    ASSERT_TRUE(settled(other));
    ASSERT_TRUE(other.unread());
    // Written straight to the store, so no panel is told about it.
    store.dismiss("spring");
    ASSERT_TRUE(pump_until([&] {
        // Called in every round because a sync within a second of the last one asks nothing; a
        // later round gets through.
        other.sync_dismissal();
        return !other.unread();
    }));
}

TEST_F(WhatsNewPage, the_picture_cache_is_keyed_replaced_by_a_new_address_and_ignored_when_it_holds_no_picture) {
    const Store store(backend::files::file(folder));
    const fs::path cache = folder / Store::image_name;
    // Builds the result by hand, so the picture loader is tested without a request to the feed.
    const auto result_for = [&](const char* name, bool online) {
        announcements::Announcement a;
        a.id = "spring";
        a.title = "Spring update";
        a.description = "New amps.";
        a.image_url = cdn(name);
        Result r;
        r.announcement = a;
        r.online = online;
        return r;
    };
    // Hex SHA-256 of the id, a line feed and the address.
    const auto key_of = [&](const char* name) {
        const std::string text = "spring\n" + cdn(name);
        // Computed here independently of image_key, so a change to the key's recipe shows up as a
        // failure. In hex it is 64 characters long.
        return juce::SHA256(text.data(), text.size()).toHexString().toStdString();
    };
    const auto picture = [&](const char* name, bool online) {
        return whats_new_detail::image(store, result_for(name, online), backend::https_get, nullptr);
    };
    const auto requests = [&](const char* name) { return server.count("/s/files/1/1/2/3/files/" + std::string(name)); };

    ASSERT_TRUE(picture("one.png", true).isValid());
    EXPECT_EQ(announcements::image_key(*result_for("one.png", true).announcement), key_of("one.png"));
    // The file is the key, a line feed and the picture's bytes as served, so the picture starts
    // after 65 bytes.
    EXPECT_EQ(file_bytes(cache), key_of("one.png") + "\n" + tiny_png());
    // Offline the cached picture shows, with no request.
    const auto asked = requests("one.png");
    EXPECT_TRUE(picture("one.png", false).isValid());
    // The count must not move: offline, the loader may use the cache file only.
    EXPECT_EQ(requests("one.png"), asked);

    // A new address replaces the cached picture; the old address no longer finds one.
    ASSERT_TRUE(picture("two.png", true).isValid());
    // There is one cache file for all pictures, so storing the second overwrites the first.
    EXPECT_EQ(file_bytes(cache), key_of("two.png") + "\n" + tiny_png());
    EXPECT_FALSE(picture("one.png", false).isValid());

    // A file of 65 bytes or fewer holds no picture: offline there is none, online it is fetched again.
    const std::string header = key_of("two.png") + "\n";
    // The three sizes are the full header with no picture behind it, the key without its line
    // feed, and a single byte of the key.
    for (std::size_t size : {std::size_t{65}, std::size_t{64}, std::size_t{1}}) {
        SCOPED_TRACE(size);
        std::ofstream(cache, std::ios::binary | std::ios::trunc) << header.substr(0, size);
        EXPECT_FALSE(picture("two.png", false).isValid());
        const auto before = requests("two.png");
        EXPECT_TRUE(picture("two.png", true).isValid());
        // Exactly one more request, after which the file is whole again.
        EXPECT_EQ(requests("two.png"), before + 1);
        EXPECT_EQ(file_bytes(cache), header + tiny_png());
    }
}

// Pictures the address rules let through but the decoder refuses: other formats, a cut-off
// PNG, a PNG over the decode budget. The check ends all the same, without a picture.
TEST_F(WhatsNewPage, a_picture_that_is_not_a_complete_png_or_jpeg_within_its_limits_shows_none_and_the_check_ends) {
    std::string const png = tiny_png();
    std::string huge = png;  // the header says 20000 x 20000
    for (std::size_t i = 0; i < 2; ++i) {
        // A PNG keeps its width at bytes 16 to 19 and its height at 20 to 23, highest byte first.
        // 0x4e20 is 20000, and the loop writes it to both.
        huge[16 + 4 * i] = 0x00, huge[17 + 4 * i] = 0x00, huge[18 + 4 * i] = 0x4e, huge[19 + 4 * i] = 0x20;
    }
    struct Case {
        char const* name;
        std::string bytes;
    };
    // All of them are served as image/png under a .png name, so neither the address nor the
    // content type gives them away. Only the bytes do.
    std::vector<Case> const cases = {
        {"webp.png", std::string("RIFF\x24\x00\x00\x00WEBPVP8 \x18\x00\x00\x00", 20) + std::string(24, '\x01')},
        {"gif.png", std::string("GIF89a\x02\x00\x02\x00\x80\x00\x00") + std::string(20, '\x00') + ";"},
        {"cut.png", png.substr(0, png.size() / 2)},
        {"huge.png", huge},
        {"empty.png", ""},
    };
    for (auto const& c : cases)
        server.on("/s/files/1/1/2/3/files/" + std::string(c.name),
                  [bytes = c.bytes](const httplib::Request&, httplib::Response& response) {
                      response.set_content(bytes, "image/png");
                  });
    const Store store(backend::files::file(folder));
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        answer(200, with_picture(c.name));
        auto& panel = make_panel();
        panel.opened();
        // Kept for later, so that the screenshot below is written even when the check did not end.
        const bool ended = settled(panel);
        if (std::string(c.name) == "webp.png") {
            // The page as the user sees it (in the build tree, whats-new-page/).
            panel.setSize(720, 480);
            const juce::File out = juce::File::getCurrentWorkingDirectory().getChildFile("whats-new-page/webp-picture.png");
            out.getParentDirectory().createDirectory();
            juce::Image shot(juce::Image::ARGB, 720, 480, true);
            {
                // The inner scope ends the drawing context before the image is encoded.
                juce::Graphics g(shot);
                g.fillAll(juce::Colour(0xff1c191a));
                panel.paintEntireComponent(g, true);
            }
            // A JUCE file stream appends to an existing file, so a picture from an earlier run has
            // to be deleted first.
            out.deleteFile();
            juce::FileOutputStream stream(out);
            juce::PNGImageFormat().writeImageToStream(shot, stream);
        }
        ASSERT_TRUE(ended);
        EXPECT_EQ(panel.title.getText(), "Spring update");
        EXPECT_EQ(panel.status.getText(), "");
        EXPECT_TRUE(panel.refresh.isEnabled());
        EXPECT_FALSE(panel.picture.isVisible());
        EXPECT_FALSE(panel.picture.getImage().isValid());
        // The loader itself answers with no picture, also from a cache holding those bytes.
        Result r = panel.shown();
        EXPECT_FALSE(whats_new_detail::image(store, r, backend::https_get, nullptr).isValid());
        const std::string text = "spring\n" + cdn(c.name);
        const std::string key = juce::SHA256(text.data(), text.size()).toHexString().toStdString();
        // The key is the right one for this address, so the loader gets past the key check and has
        // to refuse the bytes themselves.
        std::ofstream(folder / Store::image_name, std::ios::binary | std::ios::trunc) << key << "\n" << c.bytes;
        // Offline, the planted file is the only source, which leaves no request to hide a wrong
        // answer.
        r.online = false;
        EXPECT_FALSE(whats_new_detail::image(store, r, backend::https_get, nullptr).isValid());
    }
}

TEST_F(WhatsNewPage, done_with_an_announcement_shown_records_its_dismissal_and_closes) {
    answer(200, with_picture("one.png"));
    auto& panel = make_panel();
    int changes = 0;
    panel.on_changed = [&] { ++changes; };
    panel.opened();
    ASSERT_TRUE(settled(panel));
    ASSERT_TRUE(panel.unread());
    // Counted from here because the check has already reported changes of its own.
    const int before = changes;
    panel.done.triggerClick();
    ASSERT_TRUE(pump_until([&] { return closes == 1; }));
    EXPECT_FALSE(panel.unread());  // on the page at once, whenever the store has it
    EXPECT_EQ(changes, before + 1);
    // A separate store on the same folder shows that the dismissal reached the disk and not only
    // the page.
    const Store store(backend::files::file(folder));
    ASSERT_TRUE(pump_until([&] { return WhatsNewPanel::dismissals_idle() && store.dismissed("spring"); }));
    // Done again: nothing more to dismiss, it only closes.
    panel.done.triggerClick();
    ASSERT_TRUE(pump_until([&] { return closes == 2; }));
    // The second click reports no change, because the announcement was already dismissed.
    EXPECT_EQ(changes, before + 1);
}

TEST_F(WhatsNewPage, a_new_picture_address_clears_the_old_picture_before_the_new_one_arrives) {
    answer(200, with_picture("one.png"));
    auto& panel = make_panel();
    panel.check();
    ASSERT_TRUE(settled(panel));
    ASSERT_TRUE(panel.picture.getImage().isValid());

    // Set before the check starts, so that the very first request for the new picture is held.
    hold_picture = true;
    answer(200, with_picture("two.png"));
    panel.check();
    // The service's answer is shown while its picture is still on the way.
    ASSERT_TRUE(pump_until([&] {
        // Both parts are needed: the picture request is waiting at the server, and the page
        // already shows the new address.
        return server.count("/s/files/1/1/2/3/files/two.png") >= 1 && panel.shown().announcement &&
               panel.shown().announcement->image_url == cdn("two.png");
    }));
    EXPECT_FALSE(panel.picture.getImage().isValid());
    EXPECT_FALSE(panel.picture.isVisible());
    // The check still counts as running while its picture is missing, although the text is already
    // there.
    EXPECT_TRUE(panel.is_checking());
    server.release();
    ASSERT_TRUE(settled(panel));
    EXPECT_TRUE(panel.picture.getImage().isValid());
    EXPECT_TRUE(panel.picture.isVisible());
}

TEST_F(WhatsNewPage, a_dismissal_in_another_process_shows_at_the_next_sync_at_most_once_a_second) {
    answer(200, with_picture("one.png"));
    auto& panel = make_panel();
    panel.check();
    ASSERT_TRUE(settled(panel));
    ASSERT_TRUE(panel.unread());
    int changes = 0;
    panel.on_changed = [&] { ++changes; };

    // The time is passed in as milliseconds, so the test crosses the one-second limit without
    // sleeping. Only differences from t matter here.
    const double t = 1.0e6;
    panel.sync_dismissal(t);  // nothing dismissed yet
    // A sync looks in the store in the background and posts what it finds. So the work has to
    // finish first and the messages be delivered next, or the check below would prove nothing.
    ASSERT_TRUE(pump_until([] { return WhatsNewPanel::dismissals_idle(); }));
    deliver_pending();
    ASSERT_TRUE(panel.unread());

    // Another window of the user dismisses it.
    app_test::Child other({ORVEX_DISMISS_HELPER, "dismiss", folder.string(), "spring"}, {});
    ASSERT_EQ(other.line(20s).value_or(""), "ready");
    other.send("go");
    // By this line the dismissal is on disk, so from here on only the time limit can keep it from
    // the page.
    ASSERT_EQ(other.line(20s).value_or(""), "done");

    // Within the second since the last sync nothing is asked; at the second the sync shows it.
    panel.sync_dismissal(t + 999.0);
    ASSERT_TRUE(pump_until([] { return WhatsNewPanel::dismissals_idle(); }));
    deliver_pending();
    EXPECT_TRUE(panel.unread());
    EXPECT_EQ(changes, 0);
    // Exactly one second after the last sync that went through, which is enough. The refused call
    // in between did not restart the wait.
    panel.sync_dismissal(t + 1000.0);
    ASSERT_TRUE(pump_until([&] { return !panel.unread(); }));
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(panel.shown().dismissed);
}

TEST_F(WhatsNewPage, a_fifth_check_while_four_wait_is_refused_as_busy) {
    // Every request is held at the server, so each check that starts keeps its place until
    // release.
    stall = true;
    std::vector<WhatsNewPanel*> running;
    for (int i = 0; i < 4; ++i) {
        running.push_back(&make_panel());
        ASSERT_TRUE(running.back()->check());
    }
    auto& fifth = make_panel();
    // The limit is shared by all panels: this one has no check of its own, yet it is refused
    // because four others are waiting.
    EXPECT_FALSE(fifth.check());
    EXPECT_EQ(fifth.status.getText(), "News check is busy. Try Refresh again shortly.");
    // Cleared before the release, so that the request made by the fifth panel afterwards is not
    // held as well.
    stall = false;
    server.release();
    for (auto* p : running) ASSERT_TRUE(settled(*p));
    // Finished checks give their places back, so the same panel may try again.
    EXPECT_TRUE(fifth.check());
    ASSERT_TRUE(settled(fifth));
}

TEST(WhatsNewLayout, the_banner_and_the_page_fit_narrow_widths) {
    // This test has no fixture, so it starts JUCE itself, before the first component.
    juce::ScopedJuceInitialiser_GUI gui;
    WhatsNewBanner banner;
    banner.set_announcement("Spring update");
    EXPECT_EQ(banner.read.getTitle(), "What's New. Spring update");
    EXPECT_EQ(banner.read.getTooltip(), "Spring update");
    banner.set_announcement("");
    // Without a title the separator goes too, leaving no trailing full stop.
    EXPECT_EQ(banner.read.getTitle(), "What's New");
    banner.setSize(320, 32);
    EXPECT_TRUE(banner.dismiss_button.isVisible());
    // The dismiss button is a 32-pixel square at the right edge, 320 - 32 = 288. The read button
    // ends 5 pixels before it, at 283.
    EXPECT_EQ(banner.dismiss_button.getBounds(), juce::Rectangle<int>(288, 0, 32, 32));
    EXPECT_EQ(banner.read.getWidth(), 283);
    EXPECT_FALSE(static_cast<bool>(banner.read.getProperties()["orvex-glyph-only"]));
    banner.setSize(135, 32);
    // Too narrow for both buttons, so the dismiss button is hidden and the read button takes the
    // full 135 pixels.
    EXPECT_FALSE(banner.dismiss_button.isVisible());
    EXPECT_EQ(banner.read.getWidth(), 135);
    banner.setSize(97, 50);
    EXPECT_TRUE(static_cast<bool>(banner.read.getProperties()["orvex-glyph-only"]));
    // Only the glyph is left, as a 38-pixel square centred in the height: (50 - 38) / 2 = 6.
    EXPECT_EQ(banner.read.getBounds(), juce::Rectangle<int>(0, 6, 38, 38));

    // Layout needs neither a folder nor a fetch function, so both are left empty and no check is
    // started.
    WhatsNewPanel panel(Store(juce::File()), announcements::Fetch{});
    // The margins of 22 pixels on each side use up all 44, so the texts must end at width 0 and
    // not below it.
    panel.setSize(44, 300);
    for (juce::Component* c : {static_cast<juce::Component*>(&panel.title), static_cast<juce::Component*>(&panel.status),
                               static_cast<juce::Component*>(&panel.description), static_cast<juce::Component*>(&panel.heading)})
        EXPECT_EQ(c->getWidth(), 0);
    panel.setSize(720, 560);
    // The content is 720 - 2 * 22 = 676 wide. The button sits in a 108-pixel slot at its right
    // end, inset by 3 on each side, which leaves 102.
    EXPECT_EQ(panel.refresh.getBounds(), juce::Rectangle<int>(22 + 676 - 108 + 3, 19, 102, 38));
    // The content is 560 - 2 * 16 = 528 high, and Done sits in a 50-pixel row at its bottom, again
    // inset by 3: y is 497.
    EXPECT_EQ(panel.done.getBounds().getY(), 16 + 528 - 50 + 3);
    // Below the top margin come a 44-pixel heading row and a gap of 12, so the title starts at y =
    // 72.
    EXPECT_EQ(panel.title.getBounds(), juce::Rectangle<int>(22, 16 + 44 + 12, 676, 64));
}

}  // namespace
}  // namespace orvex::plugin
