#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <juce_cryptography/juce_cryptography.h>

#include "app/backend/files.hpp"
#include "app/backend/tests/support/failure.hpp"
#include "app/fx_builder/build_journal.hpp"
#include "app/fx_builder/tests/journal_fixtures.hpp"
#include "engine/json/json.hpp"

extern char** environ;

namespace orvex::plugin::backend::testing {
namespace {

namespace fs = std::filesystem;

constexpr char const* kHandoffError =
    "Preset Builder data is unavailable, changed or unsupported; your current Pedalboard is unchanged";

// The document of a record with one member of the record object replaced (or removed when
// `value` is empty).
std::string with_member(BuildRecord const& record, std::string const& member, std::optional<json::Value> value) {
    json::Value document = json::parse(BuildJournal::serialize(key(), record), 8);
    json::Object& active = document.asObject().at("active").asObject();
    if (value) active[member] = *value;
    else active.erase(member);
    return json::stringify(document);
}

std::string read_text(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_text(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class Journal : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() / ("orvex-journal-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
    }
    void TearDown() override { fs::remove_all(folder); }
    juce::File builder() const { return files::file(folder / "Builder"); }
    fs::path active() const { return folder / "Builder" / key() / "active-v1.json"; }
    fs::path history() const { return folder / "Builder" / key() / "History"; }

    fs::path folder;
};

TEST(JournalPhases, every_phase_has_its_name_and_survives_a_round_trip) {
    char const* names[] = {"create-sent", "handoff-sent", "ready",    "generation-sent", "generating", "generated",
                           "failed",      "rejected",     "publish-sent", "published",   "installed"};
    for (int i = 0; i <= 10; ++i) {
        SCOPED_TRACE(names[i]);
        auto const phase = static_cast<BuildPhase>(i);
        EXPECT_STREQ(build_phase_name(phase), names[i]);
        auto const record = record_in(phase, i + 1);
        auto const back = BuildJournal::parse(BuildJournal::serialize(key(), record), key());
        ASSERT_TRUE(back);
        EXPECT_EQ(BuildJournal::fingerprint(back), BuildJournal::fingerprint(record));
    }
    EXPECT_STREQ(build_phase_name(static_cast<BuildPhase>(11)), "unknown");
    EXPECT_STREQ(build_phase_name(static_cast<BuildPhase>(-1)), "unknown");
}

TEST(JournalDocument, members_come_out_in_key_byte_order) {
    auto record = record_in(BuildPhase::ready);
    record.preset_handoff = SavedPresetFxHandoff{uuid(2000), uuid(3000), 3, 2, std::string(64, 'c')};
    EXPECT_EQ(BuildJournal::serialize(key(), record),
              "{\"account\":\"" + key() +
                  "\",\"active\":{\"binaryHash\":\"\",\"draftId\":7,\"effectId\":0,\"guid\":\"" + uuid(1001) +
                  "\",\"name\":\"Warm drive\",\"operation\":\"" + uuid(1) +
                  "\",\"phase\":\"ready\",\"presetHandoff\":{\"conversationId\":\"" + uuid(2000) +
                  "\",\"expectedRevision\":3,\"handoffId\":\"" + uuid(3000) + "\",\"promptHash\":\"" +
                  std::string(64, 'c') + "\",\"version\":2},\"version\":\"\"},\"schemaVersion\":1}");
    EXPECT_EQ(BuildJournal::serialize(key(), std::nullopt), "{\"account\":\"" + key() + "\",\"active\":null,\"schemaVersion\":1}");
    EXPECT_FALSE(BuildJournal::parse(BuildJournal::serialize(key(), std::nullopt), key()));
}

TEST(JournalDocument, refuses_documents_that_break_a_rule) {
    std::string const ok = BuildJournal::serialize(key(), record_in(BuildPhase::ready));
    std::string const none = "{\"account\":\"" + key() + "\",\"active\":null";
    auto upper = record_in(BuildPhase::ready);
    upper.operation[0] = 'A';
    auto installed_upper = record_in(BuildPhase::installed);
    installed_upper.binary_hash[5] = 'B';
    auto create_handoff = record_in(BuildPhase::create_sent);
    create_handoff.preset_handoff = SavedPresetFxHandoff{uuid(2000), uuid(3000), 3, 2, std::string(64, 'c')};
    auto bad_revision = record_in(BuildPhase::handoff_sent);
    bad_revision.preset_handoff->expected_revision = 1000001;
    auto bad_prompt_hash = record_in(BuildPhase::handoff_sent);
    bad_prompt_hash.preset_handoff->prompt_hash = "abc";
    struct Case {
        char const* what;
        std::string text;
        std::string error;
    } const cases[] = {
        {"a fourth root member", none + ",\"extra\":1,\"schemaVersion\":1}", kBuilderStateError},
        {"another account", BuildJournal::serialize(key('b'), std::nullopt), kBuilderStateError},
        {"schema 2", none + ",\"schemaVersion\":2}", kBuilderStateError},
        {"schema 1.0", none + ",\"schemaVersion\":1.0}", kBuilderStateError},
        {"over 8 KiB", ok + std::string(8193 - ok.size(), ' '), kBuilderStateError},
        {"phase Ready", with_member(record_in(BuildPhase::ready), "phase", json::Value("Ready")), kBuilderPhaseError},
        {"create-sent with a draft id", with_member(record_in(BuildPhase::create_sent), "draftId", json::Value(3)),
         kBuilderStateError},
        {"ready without guid", with_member(record_in(BuildPhase::ready), "guid", json::Value("")), kBuilderStateError},
        {"handoff-sent without hand-off", with_member(record_in(BuildPhase::handoff_sent), "presetHandoff", std::nullopt),
         kBuilderStateError},
        {"create-sent with hand-off", BuildJournal::serialize(key(), create_handoff), kBuilderStateError},
        {"published with effect id 0", with_member(record_in(BuildPhase::published), "effectId", json::Value(0)),
         kBuilderStateError},
        {"published without version", with_member(record_in(BuildPhase::published), "version", json::Value("")),
         kBuilderStateError},
        {"installed with an upper-case hash", BuildJournal::serialize(key(), installed_upper), kBuilderStateError},
        {"generated with a hash",
         with_member(record_in(BuildPhase::generated), "binaryHash", json::Value(std::string(64, 'b'))), kBuilderStateError},
        {"nil operation",
         with_member(record_in(BuildPhase::ready), "operation", json::Value("00000000-0000-0000-0000-000000000000")),
         kBuilderStateError},
        {"upper-case operation", BuildJournal::serialize(key(), upper), kBuilderStateError},
        {"name of 257 bytes", with_member(record_in(BuildPhase::ready), "name", json::Value(std::string(257, 'n'))),
         kBuilderStateError},
        {"name with a tab", with_member(record_in(BuildPhase::ready), "name", json::Value("a\tb")), kBuilderStateError},
        {"id above 2^31-1", with_member(record_in(BuildPhase::ready), "draftId", json::Value(std::uint64_t{2147483648u})),
         kBuilderStateError},
        {"a ninth member", with_member(record_in(BuildPhase::ready), "extra", json::Value(1)), kBuilderStateError},
        {"hand-off revision out of range", BuildJournal::serialize(key(), bad_revision), kHandoffError},
        {"hand-off prompt hash", BuildJournal::serialize(key(), bad_prompt_hash), kBuilderStateError},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(failure([&] { BuildJournal::parse(c.text, key()); }), c.error);
    }
    // A missing member or one of another type fails with the value's own error, not the journal's.
    EXPECT_NE(failure([&] { BuildJournal::parse(with_member(record_in(BuildPhase::ready), "name", json::Value(3)), key()); }),
              kBuilderStateError);
    EXPECT_NE(failure([&] { BuildJournal::parse(with_member(record_in(BuildPhase::ready), "name", std::nullopt), key()); }),
              "accepted");
    EXPECT_EQ(failure([&] { BuildJournal::parse(ok, "ABC"); }), kBuilderStateError);
}

TEST(JournalDocument, accepts_the_edges_of_every_limit) {
    auto record = record_in(BuildPhase::installed);
    record.name.clear();
    while (record.name.size() + 2 <= 256) record.name += "\xc3\xa9";
    record.version = std::string(64, '9');
    record.draft_id = 2147483647u;
    record.effect_id = 2147483647u;
    EXPECT_EQ(BuildJournal::parse(BuildJournal::serialize(key(), record), key())->name, record.name);
}

TEST(JournalFingerprint, covers_the_record_only) {
    auto const empty = juce::SHA256(juce::String("no-active-draft").toUTF8()).toHexString().toStdString();
    EXPECT_EQ(BuildJournal::fingerprint(std::nullopt), empty);
    auto a = record_in(BuildPhase::ready);
    auto b = a;
    b.name = "Warm drive 2";
    EXPECT_NE(BuildJournal::fingerprint(a), BuildJournal::fingerprint(b));
    EXPECT_EQ(BuildJournal::fingerprint(a).size(), 64u);
}

TEST_F(Journal, reads_writes_and_keeps_the_previous_file_on_a_refused_write) {
    BuildJournal const journal(builder(), key());
    EXPECT_FALSE(journal.read());
    EXPECT_FALSE(fs::exists(folder / "Builder"));  // construction and reading create nothing
    journal.write(record_in(BuildPhase::generation_sent));
    EXPECT_EQ(journal.read()->phase, BuildPhase::generation_sent);
    EXPECT_EQ(fs::status(active()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(active().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    std::string const before = read_text(active());
    auto bad = record_in(BuildPhase::published);
    bad.effect_id = 0;
    EXPECT_EQ(failure([&] { journal.write(bad); }), kBuilderStateError);
    EXPECT_EQ(read_text(active()), before);
    journal.write(std::nullopt);
    EXPECT_FALSE(journal.read());
    write_text(active(), "");
    EXPECT_NE(failure([&] { journal.read(); }), "accepted");  // the bounded reader refuses an empty file
}

TEST_F(Journal, refuses_linked_or_foreign_folders) {
    fs::create_directories(folder / "real");
    fs::create_symlink(folder / "real", folder / "Builder");
    EXPECT_EQ(failure([&] { BuildJournal(builder(), key()); }), kBuilderStateError);
    fs::remove(folder / "Builder");
    write_text(folder / "Builder", "x");
    EXPECT_EQ(failure([&] { BuildJournal(builder(), key()); }), kBuilderStateError);
    fs::remove(folder / "Builder");
    fs::create_directories(folder / "Builder");
    fs::create_symlink(folder / "real", folder / "Builder" / key());
    EXPECT_EQ(failure([&] { BuildJournal(builder(), key()); }), kBuilderStateError);
    EXPECT_EQ(failure([&] { BuildJournal(builder(), "short"); }), kBuilderStateError);
}

TEST_F(Journal, archive_files_finished_builds_and_clears_the_active_one) {
    BuildJournal const journal(builder(), key());
    for (auto phase : {BuildPhase::create_sent, BuildPhase::handoff_sent, BuildPhase::ready, BuildPhase::generation_sent,
                       BuildPhase::generating, BuildPhase::rejected, BuildPhase::publish_sent}) {
        SCOPED_TRACE(build_phase_name(phase));
        journal.write(record_in(BuildPhase::ready));
        EXPECT_EQ(failure([&] { journal.archive(record_in(phase)); }), kBuilderStateError);
        EXPECT_TRUE(journal.read());
    }
    EXPECT_FALSE(fs::exists(history()));
    int n = 1;
    for (auto phase : {BuildPhase::generated, BuildPhase::failed, BuildPhase::published, BuildPhase::installed}) {
        auto const record = record_in(phase, ++n);
        journal.write(record);
        journal.archive(record);
        EXPECT_FALSE(journal.read());
        EXPECT_EQ(BuildJournal::parse(read_text(history() / (record.operation + ".json")), key())->phase, phase);
    }
}

TEST_F(Journal, a_full_history_drops_its_oldest_build_instead_of_locking_the_account_out) {
    BuildJournal const journal(builder(), key());
    auto const start = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (int i = 1; i <= 130; ++i) {
        auto const record = record_in(BuildPhase::generated, i);
        journal.write(record);
        journal.archive(record);
        // Distinct, increasing times: the file system's clock may be coarse.
        fs::last_write_time(history() / (record.operation + ".json"), start + std::chrono::seconds(i));
    }
    std::size_t count = 0;
    for (auto const& entry : fs::directory_iterator(history())) {
        (void)entry;
        ++count;
    }
    EXPECT_EQ(count, 128u);
    EXPECT_FALSE(fs::exists(history() / (uuid(1) + ".json")));
    EXPECT_FALSE(fs::exists(history() / (uuid(2) + ".json")));
    EXPECT_TRUE(fs::exists(history() / (uuid(3) + ".json")));
    EXPECT_TRUE(fs::exists(history() / (uuid(130) + ".json")));
    // Archiving a build that is already filed replaces it and drops nothing.
    auto const again = record_in(BuildPhase::failed, 130);
    journal.archive(again);
    EXPECT_TRUE(fs::exists(history() / (uuid(3) + ".json")));
    // Equal times fall back to the name.
    for (auto const& entry : fs::directory_iterator(history())) fs::last_write_time(entry.path(), start);
    journal.archive(record_in(BuildPhase::generated, 131));
    EXPECT_FALSE(fs::exists(history() / (uuid(3) + ".json")));
    EXPECT_TRUE(fs::exists(history() / (uuid(4) + ".json")));
}

TEST_F(Journal, a_linked_history_is_refused) {
    BuildJournal const journal(builder(), key());
    fs::create_directories(folder / "elsewhere");
    fs::create_directories(history().parent_path());
    fs::create_symlink(folder / "elsewhere", history());
    auto const record = record_in(BuildPhase::generated);
    journal.write(record);
    EXPECT_EQ(failure([&] { journal.archive(record); }), kBuilderStateError);
    EXPECT_TRUE(journal.read());
    EXPECT_TRUE(fs::is_empty(folder / "elsewhere"));
}

TEST_F(Journal, leases_exclude_each_other_within_the_process_whatever_the_account) {
    BuildJournal::Lease const held(builder(), key());
    // Each attempt runs on a thread of its own: the holder never locks its mutex twice.
    auto attempt = [&](std::string const& account) {
        std::string result;
        std::thread([&] { result = failure([&] { BuildJournal::Lease again(builder(), account); }); }).join();
        return result;
    };
    auto const started = std::chrono::steady_clock::now();
    EXPECT_EQ(attempt(key()), kBuilderBusy);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
    EXPECT_EQ(attempt(key('b')), kBuilderBusy);
    EXPECT_EQ(failure([&] { BuildJournal::Lease bad(builder(), "xyz"); }), kBuilderStateError);
}

// Run only as the second process of the next test: holds the lease until told to let go.
TEST(JournalLeaseHolder, holds_the_lease_for_another_process) {
    char const* root = std::getenv("ORVEX_FX_LEASE_ROOT");
    if (root == nullptr) GTEST_SKIP() << "run by the cross-process lease test";
    fs::path const folder(root);
    BuildJournal::Lease held(files::file(folder / "Builder"), key());
    write_text(folder / "held", "1");
    while (!fs::exists(folder / "release")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST_F(Journal, a_lease_held_by_another_process_makes_an_operation_busy) {
    fs::create_directories(folder);
    std::string const filter = "--gtest_filter=JournalLeaseHolder.*";
    std::string const root_env = "ORVEX_FX_LEASE_ROOT=" + folder.string();
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(root_env.c_str()));
    env.push_back(nullptr);
    std::string const self = fs::read_symlink("/proc/self/exe").string();
    char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
    while (!fs::exists(folder / "held")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The lease waits its 100 ms for the other process and gives up; the upper bound
    // leaves room for a loaded machine and still catches a longer wait.
    auto const started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure([&] { BuildJournal::Lease again(builder(), key()); }), kBuilderBusy);
    auto const waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(100));
    EXPECT_LT(waited, std::chrono::milliseconds(250));
    EXPECT_NO_THROW(BuildJournal::Lease(builder(), key('d')));  // another account is free
    write_text(folder / "release", "1");
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NO_THROW(BuildJournal::Lease(builder(), key()));
}

}  // namespace
}  // namespace orvex::plugin::backend::testing
