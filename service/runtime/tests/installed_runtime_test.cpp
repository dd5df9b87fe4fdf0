// The installed runtime and native ARM sysroot checks against generated trees.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "service/refusal.hpp"
#include "service/runtime/installed_runtime.hpp"
#include "service/runtime/tests/runtime_tree.hpp"

namespace orvex::service {
namespace {

using testing::digest_of_file;
using testing::digest_of_text;
using testing::RuntimeTree;
using testing::write_text;
using orvex::json::Object;
using orvex::json::Value;

// Runs the runtime and sysroot checks against generated trees, first intact and then with
// something broken. A table row changes a new tree through a lambda, and the check's result is
// reduced to a string: the exception text or "accepted". Because refusals share one text, a row
// has to leave the rest of the tree consistent, which is why many of them rewrite the manifest
// after touching a file. One test reads the logged detail instead, to show which rule refused.
const std::string kInvalid(kInstalledEngineInvalid);
// Has the length of a SHA-256 in hex but belongs to no file here. A tree without the adapter is
// not affected by it; a tree that lists the adapter is refused.
const std::string kAdapterIdentity(64, 'c');

// Turns a throw or a normal return into text that EXPECT_EQ can compare and print. "accepted"
// cannot be mistaken for the refusal text.
std::string outcome(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "accepted";
}

// Drops the returned runtime; tests that look at its fields call the function directly.
std::string verify(const RuntimeTree& tree) {
    return outcome([&] { verify_installed_runtime(tree.root(), kAdapterIdentity); });
}

TEST(InstalledRuntime, accepts_a_generated_native_arm_tree) {
    RuntimeTree tree(2);
    const InstalledRuntime runtime = verify_installed_runtime(tree.root(), kAdapterIdentity);
    // The verifier works below the canonical root, so the expected paths start from runtime.root,
    // which may be spelled differently from tree.root().
    EXPECT_EQ(runtime.root, std::filesystem::canonical(tree.root()));
    EXPECT_EQ(runtime.service, runtime.root / "bin/orvex-plugin-service-boundary");
    EXPECT_EQ(runtime.native_arm_helper, runtime.root / "bin/orvex-native-arm-worker");
    EXPECT_EQ(runtime.native_arm_helper_sha256, digest_of_file(tree.root() / "bin/orvex-native-arm-worker"));
    EXPECT_EQ(runtime.native_arm_sysroot, runtime.root / "NativeArmSysroot");
    EXPECT_EQ(runtime.native_arm_sysroot_manifest_sha256, tree.sysroot_manifest_digest());
    // The field holds the guest program's digest, not that of the sysroot manifest, which has a
    // field of its own above.
    EXPECT_EQ(runtime.verified_sysroot, digest_of_file(tree.sysroot() / "work/fxguest"));
    EXPECT_EQ(runtime.version, "1.4.2");
    EXPECT_EQ(runtime.release_channel, "internal-rc");
    EXPECT_EQ(runtime.maximum_realtime_clients, 4u);
    EXPECT_EQ(runtime.runtime_idle_timeout_ms, 30000u);
    EXPECT_FALSE(runtime.runtime_pool);
    // Empty paths are how the result says that a part is absent: qemu belongs to schema 1, and the
    // tree lists neither the model worker nor the adapter.
    EXPECT_TRUE(runtime.qemu.empty());
    EXPECT_TRUE(runtime.native_model_helper.empty());
    EXPECT_TRUE(runtime.renderer_adapter.empty());
}

TEST(InstalledRuntime, accepts_optional_parts_and_the_appliance_layout) {
    {
        RuntimeTree tree(2);
        write_text(tree.root() / "bin/orvex-native-model-worker", "model worker\n", 0755);
        // Written as 0644 because an execute bit on the adapter is refused, unlike on the worker
        // next to it.
        write_text(tree.root() / "model-adapters/orvex-veltrix-ir.so", "adapter\n", 0644);
        ::chmod((tree.root() / "model-adapters").c_str(), 0755);
        // Taken after both files are written, so that they are listed. The model runtime key must
        // then be added, since worker and key are accepted only together.
        Object object = tree.manifest_object();
        object.emplace("nativeModelRuntime", Value("native-nam-a2-nano-v1"));
        object.emplace("runtimePool", Value("machine-scaled-v1"));
        tree.write_manifest(object);
        // Passing the file's real digest as the expected identity is what lets this tree be
        // accepted. The later call through verify() expects kAdapterIdentity and is refused for
        // that reason.
        const std::string adapter = digest_of_file(tree.root() / "model-adapters/orvex-veltrix-ir.so");
        const InstalledRuntime runtime = verify_installed_runtime(tree.root(), adapter);
        EXPECT_EQ(runtime.native_model_helper, runtime.root / "bin/orvex-native-model-worker");
        EXPECT_EQ(runtime.native_model_helper_sha256, digest_of_file(tree.root() / "bin/orvex-native-model-worker"));
        EXPECT_EQ(runtime.renderer_adapter, runtime.root / "model-adapters/orvex-veltrix-ir.so");
        EXPECT_TRUE(runtime.runtime_pool);
        // The adapter must carry the build's identity and no execute bit.
        EXPECT_EQ(verify(tree), kInvalid);
        ::chmod((tree.root() / "model-adapters/orvex-veltrix-ir.so").c_str(), 0755);
        // Uses the matching identity again, so the execute permission is the only thing left to
        // refuse.
        EXPECT_EQ(outcome([&] { verify_installed_runtime(tree.root(), adapter); }), kInvalid);
    }
    RuntimeTree appliance(1);
    const InstalledRuntime runtime = verify_installed_runtime(appliance.root(), kAdapterIdentity);
    EXPECT_EQ(runtime.qemu, runtime.root / "bin/qemu-system-aarch64");
    EXPECT_EQ(runtime.appliance, runtime.root / "appliance");
    // The ARM fields stay empty for schema 1, and the sysroot check is not run for it.
    EXPECT_TRUE(runtime.native_arm_helper.empty());
    EXPECT_TRUE(runtime.verified_sysroot.empty());
}

// One row of the table: the label shown on failure, the schema of the tree to build, and the
// change that must turn it from accepted to refused.
struct Breakage {
    const char* name;
    int schema;
    std::function<void(RuntimeTree&)> apply;
};

// Changes the manifest alone. The files stay as they were, so a row can make the two disagree.
void edit(RuntimeTree& tree, const std::function<void(Object&)>& change) {
    Object object = tree.manifest_object();
    change(object);
    tree.write_manifest(object);
}

// Returns a reference into the given manifest, so an assignment through it changes that object. An
// unknown path throws while the tree is being changed, outside outcome(), so the test fails
// instead of counting the exception as a refusal.
Object& file_entry(Object& manifest, std::string_view path) {
    for (Value& entry : manifest["files"].asArray()) {
        if (entry.asObject()["path"].asString() == path) return entry.asObject();
    }
    throw std::logic_error("no such entry");
}

// Our Linux additions: the sandbox launcher in bin/ and the worker start limit.
TEST(InstalledRuntime, admits_the_sandbox_launcher_and_a_bounded_worker_start_limit) {
    RuntimeTree tree(2);
    // The state without the additions comes first: an empty path and 0 stand for "not given".
    EXPECT_TRUE(verify_installed_runtime(tree.root(), kAdapterIdentity).native_arm_sandbox.empty());
    EXPECT_EQ(verify_installed_runtime(tree.root(), kAdapterIdentity).worker_create_timeout_ms, 0u);
    write_text(tree.root() / "bin/orvex-native-arm-sandbox", "launcher\n", 0755);
    // The launcher must be listed before it counts; without this the walk would refuse it as an
    // unlisted file.
    tree.write_manifest();
    const InstalledRuntime runtime = verify_installed_runtime(tree.root(), kAdapterIdentity);
    EXPECT_EQ(runtime.native_arm_sandbox, runtime.root / "bin/orvex-native-arm-sandbox");
    // Both sides of both limits: 999 and 1000, 300000 and 300001.
    for (const auto& [value, accepted] : std::vector<std::pair<std::uint64_t, bool>>{
             {999, false}, {1000, true}, {300000, true}, {300001, false}}) {
        // Fetched anew in each round, because emplace leaves an existing key alone and would keep
        // the previous value.
        Object object = tree.manifest_object();
        object.emplace("workerCreateTimeoutMs", Value(value));
        tree.write_manifest(object);
        SCOPED_TRACE(value);
        if (accepted) {
            EXPECT_EQ(verify_installed_runtime(tree.root(), kAdapterIdentity).worker_create_timeout_ms, value);
        } else {
            EXPECT_EQ(verify(tree), kInvalid);
        }
    }
    // The appliance's launcher belongs to the appliance layout only.
    write_text(tree.root() / "bin/orvex-appliance-sandbox", "launcher\n", 0755);
    // With the launcher listed, the schema 2 allow-list refuses it, not the search for unlisted
    // files.
    tree.write_manifest();
    EXPECT_EQ(verify(tree), kInvalid);
}

// What the log is told besides the one text: the path and the rule.
TEST(InstalledRuntime, refusals_name_the_path_and_the_rule) {
    const auto detail_of = [](const RuntimeTree& tree) {
        try {
            verify_installed_runtime(tree.root(), kAdapterIdentity);
        } catch (const std::exception& error) {
            // EXPECT and not ASSERT: the ASSERT macros return without a value, which a lambda that
            // returns a string does not allow.
            EXPECT_EQ(std::string(error.what()), kInvalid);
            return refusal_detail(error);
        }
        return std::string("accepted");
    };
    struct Case {
        const char* name;
        std::function<void(RuntimeTree&)> apply;
        // A function and not a fixed string, because the message holds the path of a tree that
        // does not exist until the loop builds it.
        std::function<std::string(const RuntimeTree&)> expected;
    };
    const std::vector<Case> cases{
        {"changed byte", [](RuntimeTree& t) { write_text(t.root() / "licenses/LICENSE.txt", "licence texT\n"); },
         [](const RuntimeTree& t) { return (t.root() / "licenses/LICENSE.txt").string() + ": SHA-256 differs from runtime.json"; }},
        {"unlisted file", [](RuntimeTree& t) { write_text(t.root() / "bin/.hidden", "x"); },
         [](const RuntimeTree& t) { return (t.root() / "bin/.hidden").string() + ": not listed in runtime.json"; }},
        {"group-writable directory", [](RuntimeTree& t) { ::chmod((t.root() / "bin").c_str(), 0775); },
         [](const RuntimeTree& t) { return (t.root() / "bin").string() + ": writable by its group or others (mode 0775)"; }},
        {"changed sysroot file",
         [](RuntimeTree& t) {
             // runtime.json is rewritten to match the changed program, so its own checks pass and
             // the sysroot manifest is left to find the difference.
             write_text(t.sysroot() / "work/fxguest", "fxguest program!\n", 0755);
             t.write_manifest();
         },
         [](const RuntimeTree& t) { return (t.sysroot() / "work/fxguest").string() + ": SHA-256 differs from the sysroot manifest"; }},
        {"key out of range", [](RuntimeTree& t) { edit(t, [](Object& o) { o["runtimeIdleTimeoutMs"] = Value(std::uint64_t{99}); }); },
         [](const RuntimeTree&) { return std::string("runtime.json: \"runtimeIdleTimeoutMs\" must be a plain integer from 100 to 600000"); }},
    };
    // A new tree for each row, so that one change cannot carry over into the next. The expected
    // text is worked out after the change, from the same tree.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeTree tree(2);
        c.apply(tree);
        EXPECT_EQ(detail_of(tree), c.expected(tree));
    }
}

// The shared text does not tell which rule refused. A new row should therefore break one rule and
// keep the others satisfied, or it may pass for the wrong reason.
TEST(InstalledRuntime, refuses_every_broken_rule_with_the_one_text) {
    const std::vector<Breakage> cases{
        {"hidden file left behind", 2, [](RuntimeTree& t) { write_text(t.root() / "bin/.DS_Store", "x"); }},
        {"link in place of a listed file", 2,
         [](RuntimeTree& t) {
             // The file makes way first, as a link cannot be created over an existing name. The
             // listed path still exists, but as a link.
             std::filesystem::remove(t.root() / "licenses/LICENSE.txt");
             std::filesystem::create_symlink("/etc/hostname", t.root() / "licenses/LICENSE.txt");
         }},
        {"link in place of a directory", 2,
         [](RuntimeTree& t) {
             // The directory is moved out of the tree and linked back, so its files can still be
             // reached with the right content. What is wrong is the link itself.
             std::filesystem::rename(t.root() / "licenses", t.root() / "../licenses");
             std::filesystem::create_directory_symlink(t.root() / "../licenses", t.root() / "licenses");
         }},
        {"group-writable listed file", 2,
         [](RuntimeTree& t) { ::chmod((t.root() / "licenses/LICENSE.txt").c_str(), 0664); }},
        {"group-writable directory", 2, [](RuntimeTree& t) { ::chmod((t.root() / "bin").c_str(), 0775); }},
        {"file owned by another user", 2,
         [](RuntimeTree& t) {
             // Giving a file to another user normally needs root. Where that is not allowed the
             // row throws and the test fails; it is not skipped.
             if (::lchown((t.root() / "licenses/LICENSE.txt").c_str(), 54321, 54321) != 0) throw std::runtime_error("chown");
         }},
        {"manifest of 131073 bytes", 2,
         [](RuntimeTree& t) {
             edit(t, [](Object& o) { o["version"] = Value("1"); });
             std::string text = orvex::json::stringify(Value(t.manifest_object()));
             // Spaces go in just before the closing brace, where JSON permits them, so the text
             // still parses and is one byte over the limit. A text of 2000 bytes would get 129073
             // spaces.
             text.insert(text.size() - 1, std::string(131073 - text.size(), ' '));
             write_text(t.root() / "runtime.json", text);
         }},
        {"schema 1 manifest of 65537 bytes", 1,
         [](RuntimeTree& t) {
             std::string text = orvex::json::stringify(Value(t.manifest_object()));
             // 65537 is well below the general limit of 131072, so the smaller one for schema 1 is
             // what this row exercises.
             text.insert(text.size() - 1, std::string(65537 - text.size(), ' '));
             write_text(t.root() / "runtime.json", text);
         }},
        {"idle time-out 99", 2, [](RuntimeTree& t) { edit(t, [](Object& o) { o["runtimeIdleTimeoutMs"] = Value(99); }); }},
        {"clients 0", 2, [](RuntimeTree& t) { edit(t, [](Object& o) { o["maximumRealtimeClients"] = Value(0); }); }},
        {"clients 17", 2, [](RuntimeTree& t) { edit(t, [](Object& o) { o["maximumRealtimeClients"] = Value(17); }); }},
        {"clients not canonical", 2,
         [](RuntimeTree& t) {
             // Edited as text because the spelling is what matters: "4.0" equals 4 but is not a
             // canonical integer. Were the text not found, replace() would throw out_of_range and
             // the test would fail.
             std::string text = orvex::json::stringify(Value(t.manifest_object()));
             const std::string from = "\"maximumRealtimeClients\":4";
             text.replace(text.find(from), from.size(), from + ".0");
             write_text(t.root() / "runtime.json", text);
         }},
        {"version with a letter", 2, [](RuntimeTree& t) { edit(t, [](Object& o) { o["version"] = Value("1.4a"); }); }},
        {"version with a hyphen", 2, [](RuntimeTree& t) { edit(t, [](Object& o) { o["version"] = Value("1-4"); }); }},
        {"unknown key", 2, [](RuntimeTree& t) { edit(t, [](Object& o) { o["extra"] = Value("x"); }); }},
        {"appliance key in schema 2", 2, [](RuntimeTree& t) { edit(t, [](Object& o) { o["qemu"] = Value("bin/qemu-system-aarch64"); }); }},
        {"wrong product", 2, [](RuntimeTree& t) { edit(t, [](Object& o) { o["product"] = Value("Other"); }); }},
        {"wrong channel", 2, [](RuntimeTree& t) { edit(t, [](Object& o) { o["releaseChannel"] = Value("beta"); }); }},
        {"model worker without its runtime key", 2,
         [](RuntimeTree& t) {
             // The worker is on disk and listed, which leaves the absent nativeModelRuntime key as
             // the fault.
             write_text(t.root() / "bin/orvex-native-model-worker", "m\n", 0755);
             t.write_manifest();
         }},
        {"model runtime key without the worker", 2,
         [](RuntimeTree& t) { edit(t, [](Object& o) { o["nativeModelRuntime"] = Value("native-nam-a2-nano-v1"); }); }},
        {"unsupported pool", 2, [](RuntimeTree& t) { edit(t, [](Object& o) { o["runtimePool"] = Value("fixed"); }); }},
        {"size off by one", 2,
         [](RuntimeTree& t) {
             edit(t, [](Object& o) {
                 Object& e = file_entry(o, "licenses/LICENSE.txt");
                 // Raises the listed size by one and leaves digest and file alone, so the size
                 // comparison refuses before the file is hashed.
                 e["bytes"] = Value(std::uint64_t(e["bytes"].asNumber()) + 1);
             });
         }},
        {"changed byte of a file", 2,
         [](RuntimeTree& t) { write_text(t.root() / "licenses/LICENSE.txt", "licence texT\n"); }},
        {"dot-dot component", 2,
         [](RuntimeTree& t) { edit(t, [](Object& o) { file_entry(o, "licenses/LICENSE.txt")["path"] = Value("licenses/../bin/x"); }); }},
        {"double slash", 2,
         [](RuntimeTree& t) { edit(t, [](Object& o) { file_entry(o, "licenses/LICENSE.txt")["path"] = Value("licenses//LICENSE.txt"); }); }},
        {"path outside the allow-list", 2,
         [](RuntimeTree& t) {
             // File and list agree here, so it is the allow-list that turns the path down.
             write_text(t.root() / "bin/helper", "h\n", 0755);
             t.write_manifest();
         }},
        {"duplicate path", 2,
         [](RuntimeTree& t) {
             edit(t, [](Object& o) {
                 auto& files = o["files"].asArray();
                 // Adds an exact copy of a valid entry, so nothing but the repetition is wrong
                 // with it.
                 files.push_back(files.front());
             });
         }},
        {"upper-case digest", 2,
         [](RuntimeTree& t) {
             edit(t, [](Object& o) {
                 Object& e = file_entry(o, "licenses/LICENSE.txt");
                 std::string d = e["sha256"].asString();
                 // toupper takes an int that must fit an unsigned char, hence the cast. The value
                 // is still the right digest; the lower-case rule refuses it.
                 for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                 e["sha256"] = Value(d);
             });
         }},
        {"helper digest disagrees", 2,
         [](RuntimeTree& t) { edit(t, [](Object& o) { o["nativeArmHelperSha256"] = Value(std::string(64, 'd')); }); }},
        {"sysroot manifest digest disagrees", 2,
         [](RuntimeTree& t) { edit(t, [](Object& o) { o["nativeArmSysrootManifestSha256"] = Value(std::string(64, 'd')); }); }},
        {"missing required helper", 2,
         [](RuntimeTree& t) {
             // The object is taken while the worker still exists, then the file and its entry are
             // both removed. List and tree agree again, so the refusal comes from the worker being
             // required.
             Object o = t.manifest_object();
             std::filesystem::remove(t.root() / "bin/orvex-native-arm-worker");
             auto& files = o["files"].asArray();
             std::erase_if(files, [](const Value& e) { return e.asObject().at("path").asString() == "bin/orvex-native-arm-worker"; });
             t.write_manifest(o);
         }},
        {"listed file missing", 2,
         [](RuntimeTree& t) {
             // Here the entry stays and the file goes, the reverse of an unlisted file.
             const Object o = t.manifest_object();
             std::filesystem::remove(t.root() / "licenses/LICENSE.txt");
             t.write_manifest(o);
         }},
        {"missing appliance file", 1,
         [](RuntimeTree& t) {
             // The manifest is written again after the removal, so the missing name appears
             // neither on disk nor in the list. The schema 1 requirements have to notice it.
             std::filesystem::remove(t.root() / "appliance/vmlinuz");
             t.write_manifest();
         }},
        {"not JSON object", 2, [](RuntimeTree& t) { write_text(t.root() / "runtime.json", "[1]"); }},
        {"empty manifest", 2, [](RuntimeTree& t) { write_text(t.root() / "runtime.json", ""); }},
    };
    for (const Breakage& breakage : cases) {
        SCOPED_TRACE(breakage.name);
        RuntimeTree tree(breakage.schema);
        // Shows that the tree was good before the change, so the refusal afterwards is due to the
        // change. ASSERT stops the test if that does not hold.
        ASSERT_EQ(verify(tree), "accepted");
        breakage.apply(tree);
        EXPECT_EQ(verify(tree), kInvalid);
    }
    RuntimeTree tree(2);
    // A relative path is refused before the disk is looked at, so no such directory has to exist.
    EXPECT_EQ(outcome([&] { verify_installed_runtime("relative/Engine", kAdapterIdentity); }), kInvalid);
    // Broken JSON is the exception to the one text: the file passes the size and permission
    // checks, then the parser's own error comes through.
    write_text(tree.root() / "runtime.json", "{\"schemaVersion\":");
    EXPECT_THROW(verify_installed_runtime(tree.root(), kAdapterIdentity), orvex::json::ParseError);
}

// Calls the sysroot check on its own, without runtime.json, passing the manifest digest that the
// other tests take from there.
TEST(NativeArmSysroot, accepts_the_assembled_sysroot_and_returns_the_guest_digest) {
    RuntimeTree tree(2);
    EXPECT_EQ(verify_native_arm_sysroot(tree.sysroot(), tree.sysroot_manifest_digest()),
              digest_of_file(tree.sysroot() / "work/fxguest"));
    // The assembled libraries are plain files: the package's links were resolved.
    EXPECT_FALSE(std::filesystem::is_symlink(tree.sysroot() / "lib/libstdc++.so.6"));
}

TEST(NativeArmSysroot, refuses_every_broken_manifest_or_tree) {
    // Replaces the first match in a copy of the text. It throws when there is none, so a row
    // cannot pass with an unchanged manifest.
    const auto replace = [](std::string text, std::string_view from, std::string_view to) {
        const auto at = text.find(from);
        if (at == std::string::npos) throw std::logic_error("no such text");
        return text.replace(at, from.size(), to);
    };
    const std::vector<std::pair<const char*, std::function<void(RuntimeTree&)>>> cases{
        {"no final line feed", [](RuntimeTree& t) { std::string s = t.sysroot_manifest_text(); s.pop_back(); t.write_sysroot_manifest(s); }},
        {"wrong first line", [&](RuntimeTree& t) { t.write_sysroot_manifest(replace(t.sysroot_manifest_text(), "-v2", "-v3")); }},
        {"entries out of order",
         [&](RuntimeTree& t) {
             // Takes the usr line out and puts it back ahead of lib. The entries stay the same and
             // just their order is wrong.
             std::string s = t.sysroot_manifest_text();
             s = replace(s, "directory\t-\tusr\n", "");
             s = replace(s, "directory\t-\tlib\n", "directory\t-\tusr\ndirectory\t-\tlib\n");
             t.write_sysroot_manifest(s);
         }},
        {"unlisted file", [](RuntimeTree& t) { write_text(t.sysroot() / "usr/extra", "x"); }},
        {"listed file missing", [](RuntimeTree& t) { std::filesystem::remove(t.sysroot() / "lib/libm.so.6"); }},
        {"file entry with a dash",
         [&](RuntimeTree& t) {
             const std::string d = digest_of_file(t.sysroot() / "lib/libm.so.6");
             // Swaps the library's digest for the dash that directory entries carry; the file
             // itself is untouched.
             t.write_sysroot_manifest(replace(t.sysroot_manifest_text(), "file\t" + d, "file\t-"));
         }},
        {"directory entry with a digest",
         [&](RuntimeTree& t) { t.write_sysroot_manifest(replace(t.sysroot_manifest_text(), "directory\t-\tusr", "directory\t" + std::string(64, 'a') + "\tusr")); }},
        {"other path under work",
         [](RuntimeTree& t) {
             // The extra file is written and listed, so the rule on paths below work/ is what
             // refuses it.
             write_text(t.sysroot() / "work/other", "x");
             t.write_sysroot_manifest();
         }},
        {"guest program not listed as a file",
         [&](RuntimeTree& t) {
             // Removes the guest's line while the program stays on disk. The check has to return
             // the digest from that line, so it cannot do without it.
             const std::string d = digest_of_file(t.sysroot() / "work/fxguest");
             t.write_sysroot_manifest(replace(t.sysroot_manifest_text(), "file\t" + d + "\twork/fxguest\n", ""));
         }},
        {"changed byte of a library",
         [](RuntimeTree& t) {
             // Opened for reading and writing so that the file is not truncated. One byte at
             // offset 100 is overwritten and the manifest left as it was, so the digest no longer
             // fits.
             std::fstream f(t.sysroot() / "lib/libc.so.6", std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(100);
             f.put('\x5a');
         }},
        {"link in the sysroot",
         [](RuntimeTree& t) {
             // The link points to a real library beside it and the manifest is written again;
             // being a link is enough to be refused.
             std::filesystem::create_symlink("libc.so.6", t.sysroot() / "lib/libc.so");
             t.write_sysroot_manifest();
         }},
        {"empty file", [](RuntimeTree& t) { write_text(t.sysroot() / "usr/empty", ""); t.write_sysroot_manifest(); }},
        {"empty line", [&](RuntimeTree& t) { t.write_sysroot_manifest(replace(t.sysroot_manifest_text(), "\n", "\n\n")); }},
        {"manifest listed in itself",
         [&](RuntimeTree& t) {
             // A manifest cannot state its own digest, because writing it in would change it; 64
             // letters "a" stand in its place.
             t.write_sysroot_manifest(t.sysroot_manifest_text() + "file\t" + std::string(64, 'a') + "\torvex-runtime/files.sha256\n");
         }},
        {"writable by group", [](RuntimeTree& t) { ::chmod((t.sysroot() / "lib").c_str(), 0775); }},
    };
    for (const auto& [name, apply] : cases) {
        SCOPED_TRACE(name);
        RuntimeTree tree(2);
        // Runs outside outcome(), so an exception from the change itself fails the test and is not
        // taken for a refusal.
        apply(tree);
        // A test that rewrites the manifest passes its new digest: the refusal is the tree's.
        EXPECT_EQ(outcome([&] { verify_native_arm_sysroot(tree.sysroot(), tree.sysroot_manifest_digest()); }), kInvalid);
    }
    RuntimeTree tree(2);
    // Three bad arguments against an intact tree: a well-formed digest that does not match, a text
    // that is no digest, and a relative path with the right digest.
    EXPECT_EQ(outcome([&] { verify_native_arm_sysroot(tree.sysroot(), std::string(64, 'a')); }), kInvalid);
    EXPECT_EQ(outcome([&] { verify_native_arm_sysroot(tree.sysroot(), "ABC"); }), kInvalid);
    EXPECT_EQ(outcome([&] { verify_native_arm_sysroot("NativeArmSysroot", tree.sysroot_manifest_digest()); }), kInvalid);
    // A change of one byte of the manifest itself changes its digest.
    const std::string digest = tree.sysroot_manifest_digest();
    tree.write_sysroot_manifest(tree.sysroot_manifest_text() + "");
    std::string text = tree.sysroot_manifest_text();
    // The last byte is the line feed that the format demands, so the one before it is changed: the
    // final line stays complete and the text keeps its length.
    text[text.size() - 2] = 'X';
    tree.write_sysroot_manifest(text);
    // Passes the digest taken before the edit, unlike the table above, so the altered manifest no
    // longer matches it.
    EXPECT_EQ(outcome([&] { verify_native_arm_sysroot(tree.sysroot(), digest); }), kInvalid);
}

TEST(InstalledUserEffectLibrary, lies_under_the_account_home_and_not_the_environment) {
    const char* saved = std::getenv("HOME");
    ::setenv("HOME", "/nonexistent-home", 1);
    // Called while HOME holds a made-up folder, so a result built from that variable would show
    // it.
    const std::filesystem::path library = installed_user_effect_library();
    // Put back before the expectations, as the environment belongs to the whole process and later
    // tests read it too.
    if (saved) ::setenv("HOME", saved, 1);
    EXPECT_TRUE(library.is_absolute());
    EXPECT_EQ(library.filename(), "Effects");
    EXPECT_EQ(library.parent_path().filename(), "Orvex Audio Desktop");
    // The planted folder must not occur anywhere in the path, which shows that HOME was not
    // followed.
    EXPECT_EQ(library.string().find("/nonexistent-home"), std::string::npos);
}

}  // namespace
}  // namespace orvex::service
