// The workflow's per-account store on real folders with the real signed-in account: the
// state file and its strict reader, folder and file modes, links refused, the
// conversation cache and its pruning, and the lease across threads and processes.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "app/backend/files.hpp"
#include "app/backend/tests/support/failure.hpp"
#include "app/preset_builder/preset_builder_workflow.hpp"
#include "app/preset_builder/tests/support/preset_account.hpp"

// Calls the store's read, write and cache directly with a session, then inspects the folders on
// disk for names, modes and exact text. Damaged input is made by building a valid document and
// changing one thing in it, so a refusal can be traced to that change. Most refusals are compared
// by message through the failure helper, which returns "accepted" when nothing is thrown. The
// lease is tried from a second thread and then from a second process, which is this same test
// program started again with a filter and steered through two marker files, "held" and "release".
extern char** environ;

namespace orvex::plugin::preset_builder::testing {
namespace {

using namespace plugin::backend;
using plugin::backend::testing::failure;
namespace fs = std::filesystem;

std::string const kRecovery(kPresetRecoveryError);

// Uses lstat, so a link would report its own mode and not that of its target. The struct starts
// zeroed: a path that does not exist yields 0, which matches neither 0700 nor 0600 and fails the
// comparison.
unsigned mode_of(fs::path const& p) {
    struct stat s {};
    ::lstat(p.c_str(), &s);
    return s.st_mode & 0777;
}

void write_text(fs::path const& p, std::string const& text) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the text is in the
    // file before the caller goes on. An existing file is replaced, which lets the tables reuse
    // one path.
    std::ofstream(p, std::ios::binary) << text;
}

std::string read_stored_text(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    // A file that cannot be opened reads as an empty string and raises no error here; the
    // comparison in the calling test then shows the difference.
    return {std::istreambuf_iterator<char>(in), {}};
}

class PresetStorage : public PresetWorkflowTest {
protected:
    fs::path state_file() const { return account_folder() / "state-v1.json"; }

    // A valid create: it refers to itself in version_request_id, names no conversation or
    // revision, and its body is built from the same request id. The reader checks these against
    // each other, so a change to one usually needs a change to the others.
    static PresetPendingRequest create_request() {
        PresetPendingRequest p;
        p.kind = "create";
        p.request_id = uid(1, 'f');
        p.version_request_id = p.request_id;
        p.body = preset_create_body(p.request_id, "Warm crunch", binding_value(), "create");
        return p;
    }
    // A valid request on an existing conversation. Revision 3 and the request id appear both as
    // fields and inside the body and must agree. Kinds with a body of their own, selection and
    // resume, start from this and replace the body afterwards.
    static PresetPendingRequest lifecycle_request(std::string kind) {
        PresetPendingRequest p;
        p.kind = std::move(kind);
        p.request_id = uid(2, 'f');
        p.version_request_id = p.request_id;
        p.conversation_id = uid(1, 'a');
        p.expected_revision = 3;
        p.body = preset_lifecycle_body(p.request_id, 3);
        return p;
    }

};

TEST_F(PresetStorage, writes_owner_only_files_and_reads_them_back) {
    EXPECT_EQ(files::path(workflow->root()), base / "data" / "PresetBuilder");
    auto const empty = workflow->read(session);
    EXPECT_TRUE(empty.current.empty());
    EXPECT_FALSE(empty.pending.has_value());
    // Reading an account that has no state gives an empty state and creates nothing, not even the
    // root folder.
    EXPECT_FALSE(fs::exists(files::path(workflow->root())));

    // The first member is the open conversation and the second the pending request. A last status
    // of 503 is added to show that it survives the round trip.
    PresetBuilderWorkflow::State state{uid(1, 'a'), create_request()};
    state.pending->last_http_status = 503;
    workflow->write(session, state, nullptr);
    EXPECT_EQ(mode_of(files::path(workflow->root())), 0700u);
    EXPECT_EQ(mode_of(account_folder()), 0700u);
    EXPECT_EQ(mode_of(state_file()), 0600u);
    // The folder is named by a digest that takes in the service's address, so the same account
    // number at another address gets a folder of its own.
    EXPECT_EQ(account_folder().filename(), preset_digest(server.base() + "/preset-builder/7"));
    auto const text = read_stored_text(state_file());
    EXPECT_EQ(text, preset_state_text(workflow->key(session), state.current, state.pending));
    EXPECT_EQ(text.find("access-"), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);

    auto const back = workflow->read(session);
    EXPECT_EQ(back.current, uid(1, 'a'));
    ASSERT_TRUE(back.pending.has_value());
    EXPECT_EQ(back.pending->body, state.pending->body);
    EXPECT_EQ(back.pending->last_http_status, 503);
    // create_request does not set the planning target, yet it reads back as the fixed id, which
    // the reader insists on: the table below refuses another value.
    EXPECT_EQ(back.pending->planning_target, kPlanningTargetId);
}

TEST_F(PresetStorage, refuses_a_state_file_that_breaks_a_rule) {
    auto const key = workflow->key(session);
    // Builds the text for one row: a valid state for this account, parsed, changed in one place
    // and written out again. An unchanged document is accepted, as the "resume" and "selection"
    // rows show with an empty change.
    auto const with = [&](std::function<void(Value&)> const& change, std::optional<PresetPendingRequest> pending) {
        Value doc = json::parse(preset_state_text(key, "", pending), 16);
        change(doc);
        return json::stringify(doc);
    };
    auto const pending_change = [](char const* member, Value v) {
        // Captures by value because the returned function outlives this call; a reference to v
        // would dangle by the time the change is applied.
        return [=](Value& d) { at(d, std::string("pending/") + member) = v; };
    };
    auto selection = lifecycle_request("selection");
    selection.body = preset_selection_body(selection.request_id, 3, uid(4, 'e'), 1);
    auto resume = lifecycle_request("resume");
    // A resume must refer to a request other than its own, so it gets uid(9, 'f') while its own id
    // is uid(2, 'f'). For a selection the rule is the reverse, and the table breaks both.
    resume.version_request_id = uid(9, 'f');
    // Written out by hand in the exact form that the reader accepts: members in alphabetical order
    // and no white space. The rows further down show that one added space is enough for a refusal.
    resume.body = "{\"choice\":\"cancel\",\"expectedRevision\":3,\"pendingActionId\":\"" + uid(5) + "\",\"requestId\":\"" + uid(2, 'f') + "\"}";
    // The rows mark the edges of the rules. For the last status, 0 and the range from 100 to 599
    // pass, while 99 and 600 fail. The schema version must even be spelled as a whole number: 1.0
    // is refused although it equals 1.
    struct Case {
        char const* name;
        std::string text;
        bool accepted;
    } const cases[] = {
        {"another account", with([](Value& d) { at(d, "account") = hex64('e'); }, std::nullopt), false},
        {"a fifth member", with([](Value& d) { at(d, "extra") = 1; }, std::nullopt), false},
        {"current in upper case", with([](Value& d) { at(d, "current") = "AAAAAAAA-1111-4222-8333-000000000001"; }, std::nullopt), false},
        {"schema version 1.0", respelled(json::parse(preset_state_text(key, "", std::nullopt), 16), "\"schemaVersion\":1", "\"schemaVersion\":1.0"), false},
        {"create with a conversation", with(pending_change("conversationId", uid(1, 'a')), create_request()), false},
        {"create with a revision", with(pending_change("expectedRevision", 3), create_request()), false},
        {"delete with revision 0", with(pending_change("expectedRevision", 0), lifecycle_request("delete")), false},
        {"last status 0", with(pending_change("lastHttpStatus", 0), create_request()), true},
        {"last status 100", with(pending_change("lastHttpStatus", 100), create_request()), true},
        {"last status 599", with(pending_change("lastHttpStatus", 599), create_request()), true},
        {"last status 99", with(pending_change("lastHttpStatus", 99), create_request()), false},
        {"last status 600", with(pending_change("lastHttpStatus", 600), create_request()), false},
        {"resume", with([](Value&) {}, resume), true},
        {"resume about its own request", with(pending_change("versionRequestId", uid(2, 'f')), resume), false},
        {"selection", with([](Value&) {}, selection), true},
        {"selection about another request", with(pending_change("versionRequestId", uid(9, 'f')), selection), false},
        {"another planning target", with(pending_change("planningTarget", "other"), create_request()), false},
        {"an unknown kind", with(pending_change("kind", "rename"), lifecycle_request("delete")), false},
        {"body with an extra member", with(pending_change("body", "{\"expectedRevision\":3,\"prompt\":\"x\",\"requestId\":\"" + uid(2, 'f') + "\"}"), lifecycle_request("delete")), false},
        {"body with white space", with(pending_change("body", "{\"expectedRevision\":3, \"requestId\":\"" + uid(2, 'f') + "\"}"), lifecycle_request("continue")), false},
        {"body for another request", with(pending_change("body", preset_lifecycle_body(uid(3, 'f'), 3)), lifecycle_request("continue")), false},
        {"body with another revision", with(pending_change("body", preset_lifecycle_body(uid(2, 'f'), 4)), lifecycle_request("continue")), false},
        {"create body not as built", with(pending_change("body", "{\"binding\":null,\"kind\":\"create\",\"prompt\":\"  \",\"requestId\":\"" + uid(1, 'f') + "\"}"), create_request()), false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is put in place behind the workflow's back, so each row tests the reader alone
        // and not the checks made by write.
        write_text(state_file(), c.text);
        auto const outcome = failure([&] { workflow->read(session); });
        if (c.accepted)
            EXPECT_EQ(outcome, "accepted");
        else
            EXPECT_EQ(outcome, kRecovery);
    }
    // A member of another JSON type fails with the JSON layer's own error.
    write_text(state_file(), with([](Value& d) { at(d, "current") = 5; }, std::nullopt));
    EXPECT_THROW(workflow->read(session), std::bad_variant_access);
    // A record the reader would refuse is never written.
    auto bad = create_request();
    // A revision on a create is one of the faults refused when reading above; write applies the
    // same rule before it touches the disk.
    bad.expected_revision = 2;
    // The last damaged file has to go first, or the check that no file exists could not tell
    // whether write had created one.
    fs::remove(state_file());
    EXPECT_EQ(failure([&] { workflow->write(session, {"", bad}, nullptr); }), kRecovery);
    EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(PresetStorage, never_works_through_a_link) {
    fs::create_directories(base / "elsewhere");
    fs::create_directories(base / "data");
    // The link stands exactly where the root folder belongs. Following it would put the account's
    // files in a folder of someone else's choosing, so read and write both refuse and the target
    // stays empty.
    fs::create_symlink(base / "elsewhere", base / "data" / "PresetBuilder");
    EXPECT_EQ(failure([&] { workflow->read(session); }), kRecovery);
    EXPECT_EQ(failure([&] { workflow->write(session, {}, nullptr); }), kRecovery);
    EXPECT_TRUE(fs::is_empty(base / "elsewhere"));

    // A linked ancestor is refused as well.
    fs::remove(base / "data" / "PresetBuilder");
    // The real folder is moved aside and a link takes its old name, so the path still resolves to
    // the same content. The refusal therefore comes from the link itself.
    fs::rename(base / "data", base / "real-data");
    fs::create_symlink(base / "real-data", base / "data");
    EXPECT_EQ(failure([&] { workflow->write(session, {}, nullptr); }), kRecovery);
    // Removes the link and not the folder behind it; the rename then restores the real layout for
    // the next step.
    fs::remove(base / "data");
    fs::rename(base / "real-data", base / "data");

    // A linked state file is refused by the file layer.
    workflow->write(session, {}, nullptr);
    // The link leads to a state file that the workflow has just written, so its content is valid.
    // The message differs from kRecovery because the file layer raises it.
    fs::rename(state_file(), base / "state-elsewhere.json");
    fs::create_symlink(base / "state-elsewhere.json", state_file());
    EXPECT_EQ(failure([&] { workflow->read(session); }), "Cache file is missing, linked or oversized");
}

TEST_F(PresetStorage, writes_nothing_for_a_session_that_is_no_longer_current) {
    // The copy is taken before the sign-out and stands for work begun while the session was still
    // current. Its late result must not reach the disk, and it fails with a message of its own.
    auto const old = session;
    account->sign_out();
    EXPECT_EQ(failure([&] { workflow->write(old, {}, nullptr); }), "Account changed before local publication");
    EXPECT_FALSE(fs::exists(state_file()));
}

// Sets the id in the JSON and parses the result, so that the id field and the kept text agree, as
// cache requires.
PresetConversation conversation_with(std::string const& id) {
    auto doc = conversation_json();
    at(doc, "id") = id;
    return parse_preset_conversation(json::stringify(doc));
}

// Works through the limit of 128 files. The 130 files made here and the new one come to 131, so
// three must go. The oldest are 1 and 2, but they belong to the open chat and the pending request
// and are passed over, so 3, 4 and 5 are removed and 6 stays.
TEST_F(PresetStorage, caches_conversations_and_prunes_the_oldest) {
    auto const folder = account_folder() / "Conversations";
    fs::create_directories(folder);
    auto const now = fs::file_time_type::clock::now();
    for (std::uint32_t i = 1; i <= 130; ++i) {
        auto const path = folder / (uid(i, 'a') + ".json");
        write_text(path, json::stringify(conversation_json()));
        // Set after the write, which would otherwise stamp the file with the present time. File 1
        // is dated 999 hours back and file 130 is dated 870 hours back.
        fs::last_write_time(path, now - std::chrono::hours(1000 - i));  // uid(1) is the oldest
    }
    write_text(folder / "notes.txt", "kept");
    PresetBuilderWorkflow::State state{uid(1, 'a'), lifecycle_request("delete")};
    state.pending->conversation_id = uid(2, 'a');
    workflow->cache(session, state, conversation_with(uid(999, 'a')), nullptr);
    std::size_t cached = 0;
    // Adds 1 for a name ending in .json, so notes.txt stays out of the count; it is also left
    // alone by the pruning.
    for (auto const& e : fs::directory_iterator(folder)) cached += e.path().extension() == ".json";
    EXPECT_EQ(cached, 128u);
    EXPECT_TRUE(fs::exists(folder / (uid(1, 'a') + ".json")));  // open
    EXPECT_TRUE(fs::exists(folder / (uid(2, 'a') + ".json")));  // pending
    for (std::uint32_t gone : {3u, 4u, 5u}) EXPECT_FALSE(fs::exists(folder / (uid(gone, 'a') + ".json"))) << gone;
    EXPECT_TRUE(fs::exists(folder / (uid(6, 'a') + ".json")));
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));
    // The test created this folder without choosing a mode, so 0700 comes from the call to cache.
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / (uid(999, 'a') + ".json")), 0600u);
    EXPECT_EQ(read_stored_text(folder / (uid(999, 'a') + ".json")), conversation_with(uid(999, 'a')).json);

    // Rewriting a cached conversation never prunes.
    workflow->cache(session, {}, conversation_with(uid(6, 'a')), nullptr);
    EXPECT_TRUE(fs::exists(folder / (uid(7, 'a') + ".json")));

    // A conversation whose text names another id is refused.
    auto wrong = conversation_with(uid(50, 'a'));
    // Changes the field alone; the text inside still names uid(50, 'a'), which is the mismatch
    // that cache has to notice.
    wrong.id = uid(51, 'a');
    EXPECT_EQ(failure([&] { workflow->cache(session, {}, wrong, nullptr); }), kRecovery);
}

// A folder with 1025 entries is refused outright, before the conversation is written. The entries
// have no .json ending, so they count towards this bound even though they are not cached
// conversations.
TEST_F(PresetStorage, refuses_a_crowded_cache_folder) {
    auto const folder = account_folder() / "Conversations";
    fs::create_directories(folder);
    for (int i = 0; i < 1025; ++i) write_text(folder / ("entry-" + std::to_string(i)), "x");
    EXPECT_EQ(failure([&] { workflow->cache(session, {}, conversation_with(uid(1, 'a')), nullptr); }), kRecovery);
    EXPECT_FALSE(fs::exists(folder / (uid(1, 'a') + ".json")));
}

TEST_F(PresetStorage, the_lease_admits_one_operation_per_account) {
    auto const key = workflow->key(session);
    {
        PresetBuilderWorkflow::Lease held(workflow->root(), key);
        std::string second;
        std::thread other([&] { second = failure([&] { PresetBuilderWorkflow::Lease again(workflow->root(), key); }); });
        // The join comes before second is read, so the thread has finished writing it. The first
        // lease is still held at that point and is released when the block ends.
        other.join();
        EXPECT_EQ(second, kRecovery);
    }
    EXPECT_NO_THROW(PresetBuilderWorkflow::Lease(workflow->root(), key));
}

// Run only as the second process of the next test: holds the lease until told to let go.
TEST(PresetLeaseHolder, holds_the_lease_for_another_process) {
    char const* root = std::getenv("ORVEX_PRESET_LEASE_ROOT");
    // In an ordinary run the variable is not set and the case is skipped; otherwise it would wait
    // for a "release" file that nobody writes.
    if (root == nullptr) GTEST_SKIP() << "run by the cross-process lease test";
    fs::path const folder(root);
    PresetBuilderWorkflow::Lease held(files::file(folder), std::getenv("ORVEX_PRESET_LEASE_KEY"));
    // Written after the lease has been taken, so the other process can treat the file as proof
    // that the lock is held. The lease ends with this function, once "release" appears.
    write_text(folder / "held", "1");
    while (!fs::exists(folder / "release")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST_F(PresetStorage, the_lease_shuts_out_another_process) {
    auto const key = workflow->key(session);
    auto const root = files::path(workflow->root());
    fs::create_directories(root);
    std::string const filter = "--gtest_filter=PresetLeaseHolder.*";
    // Named strings and not temporaries, because the environment list below keeps raw pointers
    // into them until the process is started.
    std::string const root_env = "ORVEX_PRESET_LEASE_ROOT=" + root.string();
    std::string const key_env = "ORVEX_PRESET_LEASE_KEY=" + key;
    std::vector<char*> env;
    // The child gets the full environment of this process plus the two variables that the holder
    // looks for. The list must end with a null pointer, as posix_spawn finds its end that way.
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(root_env.c_str()));
    env.push_back(const_cast<char*>(key_env.c_str()));
    env.push_back(nullptr);
    // On Linux this link gives the path of the running program, so the child is the same test
    // binary, and the filter limits it to the holder case.
    std::string const self = fs::read_symlink("/proc/self/exe").string();
    char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
    // The holder holds from "held" until told to let go (bounded: a holder that never takes
    // the lease fails the case).
    auto const spawned = std::chrono::steady_clock::now();
    while (!fs::exists(root / "held")) {
        if (std::chrono::steady_clock::now() - spawned > std::chrono::seconds(60)) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            // The child is killed and reaped before the test gives up, so that no process is left
            // behind still holding the lease.
            FAIL() << "the other process never took the lease";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Refused after the lock's own 100 ms try, not after waiting for the holder, which holds
    // until released: about 100 ms, well within a second even on a loaded machine.
    auto const started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure([&] { PresetBuilderWorkflow::Lease again(workflow->root(), key); }), kRecovery);
    auto const waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(90)) << "refused without trying the lock";
    EXPECT_LT(waited, std::chrono::seconds(1));
    // Every operation of the account is shut out meanwhile, and writes nothing.
    EXPECT_EQ(failure([&] { workflow->inspect(nullptr); }), kRecovery);
    EXPECT_EQ(failure([&] { workflow->refresh(nullptr, "", nullptr); }), kRecovery);
    // The refused calls did not get as far as the service: the lease is taken before any request
    // is sent.
    EXPECT_EQ(server.count(std::string(kPrefix)), 0u);
    // The same root for another account is free.
    EXPECT_NO_THROW(PresetBuilderWorkflow::Lease(workflow->root(), hex64('e')));
    write_text(root / "release", "1");
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child exits with 0 when its own case passed, so a crash or a failed check in the holder
    // shows up here as well.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // With the holder gone the same key can be leased again, so the earlier refusals came from the
    // held lock and not from the files it leaves behind.
    EXPECT_NO_THROW(PresetBuilderWorkflow::Lease(workflow->root(), key));
}

}  // namespace
}  // namespace orvex::plugin::preset_builder::testing
