// A plug-in copy's mobile export through the standalone application and the private
// transfer folder, on real files: the standalone side runs in process on the same data
// root with its own signed-in account, its requests and replies through the link's codec.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include <juce_cryptography/juce_cryptography.h>

#include "as_user.hpp"
#include "mobile_cloud.hpp"

namespace orvex::mobile_test {
namespace {

namespace hosted_commerce = plugin::hosted_commerce;

using hosted_commerce::Reply;
using hosted_commerce::Request;

// Hex digest over the exact bytes passed in, the form in which both the ticket's request hash and
// the reply's result hash are given. Two texts with the same JSON meaning but different spacing
// get different digests.
std::string sha(const std::string& bytes) { return juce::SHA256(bytes.data(), bytes.size()).toHexString().toStdString(); }

// Fixture that holds both ends of a transfer. hosted() runs the plug-in side, which writes a
// request under transfers() and calls the exchange it is given; link() builds an exchange that
// hands the request to standalone(). Both ends share the fixture's account, library and transfer
// folder, so a sign-out or a mode change in a test is seen by whichever side looks next.
class MobileTransfer : public MobileCloud {
protected:
    void SetUp() override {
        if (!lt::renderers_bundled()) GTEST_SKIP() << "no model renderers in this tree";
        MobileCloud::SetUp();
        const LibraryEffect drive = install(record(42, 2, 1), effect_binary(1));
        const OwnedModel amp = variant(71, 501, false);
        own_models({pack(71, {amp})});
        serve_variant(amp, lt::nam_model());
        const LibraryEffect nam = download(amp);
        // "Lead" uses the downloaded model and "Clean" uses just the installed effect. The pair
        // therefore has to go through the standalone side, while "Clean" alone can be written
        // without it.
        boards = {board("Lead", {effect_node(drive, {0.25f, 0.5f}, {2}), effect_node(nam, {0.5f}, {})}),
                  board("Clean", {effect_node(drive, {0.5f, 0.5f}, {0})})};
        catalog_only = {boards[1]};
        // The mode given to new directories depends on the umask, so it is set explicitly
        // afterwards. Tests that expect 0700 rely on this.
        fs::create_directories(transfers());
        ::chmod(transfers().c_str(), 0700);
    }

    fs::path transfers() const { return data.data_root() / "MobilePresetTransfers"; }

    // The standalone application's answer, as its effects service gives it: a reply, or a
    // closed connection when the handler throws.
    Reply standalone(const Request& request) {
        // The handler gets the decoded copy, not the caller's object, so a field that the codec
        // dropped or changed would show up as a failed export. This step sits outside the try
        // block: a codec exception here keeps its own text.
        const auto [token, decoded] =
            hosted_commerce::detail::decode_request(hosted_commerce::detail::encode_request(std::string(32, 'c'), request));
        try {
            const Reply reply = hosted_commerce::detail::export_mobile_presets(decoded, account, library,
                                                                               std::make_shared<std::atomic<bool>>(false));
            return hosted_commerce::detail::decode_reply(hosted_commerce::detail::encode_reply(reply));
        } catch (const std::exception&) {
            // The handler's own text is dropped here, just as a closed connection would lose it. A
            // test that wants the exact reason has to call export_mobile_presets itself.
            throw std::runtime_error("Local commerce connection unavailable");
        }
    }
    // `after` runs once the result has been published and before the plug-in side sees the reply,
    // which is the moment to alter either of them. If standalone() throws, `after` is not reached.
    // The returned exchange captures the fixture pointer, so it must not outlive the test.
    plugin::CommerceExchange link(std::function<void(const Request&, Reply&)> after = {}) {
        return [this, after](const Request& request) {
            Reply reply = standalone(request);
            if (after) after(request, reply);
            return reply;
        };
    }
    std::string hosted(const juce::File& target, plugin::CommerceExchange exchange) {
        // Gives "no refusal" when the export goes through and the exception's text otherwise, so
        // that success and failure can be compared as plain strings.
        return refusal([&] { plugin::write_hosted_mobile_presets(target, boards, library, std::move(exchange)); });
    }
    // Publishes `content` in a transfer subfolder by the folder's rules.
    static void publish(const fs::path& folder, const std::string& name, const std::string& content) {
        // The content is written and given its mode under another name, then renamed. The final
        // name thus never shows half-written bytes or a wider mode, and rename keeps the 0600 set
        // on the staged file.
        const fs::path temporary = folder / (name + ".staged");
        lt::write_file(temporary, content);
        ::chmod(temporary.c_str(), 0600);
        fs::remove(folder / name);
        fs::rename(temporary, folder / name);
    }
    // A hand-made transfer of `boards`, as a plug-in would leave it for the standalone side.
    Request prepared(const std::string& nonce) {
        // create_directory makes a single level, so transfers() must already exist. Each call
        // needs its own nonce, because the nonce is the subfolder's name.
        const fs::path folder = transfers() / nonce;
        fs::create_directory(folder);
        ::chmod(folder.c_str(), 0700);
        json::Array items;
        for (const auto& b : boards) items.push_back(json::parse(b.to_json(), 24));
        const std::string content = json::stringify(json::Value(std::move(items)));
        publish(folder, "request.json", content);
        Request request;
        request.action = hosted_commerce::Action::MobileExport;
        // The hash covers the same string that was written to request.json. A test that rewrites
        // the file afterwards without updating the ticket makes the two disagree.
        request.mobileExport = hosted_commerce::MobileExportTicket{nonce, sha(content)};
        return request;
    }
    // Names still present in the transfer folder. An empty list after an export means that its
    // subfolder was removed as well as the files in it.
    std::vector<std::string> left() const { return lt::names_in(transfers()); }

    std::vector<Preset> boards;
    std::vector<Preset> catalog_only;
};

TEST_F(MobileTransfer, boards_with_models_are_exported_by_the_standalone_application) {
    const juce::File target = file("hosted.json");
    EXPECT_EQ(hosted(target, link()), "no refusal");
    const json::Value written = json::parse(lt::read_file(plugin::as_path(target)), 24);
    ASSERT_EQ(written.asArray().size(), 2u);
    EXPECT_EQ(written.asArray()[0].asObject().at("Name").asString(), "Lead");
    EXPECT_EQ(lt::mode_of(plugin::as_path(target)), 0600u);
    EXPECT_TRUE(left().empty());
    EXPECT_EQ(lt::mode_of(transfers()), 0700u);
    // The file reads back into the same boards.
    const auto back = plugin::read_mobile_presets(target, library, nullptr, nullptr, {});
    EXPECT_TRUE(back.skipped.empty()) << back.skipped.front();
    ASSERT_EQ(back.presets.size(), 2u);
    expect_same_boards(boards[0], back.presets[0]);
}

TEST_F(MobileTransfer, boards_without_models_never_leave_the_plug_in) {
    // Removing the folder first makes the later check stronger: an export without models must not
    // even create it.
    fs::remove(transfers());
    int asked = 0;
    // Counts calls in place of serving them, so any contact with the standalone side shows as a
    // nonzero count.
    const plugin::CommerceExchange counting = [&](const Request&) -> Reply {
        ++asked;
        return {};
    };
    EXPECT_EQ(refusal([&] { plugin::write_hosted_mobile_presets(file("local.json"), catalog_only, library, counting); }),
              "no refusal");
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(fs::exists(transfers()));
    EXPECT_EQ(refusal([&] { plugin::write_hosted_mobile_presets(file("none.json"), {}, library, counting); }),
              "Select between 1 and 128 presets to export for mobile.");
}

TEST_F(MobileTransfer, the_plug_in_side_refusals) {
    // One more than the limit of 128. The empty selection, the other end of the range, is covered
    // in the test above.
    const std::vector<Preset> many(129, boards[0]);
    EXPECT_EQ(refusal([&] { plugin::write_hosted_mobile_presets(file("x.json"), many, library, link()); }),
              "Select between 1 and 128 presets to export for mobile.");
    // No companion link: the text of a failed link, not a selection to fix.
    EXPECT_EQ(hosted(file("x.json"), {}), "Local commerce connection unavailable");
    const struct {
        const char* name;
        int outcome;
        std::string message;
    } outcomes[] = {
        {"sign-in needed", 1, "Sign in to Orvex Audio to export a preset with TONE3000 models."},
        {"unavailable", 0, "Open Veltrix Native to connect your Orvex Audio account, then retry export."},
        {"failed", 5, "Connect to Orvex Audio and verify the original TONE3000 models in My Models, then retry export."},
    };
    for (const auto& c : outcomes) {
        SCOPED_TRACE(c.name);
        // This exchange answers without touching the disk, so an empty transfer folder afterwards
        // shows that the plug-in side removes its own request when it is refused.
        EXPECT_EQ(hosted(file("x.json"), [&](const Request&) { return hosted_commerce::outcome_only(c.outcome); }), c.message);
        EXPECT_TRUE(left().empty());
    }
    account->sign_out(nullptr);
    // Here the sign-in outcome comes from the real handler and not from a canned reply, and it
    // must lead to the same text.
    EXPECT_EQ(hosted(file("x.json"), link()), "Sign in to Orvex Audio to export a preset with TONE3000 models.");
    EXPECT_TRUE(left().empty());
    EXPECT_FALSE(fs::exists(data.path() / "x.json"));
}

TEST_F(MobileTransfer, a_result_that_differs_from_the_request_is_refused) {
    // Builds an exchange that edits the published result and then corrects the hash in the reply.
    // The bytes and hash agree again, so the refusal has to come from comparing the result with
    // the boards that were sent.
    const auto rewrite = [this](std::function<void(json::Value&)> change) {
        return link([this, change](const Request& request, Reply& reply) {
            const fs::path folder = transfers() / request.mobileExport->nonce;
            json::Value result = json::parse(lt::read_file(folder / "result.json"), 24);
            change(result);
            const std::string content = json::stringify(result);
            publish(folder, "result.json", content);
            reply.mobileExportHash = sha(content);
        });
    };
    const struct {
        const char* name;
        plugin::CommerceExchange exchange;
    } cases[] = {
        {"a name differing in case",
         rewrite([](json::Value& r) { r.asArray()[0].asObject()["Name"] = "lead"; })},
        {"an effect fewer",
         rewrite([](json::Value& r) { r.asArray()[0].asObject()["Effects"].asArray().pop_back(); })},
        {"a preset fewer", rewrite([](json::Value& r) { r.asArray().pop_back(); })},
        {"a hash of other bytes",
         link([](const Request&, Reply& reply) { reply.mobileExportHash = std::string(64, 'e'); })},
        {"a result with two links",
         link([this](const Request& request, Reply&) {
             const fs::path folder = transfers() / request.mobileExport->nonce;
             // The second name lies outside the transfer folder, so it does not count in left().
             // It raises the link count of result.json to two while the bytes and their hash stay
             // right.
             fs::create_hard_link(folder / "result.json", data.path() / "second-name");
         })},
        {"a changed request hash",
         [this](Request request) {
             // The request is taken by value, so the plug-in side's own ticket keeps the right
             // hash. The false one is well formed and simply does not match the bytes of
             // request.json.
             request.mobileExport->request_hash = std::string(64, 'f');
             return standalone(request);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = hosted(file("x.json"), c.exchange);
        // Either side may be the one to refuse, so both texts pass here. The two checks after the
        // loop pin the side for the first and last cases by index and depend on the order of the
        // table.
        EXPECT_TRUE(message == "Could not verify the preset export. Try again." ||
                    message == "Local commerce connection unavailable")
            << message;
        EXPECT_TRUE(left().empty());
        EXPECT_FALSE(fs::exists(data.path() / "x.json"));
    }
    EXPECT_EQ(hosted(file("x.json"), cases[0].exchange), "Could not verify the preset export. Try again.");
    EXPECT_EQ(hosted(file("x.json"), cases[5].exchange), "Local commerce connection unavailable");
}

TEST_F(MobileTransfer, private_modes_are_checked_and_never_repaired) {
    ::chmod(transfers().c_str(), 0755);
    EXPECT_EQ(hosted(file("x.json"), link()), "Could not verify the preset export. Try again.");
    // The mode is still 0755: the export refused the folder and did not tighten it to 0700.
    EXPECT_EQ(lt::mode_of(transfers()), 0755u);
    EXPECT_TRUE(left().empty());
    ::chmod(transfers().c_str(), 0700);
    // The standalone side refuses a subfolder or a request with wider modes.
    Request wide_folder = prepared(std::string(32, '1'));
    ::chmod((transfers() / std::string(32, '1')).c_str(), 0750);
    EXPECT_THROW(standalone(wide_folder), std::runtime_error);
    EXPECT_EQ(lt::mode_of(transfers() / std::string(32, '1')), 0750u);
    // A fresh nonce is used because the refused subfolder from the previous step is still there.
    // In this one the subfolder keeps 0700 and just the file is too wide, which isolates the file
    // check.
    Request wide_file = prepared(std::string(32, '2'));
    ::chmod((transfers() / std::string(32, '2') / "request.json").c_str(), 0640);
    EXPECT_THROW(standalone(wide_file), std::runtime_error);
    EXPECT_EQ(lt::mode_of(transfers() / std::string(32, '2') / "request.json"), 0640u);
}

TEST_F(MobileTransfer, the_standalone_side_serves_a_request_once_and_only_as_published) {
    const std::string nonce(32, 'a');
    Request request = prepared(nonce);
    const Reply reply = standalone(request);
    EXPECT_EQ(reply.outcome, hosted_commerce::Outcome::done);
    const fs::path folder = transfers() / nonce;
    // Serving consumes the request file, so the second call below, with the same ticket, has
    // nothing left to serve.
    EXPECT_FALSE(fs::exists(folder / "request.json"));
    EXPECT_EQ(sha(lt::read_file(folder / "result.json")), reply.mobileExportHash);
    EXPECT_EQ(lt::mode_of(folder / "result.json"), 0600u);
    EXPECT_THROW(standalone(request), std::runtime_error) << "a request was served twice";

    const struct {
        const char* name;
        std::function<void(const fs::path& folder)> spoil;
    } cases[] = {
        {"a hard link with two names",
         [this](const fs::path& f) { fs::create_hard_link(f / "request.json", data.path() / "other-name"); }},
        {"a symbolic link",
         [](const fs::path& f) {
             fs::rename(f / "request.json", f / "real.json");
             fs::create_symlink(f / "real.json", f / "request.json");
         }},
        {"bytes changed after the hash",
         [](const fs::path& f) {
             std::string content = lt::read_file(f / "request.json");
             // The closing bracket becomes a space and a new bracket is added, so "[1]" would turn
             // into "[1 ]". The JSON still means the same and is one byte longer, which leaves the
             // hash to tell the difference.
             content.back() = ' ';
             publish(f, "request.json", content + "]");
         }},
        {"a result already there", [](const fs::path& f) { publish(f, "result.json", "[]"); }},
        {"a malformed nonce", [](const fs::path&) {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 31 letters and one digit make 32 characters. This holds for up to ten cases; an eleventh
        // would make the nonce too long and be refused for the wrong reason.
        const std::string id = std::string(31, 'b') + std::to_string(n++);
        Request spoiled = prepared(id);
        c.spoil(transfers() / id);
        // The length stays 32 and just the letter case is wrong.
        if (std::string(c.name) == "a malformed nonce") spoiled.mobileExport->nonce = std::string(31, 'B') + "0";
        // Called directly and not through standalone(), so that the codec cannot reject the
        // malformed nonce before the handler sees it.
        EXPECT_THROW(hosted_commerce::detail::export_mobile_presets(spoiled, account, library, nullptr), std::runtime_error);
        std::error_code ignored;
        fs::remove(data.path() / "other-name", ignored);
    }
    // Nobody signed in: outcome 1 before anything is read.
    Request later = prepared(std::string(32, 'd'));
    account->sign_out(nullptr);
    EXPECT_EQ(standalone(later).outcome, hosted_commerce::Outcome::sign_in);
    // Unlike a served request, this one is left in place.
    EXPECT_TRUE(fs::exists(transfers() / std::string(32, 'd') / "request.json"));
}

TEST_F(MobileTransfer, files_of_a_foreign_owner_are_refused) {
    const auto user = hosted_commerce::testing::test_user("orvex-mobile-test");
    if (!user || ::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
    Request request = prepared(std::string(32, 'e'));
    const fs::path folder = transfers() / std::string(32, 'e');
    ASSERT_EQ(::chown((folder / "request.json").c_str(), user->uid, user->gid), 0);
    EXPECT_THROW(standalone(request), std::runtime_error);
    // The file goes back to root before the folder is handed over, so the next refusal can come
    // from the folder's owner alone.
    ASSERT_EQ(::chown((folder / "request.json").c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(folder.c_str(), user->uid, user->gid), 0);
    EXPECT_THROW(standalone(request), std::runtime_error);
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    // The same request succeeds once both owners are restored. Ownership was thus the sole reason
    // for the refusals, and neither of them used up the request.
    EXPECT_EQ(standalone(request).outcome, hosted_commerce::Outcome::done);
}

TEST_F(MobileTransfer, an_account_change_during_the_model_check_publishes_nothing) {
    const std::string nonce(32, '9');
    const Request request = prepared(nonce);
    {
        std::lock_guard lock(mutex);
        stall_packs = true;
    }
    std::string message;
    // The export blocks while the server holds back the packs, so it runs on its own thread and
    // leaves this one free to change the account.
    std::thread export_job([&] {
        message = refusal([&] {
            hosted_commerce::detail::export_mobile_presets(request, account, library,
                                                           std::make_shared<std::atomic<bool>>(false));
        });
    });
    {
        std::unique_lock lock(mutex);
        // Waiting for the pack request puts the account change in the middle of the model check,
        // not before it has begun.
        changed.wait(lock, [&] { return packs_requested; });
        stall_packs = false;
    }
    // Another account signs in while the standalone side verifies the models.
    account->sign_out(nullptr);
    sign_in("other@example.com");
    server.release();
    // The join must come before `message` is read, since the other thread writes it without a
    // lock.
    export_job.join();
    // The sync drops the reply of the ended session.
    EXPECT_EQ(message, "Could not export \"Lead\". Connect to Orvex Audio to verify the exact models before exporting.");
    EXPECT_FALSE(fs::exists(transfers() / nonce / "result.json"));
}

TEST_F(MobileTransfer, two_plug_ins_export_at_once) {
    std::mutex gate;
    std::condition_variable both;
    int waiting = 0;
    // Each request waits until both transfers are published before the standalone side
    // serves it.
    const auto meeting = [&](const Request& request) {
        {
            std::unique_lock lock(gate);
            ++waiting;
            both.notify_all();
            // The count only rises, so the second arrival passes straight through and its
            // notification lets the first one go. A late or spurious wake-up does no harm because
            // the condition is tested again.
            both.wait(lock, [&] { return waiting >= 2; });
            EXPECT_EQ(left().size(), 2u);
        }
        // Runs after the lock is released, so the two requests can be served at the same time and
        // not one after the other.
        return standalone(request);
    };
    std::string first, second;
    std::thread a([&] { first = hosted(file("a.json"), meeting); });
    std::thread b([&] { second = hosted(file("b.json"), meeting); });
    a.join();
    b.join();
    EXPECT_EQ(first, "no refusal");
    EXPECT_EQ(second, "no refusal");
    EXPECT_TRUE(left().empty());
    EXPECT_EQ(json::parse(lt::read_file(data.path() / "a.json"), 24).asArray().size(), 2u);
    EXPECT_EQ(json::parse(lt::read_file(data.path() / "b.json"), 24).asArray().size(), 2u);
}

}  // namespace
}  // namespace orvex::mobile_test
