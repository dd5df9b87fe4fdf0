// The favourites file's bounds and errors: 4,096 keys and 1 MiB at most, and a JSON, read or
// write failure that keeps its own text while the file stays as it was.

#include "app/account/effect_favorites.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "engine/json/json.hpp"

namespace orvex::plugin {
namespace {

namespace fs = std::filesystem;

std::string store_key(int i) { return "catalog:" + std::to_string(i) + ":g"; }

// A file text holding `count` keys, in the order the store writes them.
std::string file_with(int count) {
    std::set<std::string> keys;
    for (int i = 0; i < count; ++i) keys.insert(store_key(i));
    std::string text = "{\"keys\":[";
    for (auto const& k : keys) text += (text.back() == '[' ? "\"" : ",\"") + k + "\"";
    return text + "],\"schemaVersion\":1}";
}

// The message of what `call` threw; empty when it returned.
std::string failure_of(std::function<void()> const& call) {
    try {
        call();
    } catch (std::exception const& e) {
        return e.what();
    }
    return {};
}

class FavoritesStore : public ::testing::Test {
protected:
    void SetUp() override {
        base = fs::temp_directory_path() / ("orvex-favorites-store-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base);
        fs::create_directories(folder());
    }
    void TearDown() override { fs::remove_all(base); }
    fs::path folder() const { return base / "Favorites"; }
    fs::path target() const { return folder() / EffectFavorites::file_name; }
    EffectFavorites store() const { return EffectFavorites(juce::File(juce::String(folder().string()))); }
    void write(std::string const& text) { std::ofstream(target(), std::ios::binary) << text; }
    std::string text() const {
        std::ifstream in(target(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    fs::path base;
};

TEST_F(FavoritesStore, holds_4096_keys_and_refuses_a_4097th_keeping_the_file) {
    auto const full = file_with(4096);
    EXPECT_EQ(EffectFavorites::parse(full).size(), 4096u);
    EXPECT_EQ(failure_of([] { EffectFavorites::parse(file_with(4097)); }), EffectFavorites::refusal);

    write(full);
    EXPECT_EQ(store().read().size(), 4096u);
    EXPECT_EQ(failure_of([&] { store().set(store_key(5000), true); }), EffectFavorites::refusal);
    EXPECT_EQ(text(), full) << "the refused addition leaves the 4,096 keys";
    // A key already present or removed keeps the set within the cap and is written.
    EXPECT_EQ(store().set(store_key(7), true).size(), 4096u);
    EXPECT_EQ(store().set(store_key(7), false).size(), 4095u);
}

TEST_F(FavoritesStore, reads_a_file_of_exactly_one_mebibyte_and_no_more) {
    auto const body = file_with(1);
    std::string exact = body + std::string(EffectFavorites::max_file_bytes - body.size(), ' ');
    ASSERT_EQ(exact.size(), 1048576u);
    EXPECT_EQ(EffectFavorites::parse(exact).size(), 1u);
    EXPECT_EQ(failure_of([&] { EffectFavorites::parse(exact + " "); }), EffectFavorites::refusal);

    write(exact);
    EXPECT_EQ(store().read().size(), 1u);
    write(exact + " ");
    EXPECT_EQ(failure_of([&] { store().read(); }), "Cache file is missing, linked or oversized")
        << "the bounded read's own text";
    EXPECT_EQ(failure_of([&] { store().set(store_key(2), true); }), "Cache file is missing, linked or oversized");
    EXPECT_EQ(text().size(), 1048577u);
}

// Each failure keeps the text of the layer that found it, and the file is never changed.
TEST_F(FavoritesStore, json_and_read_failures_keep_their_own_texts) {
    auto const json_text = [](std::string const& bad) {
        try {
            json::parse(bad, 4);
        } catch (json::ParseError const& e) {
            return std::string(e.what());
        }
        return std::string("parsed");
    };
    struct Case {
        const char* name;
        std::string content;
        std::string expected;
    };
    const Case cases[] = {
        {"not JSON", "{\"keys\":[", json_text("{\"keys\":[")},
        {"too deep", "{\"keys\":[[[[[]]]]],\"schemaVersion\":1}", json_text("{\"keys\":[[[[[]]]]],\"schemaVersion\":1}")},
        {"empty file", "", "Cache file is missing, linked or oversized"},
        {"a rule of the store", "{\"keys\":[],\"schemaVersion\":2}", EffectFavorites::refusal},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.expected, "parsed");
        write(c.content);
        EXPECT_EQ(failure_of([&] { store().read(); }), c.expected);
        EXPECT_EQ(failure_of([&] { store().set(store_key(1), true); }), c.expected);
        EXPECT_EQ(text(), c.content);
    }
    // A value of another kind or a missing member: the JSON layer's own errors, not the refusal.
    for (const char* content : {"{\"keys\":{},\"schemaVersion\":1}", "{\"other\":[],\"schemaVersion\":1}"}) {
        SCOPED_TRACE(content);
        write(content);
        auto const message = failure_of([&] { store().read(); });
        EXPECT_FALSE(message.empty());
        EXPECT_NE(message, EffectFavorites::refusal);
        EXPECT_EQ(text(), content);
    }
}

TEST_F(FavoritesStore, a_write_failure_keeps_its_own_text_and_the_previous_file) {
    auto const before = file_with(3);
    write(before);
    // Files may not grow past 16 bytes for the moment: the staging write fails (even for root).
    auto const previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto const message = failure_of([&] { store().set(store_key(9), true); });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(message, "Could not stage cache file");
    EXPECT_EQ(text(), before);
    EXPECT_EQ(store().read().size(), 3u);
}

}  // namespace
}  // namespace orvex::plugin
