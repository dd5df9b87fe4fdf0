// The "My effects" works of the account queue against the TLS stand-in and a real account
// on the test keyring: synchronisation, one download with its texts and codes, and the
// account's lock left free while their requests run.

#include "app/account/my_effects_work.hpp"

#include <chrono>
#include <future>
#include <mutex>

#include "account_fixture.hpp"

namespace orvex::plugin::account_test {
namespace {

using backend::LocalDownloadState;

class MyEffectsWork : public AccountFixture {
protected:
    my_effects::StatusPost collect() {
        return [this](juce::String text) {
            std::lock_guard lock(posts_mutex);
            posts.push_back(text.toStdString());
        };
    }
    backend::CancelFlag flag(bool value = false) { return std::make_shared<std::atomic<bool>>(value); }
    std::mutex posts_mutex;
    std::vector<std::string> posts;
};

TEST_F(MyEffectsWork, sync_lists_the_owned_effects_with_their_local_states) {
    ASSERT_TRUE(sign_in().signed_in);
    backend::OwnedInventory inventory;
    my_effects::LocalStates local;
    auto const view = my_effects::sync(*account, library, flag(), backend::OwnedLibrarySource::desktop_or_legacy, inventory, local);
    EXPECT_EQ(view.status, my_effects::up_to_date);
    EXPECT_TRUE(view.signed_in);
    ASSERT_EQ(inventory.effects.size(), 1u);
    EXPECT_TRUE(inventory.desktop);
    ASSERT_EQ(local.count(effect.guid), 1u);
    EXPECT_EQ(local.at(effect.guid).state, LocalDownloadState::NoRecord);
    EXPECT_EQ(server.received().back().header("Authorization"), "Bearer " + cloud.access);
}

TEST_F(MyEffectsWork, a_rejected_list_makes_the_account_forget_the_session) {
    ASSERT_TRUE(sign_in().signed_in);
    serve_list({effect}, 401);
    backend::OwnedInventory inventory;
    my_effects::LocalStates local;
    try {
        my_effects::sync(*account, library, flag(), backend::OwnedLibrarySource::desktop_or_legacy, inventory, local);
        ADD_FAILURE() << "a rejected list synchronised";
    } catch (const backend::HttpFailure& failure) {
        EXPECT_EQ(failure.status, 401);
    }
    EXPECT_FALSE(account->view().signed_in);
    EXPECT_TRUE(inventory.effects.empty());
    EXPECT_EQ(server.count("/Purchases/effects"), 0u) << "a 401 is never answered with the older list";
}

// The mend: the account stays usable while the list is on the wire, and a result of a
// session that ended meanwhile is not published.
TEST_F(MyEffectsWork, the_account_is_free_while_the_list_runs_and_a_stale_result_is_dropped) {
    ASSERT_TRUE(sign_in().signed_in);
    hold_list = true;
    backend::OwnedInventory inventory;
    my_effects::LocalStates local;
    auto work = std::async(std::launch::async, [&] {
        my_effects::sync(*account, library, flag(), backend::OwnedLibrarySource::desktop, inventory, local);
    });
    ASSERT_TRUE(until_received("/Purchases/desktop/effects"));
    EXPECT_TRUE(account->view().signed_in) << "view() returned while the list was held";
    EXPECT_FALSE(account->sign_out(nullptr).signed_in);
    server.release();
    EXPECT_THROW(work.get(), std::runtime_error);
    EXPECT_TRUE(inventory.effects.empty());
    EXPECT_TRUE(local.empty());
}

TEST_F(MyEffectsWork, a_download_installs_the_effect_and_reports_each_step) {
    ASSERT_TRUE(sign_in().signed_in);
    my_effects::DownloadSlots slots;
    auto const view = my_effects::download(*account, library, effect, false, flag(), collect(), slots);
    ASSERT_TRUE(slots.result.effect) << slots.result.message;
    EXPECT_EQ(slots.result.effect->id, sha256_of(binary));
    EXPECT_NO_THROW(library.verify_effect(sha256_of(binary)));
    const std::string hash16 = sha256_of(binary).substr(0, 16);
    EXPECT_TRUE(view.status.rfind("Imported " + slots.result.effect->name.toStdString() + " / " + hash16 +
                                      ". Use Add to board when ready; no pedal was replaced.", 0) == 0)
        << view.status;
    EXPECT_EQ(view.status, slots.result.message.toStdString());
    // The artwork addresses of the record are not served: the import needs attention.
    EXPECT_TRUE(slots.artwork_missing);
    EXPECT_EQ(slots.result.stage, "artwork");
    EXPECT_EQ(slots.result.reason, "presentation");
    EXPECT_TRUE(juce::String(view.status).endsWith(" Some artwork is missing; numeric controls remain usable."));
    std::lock_guard lock(posts_mutex);
    EXPECT_NE(std::find(posts.begin(), posts.end(), my_effects::preparing_artwork), posts.end());
    EXPECT_TRUE(std::any_of(posts.begin(), posts.end(), [](const std::string& p) {
        return p.rfind("Downloading original binary: ", 0) == 0 && juce::String(p).endsWith(". You can queue another selected effect.");
    }));
}

// The message thread calls view() while the binary is on the wire: it must answer then, not
// after the transfer (a view() that waits for the account's lock would be caught here
// instead of hanging the suite), and the held download must still complete.
TEST_F(MyEffectsWork, the_account_view_returns_while_a_download_runs) {
    ASSERT_TRUE(sign_in().signed_in);
    hold_binary = true;
    my_effects::DownloadSlots slots;
    auto work = std::async(std::launch::async, [&] {
        return my_effects::download(*account, library, effect, false, flag(), {}, slots);
    });
    ASSERT_TRUE(until_received("/orvex-audio-effect-files-v2/e42.so"));
    auto viewed = std::async(std::launch::async, [&] { return account->view(); });
    const bool answered = viewed.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "view() waited for the download";
    server.release();
    EXPECT_TRUE(viewed.get().signed_in);
    auto const done = work.get();
    ASSERT_TRUE(slots.result.effect) << slots.result.message;
    EXPECT_EQ(slots.result.effect->id, sha256_of(binary));
    EXPECT_EQ(done.status, slots.result.message.toStdString());
}

TEST_F(MyEffectsWork, failures_carry_their_stage_and_reason_codes) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool cancelled;
        const char* stage;
        const char* reason;
        bool signed_in_after;
    };
    const Case cases[] = {
        {"cancelled before the start", [] {}, true, "cancelled", "cancelled", true},
        {"signed out", [this] { account->sign_out(nullptr); }, false, "session", "http", false},
        {"link rejected", [this] { serve_download(effect, binary, 401); }, false, nullptr, "http", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sign_in().signed_in);
        serve_download(effect, binary);
        c.arrange();
        my_effects::DownloadSlots slots;
        auto const view = my_effects::download(*account, library, effect, false, flag(c.cancelled), {}, slots);
        EXPECT_FALSE(slots.result.effect);
        if (c.stage) {
            EXPECT_EQ(slots.result.stage, c.stage);
        }
        EXPECT_EQ(slots.result.reason, c.reason);
        EXPECT_EQ(account->view().signed_in, c.signed_in_after);
        EXPECT_EQ(view.status, slots.result.message.toStdString());
        if (c.stage) {
            EXPECT_EQ(view.status, "Download did not start/finish (" + std::string(c.stage) + " / " + c.reason +
                                       "). Check the safe report; sign in again if the session expired.");
        }
    }
    // A rejected link records the acquisition's own stage and the status.
    ASSERT_TRUE(sign_in().signed_in);
    serve_download(effect, binary, 401);
    my_effects::DownloadSlots slots;
    my_effects::download(*account, library, effect, false, flag(), {}, slots);
    EXPECT_TRUE(slots.result.session_rejected);
    EXPECT_EQ(slots.result.http_status, 401);
    EXPECT_NE(slots.result.stage, "session");
}

TEST(MyEffectsTexts, progress_text) {
    struct Case {
        std::uint64_t received;
        std::int64_t total;
        const char* text;
    };
    const Case cases[] = {
        {1500, 0, "Downloading original binary: 1 KiB (total unknown). You can queue another selected effect."},
        {1500, -1, "Downloading original binary: 1 KiB (total unknown). You can queue another selected effect."},
        {1500, 3000000, "Downloading original binary: 1 KiB / 2929 KiB. You can queue another selected effect."},
        {0, 1023, "Downloading original binary: 0 KiB / 0 KiB. You can queue another selected effect."},
    };
    for (auto const& c : cases) EXPECT_EQ(my_effects::progress_text({c.received, c.total}).toStdString(), c.text);
}

TEST(MyEffectsTexts, an_import_message_carries_its_warnings_in_order) {
    my_effects::DownloadSlots slots;
    LibraryEffect installed;
    installed.id = std::string(64, 'a');
    installed.name = "Fuzz";
    slots.result.effect = installed;
    const std::string head = "Imported Fuzz / aaaaaaaaaaaaaaaa. Use Add to board when ready; no pedal was replaced.";
    struct Case {
        bool receipt, bound, artwork_missing, cancelled;
        std::string tail;
    };
    const Case cases[] = {
        {true, true, false, false, ""},
        {false, true, true, true,
         " Local receipt was not saved; it remains in Local effects. Some artwork is missing; numeric controls remain "
         "usable. Remaining work was cancelled after import."},
        {true, false, false, false, " Presentation incomplete; generic controls remain usable."},
    };
    for (auto const& c : cases) {
        slots.result.receipt_saved = c.receipt;
        slots.result.presentation_bound = c.bound;
        slots.artwork_missing = c.artwork_missing;
        EXPECT_EQ(my_effects::download_message(slots, c.cancelled).toStdString(), head + c.tail);
    }
    my_effects::DownloadSlots failed;
    failed.result.message = "Effect download/import did not finish [x].";
    EXPECT_EQ(my_effects::download_message(failed, false), failed.result.message);
}

}  // namespace
}  // namespace orvex::plugin::account_test
