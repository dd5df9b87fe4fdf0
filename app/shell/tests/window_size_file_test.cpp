// The remembered editor size: file names per wrapper, the written text, and what is read.
#include <gtest/gtest.h>

#include "app/shell/window_size_file.hpp"
#include "app/backend/files.hpp"
#include "full_disk.hpp"
#include "library_test_support.hpp"

namespace {
namespace ws = orvex::plugin::window_size;
namespace lt = orvex::library_test;
namespace fs = std::filesystem;

TEST(ShellWindowSize, names_follow_the_wrapper_and_live_in_the_interface_folder) {
    lt::DataFolder data;
    EXPECT_EQ(ws::file_name(juce::AudioProcessor::wrapperType_VST3), "window-vst3-v1.json");
    EXPECT_EQ(ws::file_name(juce::AudioProcessor::wrapperType_AudioUnit), "window-au-v1.json");
    EXPECT_EQ(ws::file_name(juce::AudioProcessor::wrapperType_Standalone), "window-v1.json");
    EXPECT_EQ(ws::file_name(juce::AudioProcessor::wrapperType_Undefined), "window-v1.json");
    EXPECT_EQ(orvex::plugin::backend::files::path(ws::file_for(juce::AudioProcessor::wrapperType_Standalone)),
              data.data_root() / "Interface" / "window-v1.json");
}

TEST(ShellWindowSize, a_written_size_is_multi_line_crlf_json_that_reads_back) {
    lt::DataFolder data;
    const juce::File file = ws::file_for(juce::AudioProcessor::wrapperType_Standalone);
    ASSERT_TRUE(ws::write(file, {1200, 800}));
    const std::string text = lt::read_file(orvex::plugin::backend::files::path(file));
    EXPECT_EQ(text, "{\r\n  \"width\": 1200,\r\n  \"height\": 800\r\n}");
    EXPECT_EQ(ws::read(file), (ws::Size{1200, 800}));
    EXPECT_EQ(lt::mode_of(orvex::plugin::backend::files::path(file)), 0600u);
}

TEST(ShellWindowSize, only_a_whole_size_within_the_limits_is_taken) {
    const std::vector<std::pair<std::string, std::optional<ws::Size>>> cases = {
        {"{\"width\":780,\"height\":620}", ws::Size{780, 620}},
        {"{\"width\":1800,\"height\":1200}", ws::Size{1800, 1200}},
        {"{\"width\":2000,\"height\":800}", std::nullopt},
        {"{\"width\":779,\"height\":800}", std::nullopt},
        {"{\"width\":1000,\"height\":1201}", std::nullopt},
        {"{\"width\":1000}", std::nullopt},
        {"{\"width\":\"1000\",\"height\":800}", std::nullopt},
        {"{\"width\":1000.5,\"height\":800}", std::nullopt},
        {"[1000,800]", std::nullopt},
        {"{\"width\":[[[[1000]]]],\"height\":800}", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ws::parse(juce::String::fromUTF8(text.c_str())), expected);
    }
}

TEST(ShellWindowSize, an_unwritable_folder_keeps_the_old_file) {
    lt::DataFolder data;
    const juce::File file = ws::file_for(juce::AudioProcessor::wrapperType_Standalone);
    ASSERT_TRUE(ws::write(file, {1000, 700}));
    // A link where the file should be is never written through.
    const fs::path where = orvex::plugin::backend::files::path(file);
    fs::rename(where, data.path() / "old.json");
    fs::create_symlink(data.path() / "old.json", where);
    EXPECT_FALSE(ws::write(file, {1100, 700}));
    EXPECT_EQ(ws::read(orvex::plugin::backend::files::file(data.path() / "old.json")), (ws::Size{1000, 700}));
    EXPECT_EQ(ws::read(file), std::nullopt);  // a linked file is not read
}

// A resize on a full disk: the write fails at the flush, and the valid file stays as it was
// (an empty staging file must never replace it), with no staging file left beside it.
TEST(ShellWindowSize, a_full_disk_keeps_the_previous_file_whole) {
    lt::DataFolder data;
    lt::FullDisk disk(data.data_root() / "Interface", 64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    disk.empty();
    const juce::File file = ws::file_for(juce::AudioProcessor::wrapperType_Standalone);
    ASSERT_TRUE(ws::write(file, {1200, 800}));
    disk.fill();
    ASSERT_TRUE(disk.full());
    for (int attempt = 0; attempt < 3; ++attempt) EXPECT_FALSE(ws::write(file, {1300, 900}));
    EXPECT_EQ(ws::read(file), (ws::Size{1200, 800}));
    EXPECT_EQ(disk.names(), (std::vector<std::string>{"window-v1.json"}));
    // With room again the next resize is saved.
    disk.empty();
    EXPECT_TRUE(ws::write(file, {1300, 900}));
    EXPECT_EQ(ws::read(file), (ws::Size{1300, 900}));
}

}  // namespace
