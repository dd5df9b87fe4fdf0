// What a mobile preset needs and the library lacks is restored from the account: exact
// effect versions from the owned effects, TONE3000 variants from the model library or
// TONE3000, in the standalone application itself or, from a plug-in copy, through the
// standalone application's handlers run in process on the same data root.
#include <thread>

#include "app/backend/errors.hpp"
#include "app/companion/action_executors.hpp"
#include "mobile_cloud.hpp"

namespace orvex::mobile_test {
namespace {

namespace hosted_commerce = plugin::hosted_commerce;

// Stands between "Preset N" and the reason in the skipped entries. It is spelled as UTF-8 bytes,
// so the comparison does not depend on how the compiler reads the source file's encoding.
const std::string restore_dash = " \xE2\x80\x94 ";

// Shared ground for the restore tests: write a mobile file while its effects or models are
// installed, remove them from the library, then import the same file and see what is fetched.
class MobileRestore : public MobileCloud {
protected:
    // The mobile file of `boards` as the writer makes it, read on this library afterwards.
    std::string exported(const std::vector<Preset>& boards) {
        // The counter is raised before use, so a test's first file is exported-1.json and its
        // second exported-2.json, and a later export never overwrites an earlier one.
        const juce::File target = file("exported-" + std::to_string(++exports) + ".json");
        plugin::write_mobile_presets(target, boards, library, account);
        return lt::read_file(plugin::as_path(target));
    }
    // Removes an installed effect file and its records, as if it had never been installed.
    void uninstall(const LibraryEffect& entry) {
        // rfind with position 0 is a prefix test: whatever file name starts with the id goes, the
        // binary as well as records named after it. Only entry.id is read, so a caller may pass an
        // entry with nothing else filled in.
        for (const auto& item : fs::directory_iterator(library.root))
            if (item.path().filename().string().rfind(entry.id, 0) == 0) fs::remove(item.path());
    }
    // Removes every installed model: the model records and the account's receipts.
    void uninstall_models() {
        // Records in the library and receipts under the data root both have to go, as either could
        // show the model as installed. remove_all accepts a directory that does not exist, so a
        // test may call this more than once.
        for (const auto& item : fs::directory_iterator(library.root))
            if (item.path().string().ends_with(".orvexmodel.json")) fs::remove(item.path());
        fs::remove_all(data.data_root() / "ModelLibrary");
    }
    // A null `who` means the fixture's own account, not "no account". Tests that need a null
    // account while the fixture still holds one, or a cancel flag, call read_mobile_presets
    // directly.
    plugin::MobilePresetImport import(const std::string& content, plugin::CommerceExchange exchange = {},
                                      std::shared_ptr<plugin::backend::CustomerAccount> who = nullptr) {
        return plugin::read_mobile_presets(write("import.json", content), library, who ? who : account, nullptr,
                                           std::move(exchange));
    }
    // Requests of this method whose path (without the query) is `path`.
    std::size_t requests(const std::string& path, const std::string& method = "GET") const {
        // Without a '?', find gives npos and substr keeps the whole path. The match is exact, so
        // "/Purchases/desktop/effects" does not count a request for
        // "/Purchases/desktop/effects/43".
        std::size_t n = 0;
        for (const auto& r : server.received()) n += r.method == method && r.path.substr(0, r.path.find('?')) == path;
        return n;
    }
    void clear_statuses() {
        std::lock_guard lock(mutex);
        statuses.clear();
    }

    int exports = 0;
};

// An effect the account owns, installed for the export and gone before the import.
class EffectRestore : public MobileRestore {
protected:
    // The order matters: both files are written while the effect is installed, then it is removed,
    // and the request log is cleared last so that the counts in a test start at zero.
    void SetUp() override {
        MobileRestore::SetUp();
        drive = record(43, 2, 1);
        binary = effect_binary(7);
        offer(drive, binary);
        const LibraryEffect entry = install(drive, binary);
        std::vector<Preset> boards;
        for (int i = 0; i < 5; ++i) boards.push_back(board("Board " + std::to_string(i), {effect_node(entry, {0.25f, 0.5f}, {1})}));
        five = exported(boards);
        one = exported({boards[0]});
        uninstall(entry);
        server.clear_received();
    }
    // Name and version as the messages print them, with one space between.
    std::string X() const { return drive.name + " " + drive.version; }

    catalog::Effect drive;
    std::string binary;
    // Five presets that use the same effect version, so a single download can serve them all;
    // `one` holds just the first of them.
    std::string five;
    std::string one;
};

TEST_F(EffectRestore, a_missing_effect_is_downloaded_once_for_the_whole_file) {
    const auto result = import(five);
    // The streamed text is evaluated only when the expectation fails, which is when skipped has an
    // entry; front() is therefore never called on an empty vector.
    EXPECT_TRUE(result.skipped.empty()) << result.skipped.front();
    EXPECT_EQ(result.presets.size(), 5u);
    EXPECT_EQ(server.count("/orvex-audio-effect-files-v2/e43.so"), 1u);
    EXPECT_TRUE(library.contains(lt::sha256_of(binary)));
    const auto binding = library.catalog_binding(lt::sha256_of(binary), drive.guid, drive.version);
    ASSERT_TRUE(binding);
    EXPECT_TRUE(binding->owned_download);
}

// The manual file has other bytes (8 instead of 7) under the same guid and version. The import
// must not settle for it, so the preset's node ends up with the hash of the downloaded binary.
TEST_F(EffectRestore, a_manual_association_of_the_version_is_no_candidate) {
    const LibraryEffect manual = install(drive, effect_binary(8), false);
    const auto result = import(one);
    EXPECT_TRUE(result.skipped.empty()) << result.skipped.front();
    ASSERT_EQ(result.presets.size(), 1u);
    EXPECT_EQ(result.presets[0].graph()->nodes()[0].effectSha256, lt::sha256_of(binary));
    // Shows that the two hashes really differ; if they were equal, the check above would prove
    // nothing.
    EXPECT_NE(manual.id, lt::sha256_of(binary));
}

// Neither copy is the binary the file was exported with (7). With two candidates for one version
// the import skips the preset instead of picking one.
TEST_F(EffectRestore, two_owned_copies_of_one_version_are_ambiguous) {
    install(drive, effect_binary(8));
    install(drive, effect_binary(9));
    EXPECT_EQ(import(one).skipped,
              std::vector<std::string>{"Preset 1" + restore_dash +
                                       "More than one local file matches this version. Download the exact effect again in My effects."});
}

// Each row sets up one refusal and gives the exact message, plus whether the account is signed out
// afterwards: a 401 ends the sign-in, a 403 does not.
TEST_F(EffectRestore, account_refusals_name_the_effect) {
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::string message;
        bool signed_out_after;
    } cases[] = {
        {"signed out", [&] { account->sign_out(nullptr); },
         "Sign in to Orvex Audio in Veltrix Native, then retry this import to download " + X() + ".", true},
        {"401", [&] { fail_path("/Purchases/desktop/effects/43", 401); },
         "Sign in to Orvex Audio in Veltrix Native, then retry this import to download " + X() + ".", true},
        {"403", [&] { fail_path("/Purchases/desktop/effects/43", 403); },
         "Your account cannot restore " + X() + ". Check access to the exact version in My effects.", false},
        {"listed but not installable", [&] { fail_path("/Purchases/desktop/effects/43", 404); },
         "Your library includes " + X() + ", but it couldn't be installed. Try downloading it in My effects.", false},
        {"a transfer failure", [&] { fail_path("/orvex-audio-effect-files-v2/e43.so", 500); },
         "Couldn't check My effects for " + X() + ". Try the import again.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_statuses();
        // The first two rows leave the account signed out. Forced statuses are cleared before
        // this, so a 401 from the previous row cannot spoil the new sign-in.
        if (!account->view().signed_in) sign_in();
        c.arrange();
        EXPECT_EQ(import(one).skipped, std::vector<std::string>{"Preset 1" + restore_dash + c.message});
        EXPECT_EQ(account->view().signed_in, !c.signed_out_after);
        // Also a precondition for the next row: had the effect been installed here, the next
        // import would find it locally and report no refusal.
        EXPECT_FALSE(library.contains(lt::sha256_of(binary)));
    }
}

// The same 404 as in the "listed but not installable" row, but the edited versions are not in the
// owned list, so the message differs. Two presets with two unknown versions still cost one request
// for that list.
TEST_F(EffectRestore, a_version_the_account_does_not_own_asks_the_owned_list_once) {
    // Two presets naming two versions the account does not hold.
    json::Value file = json::parse(five, 24);
    // The root of a mobile file is an array with one element per preset, so cutting it to two
    // leaves two presets to edit.
    auto& effects = file.asArray();
    effects.resize(2);
    effects[0].asObject()["Effects"].asArray()[0].asObject()["Version"] = "9.0.0";
    effects[1].asObject()["Effects"].asArray()[0].asObject()["Version"] = "9.1.0";
    fail_path("/Purchases/desktop/effects/43", 404);
    const auto result = import(json::stringify(file));
    EXPECT_EQ(result.skipped,
              (std::vector<std::string>{
                  "Preset 1" + restore_dash + "Your account's library didn't list " + drive.name + " 9.0.0. Check My effects for the exact version.",
                  "Preset 2" + restore_dash + "Your account's library didn't list " + drive.name + " 9.1.0. Check My effects for the exact version."}));
    EXPECT_EQ(requests("/Purchases/desktop/effects"), 1u);
}

// The flag is set under the mutex before the import starts, so the download is sure to be held.
// The wait then returns once the server has seen the request, which puts the checks in the middle
// of the transfer.
TEST_F(EffectRestore, the_account_answers_the_message_thread_while_a_restore_downloads) {
    {
        std::lock_guard lock(mutex);
        stall_binary = true;
    }
    plugin::MobilePresetImport result;
    std::thread restore([&] { result = import(one); });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return binary_requested; });
    }
    // The download is held in the stand-in; the view does not wait for it.
    EXPECT_TRUE(account->view().signed_in);
    // These checks are EXPECT and not ASSERT for a reason: an early return would destroy a
    // std::thread that is still joinable, which terminates the process. The release must also come
    // before the join, or the join would wait for a held download.
    EXPECT_TRUE(account->current_scope().has_value());
    server.release();
    restore.join();
    EXPECT_TRUE(result.skipped.empty()) << result.skipped.front();
    EXPECT_EQ(result.presets.size(), 1u);
}

TEST_F(EffectRestore, a_cancel_during_a_restore_ends_the_import_at_the_next_preset) {
    {
        std::lock_guard lock(mutex);
        stall_binary = true;
    }
    const auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::string message;
    std::thread restore([&] {
        // Called directly because import() passes no cancel flag. A cancel ends the whole import
        // with an exception, whose text refusal() returns, and not with skipped entries.
        message = refusal([&] { plugin::read_mobile_presets(write("c.json", five), library, account, cancel, {}); });
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return binary_requested; });
    }
    // Set while the download is still held. If the release came first, the import could finish
    // before it saw the flag.
    cancel->store(true);
    server.release();
    restore.join();
    EXPECT_EQ(message, "Preset import was canceled. Try again.");
    EXPECT_FALSE(library.contains(lt::sha256_of(binary)));
}

// The plug-in copy's restore through the standalone application, whose handlers run in
// process with a second account on the same data root; requests and replies pass
// through the link's codec.
class DawRestore : public EffectRestore {
protected:
    // The base set-up needs a signed-in account to make its files, so the sign-out follows it.
    // Only then does the second account sign in, which leaves `account` as the plug-in's side
    // without a sign-in and `standalone` as the side that can download.
    void SetUp() override {
        EffectRestore::SetUp();
        standalone = account;
        account->sign_out(nullptr);  // the plug-in copy holds no sign-in of its own
        standalone = make_account();
        ASSERT_TRUE(standalone->sign_in("ann@example.com", plugin::backend::testing::account_password, false, nullptr, true)
                        .signed_in);
    }
    // Builds an exchange that encodes and decodes both the request and the reply, so a field the
    // codec drops would show up in the tests. The exchange captures the fixture and must not
    // outlive it.
    plugin::CommerceExchange link(std::function<void(hosted_commerce::Reply&)> tamper = {}) {
        return [this, tamper](const hosted_commerce::Request& request) {
            const auto [token, decoded] =
                hosted_commerce::detail::decode_request(hosted_commerce::detail::encode_request(std::string(32, 'a'), request));
            hosted_commerce::Reply reply = hosted_commerce::detail::restore_preset_dependency(
                decoded, standalone, library, std::make_shared<std::atomic<bool>>(false));
            // Changed after the handler has done its work and before encoding: the download may
            // already be in the library even when the plug-in is told otherwise.
            if (tamper) tamper(reply);
            ++exchanged;
            return hosted_commerce::detail::decode_reply(hosted_commerce::detail::encode_reply(reply));
        };
    }
    std::shared_ptr<plugin::backend::CustomerAccount> standalone;
    int exchanged = 0;
};

TEST_F(DawRestore, the_standalone_application_restores_for_the_plug_in) {
    const auto result = import(five, link(), nullptr);
    EXPECT_TRUE(result.skipped.empty()) << result.skipped.front();
    EXPECT_EQ(result.presets.size(), 5u);
    // The answer for the first preset serves the other four: one exchange and one download for
    // five presets.
    EXPECT_EQ(exchanged, 1);
    EXPECT_EQ(server.count("/orvex-audio-effect-files-v2/e43.so"), 1u);
}

TEST_F(DawRestore, each_outcome_has_its_message) {
    const auto outcome = [](int value) {
        return [value](hosted_commerce::Reply& reply) {
            reply = hosted_commerce::outcome_only(value);
        };
    };
    // Runs before each row because the handler installs into the same library the import reads. In
    // the "unavailable" row, for example, the effect is installed before the reply is replaced,
    // and without the removal the next row would find it locally.
    const auto restart = [&] {
        clear_statuses();
        LibraryEffect restored;
        restored.id = lt::sha256_of(binary);
        uninstall(restored);
        if (!standalone->view().signed_in) {
            // A failed ASSERT here returns from the lambda only; the test itself goes on.
            ASSERT_TRUE(standalone->sign_in("ann@example.com", plugin::backend::testing::account_password, false,
                                            nullptr, true)
                            .signed_in);
        }
    };
    const struct {
        const char* name;
        std::function<void()> arrange;
        plugin::CommerceExchange exchange;
        std::string message;
    } cases[] = {
        {"unavailable", [] {}, link(outcome(0)), "Open Veltrix Native and import this preset there to restore " + X() + "."},
        {"failed", [&] { fail_path("/Purchases/desktop/effects/43", 403); }, link(),
         "Couldn't restore " + X() + ". Check the exact version in My effects, then retry."},
        {"another hash", [] {},
         link([](hosted_commerce::Reply& reply) { reply.downloadedHash = std::string(64, 'b'); }),
         "Couldn't verify " + X() + ". Download the exact version again in My effects."},
        {"the standalone application signed out", [&] { standalone->sign_out(nullptr); }, link(),
         "Sign in to Orvex Audio in Veltrix Native, then retry this import to download " + X() + "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        c.arrange();
        EXPECT_EQ(import(one, c.exchange, nullptr).skipped, std::vector<std::string>{"Preset 1" + restore_dash + c.message});
    }
    // The last row signed the standalone account out and may have left other state behind, so the
    // broken link also starts from a clean library.
    restart();
    // A link that fails ends the preset with the link's own text.
    const plugin::CommerceExchange broken = [](const hosted_commerce::Request&) -> hosted_commerce::Reply {
        throw std::runtime_error("Local commerce connection unavailable");
    };
    EXPECT_EQ(import(one, broken, nullptr).skipped,
              std::vector<std::string>{"Preset 1" + restore_dash + "Local commerce connection unavailable"});
}

// Models: the variant installed for the export is gone before each import.
class ModelRestore : public MobileRestore {
protected:
    // GTEST_SKIP returns from SetUp at once and the test body does not run, so without renderers
    // no model is installed or exported. Otherwise both models are still installed when SetUp
    // ends; tests that need them missing call uninstall_models.
    void SetUp() override {
        if (!lt::renderers_bundled()) GTEST_SKIP() << "no model renderers in this tree";
        MobileRestore::SetUp();
        amp = variant(71, 501, false);
        cab = variant(72, 601, true);
        own_models({pack(71, {amp}), pack(72, {cab})});
        serve_variant(amp, lt::nam_model());
        serve_variant(cab, lt::wav(16));
        const LibraryEffect nam = download(amp);
        const LibraryEffect ir = download(cab);
        // Preset A uses the NAM model alone, preset B the same model and the impulse response. A
        // missing NAM model therefore affects both presets.
        two = exported({board("A", {effect_node(nam, {0.5f}, {})}), board("B", {effect_node(nam, {0.25f}, {}), effect_node(ir, {0.5f, 0.5f}, {})})});
        server.clear_received();
    }
    std::string L() const { return "NAM model \"Pack 71\" (TONE3000 tone 71, model 501)"; }

    OwnedModel amp, cab;
    std::string two;
};

// Signing out may itself send requests, so the log is cleared after it. The null account goes
// straight to the reader, as import() would replace it with the fixture's.
TEST_F(ModelRestore, an_installed_variant_is_found_without_signing_in) {
    account->sign_out(nullptr);
    server.clear_received();
    const auto result = plugin::read_mobile_presets(write("m.json", two), library, nullptr, nullptr, {});
    EXPECT_TRUE(result.skipped.empty()) << result.skipped.front();
    EXPECT_EQ(result.presets.size(), 2u);
    EXPECT_TRUE(server.received().empty());
}

TEST_F(ModelRestore, an_owned_variant_costs_one_sync_and_one_download) {
    uninstall_models();
    const auto result = import(two);
    EXPECT_TRUE(result.skipped.empty()) << result.skipped.front();
    EXPECT_EQ(result.presets.size(), 2u);
    EXPECT_EQ(requests("/nam/tone-packs"), 1u);
    EXPECT_EQ(server.count("/nam/models/" + amp.guid + "/download"), 1u);
}

// Three stages on one file: TONE3000 not linked, linked but without model 501, and linked with it.
// Both presets are skipped in the first stage because both use the amp model.
TEST_F(ModelRestore, a_variant_the_account_lacks_comes_from_tone3000_when_linked) {
    uninstall_models();
    own_models({pack(72, {cab})});
    EXPECT_EQ(import(two).skipped,
              (std::vector<std::string>{"Preset 1" + restore_dash + "Link TONE3000 in Veltrix Native to download " + L() + ", then retry.",
                                        "Preset 2" + restore_dash + "Link TONE3000 in Veltrix Native to download " + L() + ", then retry."}));
    {
        std::lock_guard lock(mutex);
        tone3000_linked = true;
        importable["71"] = pack(71, {variant(71, 502, false)});  // the tone lacks model 501
    }
    const auto missing = import(two);
    ASSERT_FALSE(missing.skipped.empty());
    EXPECT_EQ(missing.skipped[0],
              "Preset 1" + restore_dash + "The exact " + L() + " is unavailable. Check Discover TONE3000 for that variant.");
    {
        std::lock_guard lock(mutex);
        // The account's own list goes back to the cab pack, so the amp must again come through
        // TONE3000. The log is cleared afterwards, so the counts below cover the last import
        // alone: one POST and one download for two presets.
        packs = {pack(72, {cab})};
        importable["71"] = pack(71, {amp});
    }
    server.clear_received();
    const auto result = import(two);
    EXPECT_TRUE(result.skipped.empty()) << result.skipped.front();
    EXPECT_EQ(result.presets.size(), 2u);
    EXPECT_EQ(requests("/nam/tone-packs", "POST"), 1u);
    EXPECT_EQ(server.count("/nam/models/" + amp.guid + "/download"), 1u);
}

// The download itself succeeds here; the bytes are no valid model, so it is the install that fails
// and is named in the message.
TEST_F(ModelRestore, a_failed_download_names_the_install_stage) {
    uninstall_models();
    serve_variant(amp, "not a model");
    const auto result = import(two);
    ASSERT_FALSE(result.skipped.empty());
    EXPECT_EQ(result.skipped[0],
              "Preset 1" + restore_dash + "Couldn't install " + L() + ". Try downloading that variant in My models, then retry.");
}

TEST_F(ModelRestore, the_plug_in_copy_verifies_what_the_standalone_application_installed) {
    uninstall_models();
    auto standalone = account;
    // With a null account the fallback in import() has nothing to offer either; the models can
    // come only through the link.
    account = nullptr;
    const auto link = [&](bool tamper) -> plugin::CommerceExchange {
        return [&, tamper](const hosted_commerce::Request& request) {
            hosted_commerce::Reply reply = hosted_commerce::detail::restore_preset_dependency(
                request, standalone, library, std::make_shared<std::atomic<bool>>(false));
            // One byte more than the real size is enough for the plug-in to refuse the model,
            // although the handler has already installed it.
            if (tamper && reply.modelDownload) reply.modelDownload->asset.size_bytes += 1;
            return hosted_commerce::detail::decode_reply(hosted_commerce::detail::encode_reply(reply));
        };
    };
    const auto tampered = plugin::read_mobile_presets(write("m.json", two), library, nullptr, nullptr, link(true));
    ASSERT_FALSE(tampered.skipped.empty());
    EXPECT_EQ(tampered.skipped[0], "Preset 1" + restore_dash + L() + " could not be verified.");
    // The tampered run left the models in the shared library. Without this second removal the next
    // import would find them locally and never use the honest link.
    uninstall_models();
    const auto result = plugin::read_mobile_presets(write("m.json", two), library, nullptr, nullptr, link(false));
    EXPECT_TRUE(result.skipped.empty()) << result.skipped.front();
    EXPECT_EQ(result.presets.size(), 2u);
    account = standalone;
}

}  // namespace
}  // namespace orvex::mobile_test
