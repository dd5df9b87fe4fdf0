// The main of a program that holds the suites of several test programs of one folder (the
// orvex_test_group of cmake/OrvexTesting.cmake). CTest runs it once for each suite with
// the suite's sources in ORVEX_TEST_SOURCES (paths below the source tree, separated by
// ':'): only the tests registered in those sources run, as when each suite was a program of
// its own, and a --gtest_filter or GTEST_FILTER narrows them further as it would there.
// Without the variable every test of the program runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace orvex_test_group {
namespace {

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(separator, start), text.size());
        if (end > start) parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// GoogleTest's wildcards: '*' any run of characters, '?' one character.
bool matches_pattern(std::string_view pattern, std::string_view name) {
    std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool matches_any(const std::vector<std::string>& patterns, std::string_view name) {
    for (const auto& pattern : patterns) {
        if (matches_pattern(pattern, name)) return true;
    }
    return false;
}

// GoogleTest's filter: "POSITIVE[-NEGATIVE]", each a list of patterns separated by ':'.
bool matches_filter(std::string_view filter, std::string_view name) {
    const std::size_t dash = filter.find('-');
    const std::string_view positive = filter.substr(0, dash);
    const std::string_view negative = dash == std::string_view::npos ? std::string_view{} : filter.substr(dash + 1);
    const auto positives = split(positive, ':');
    if (!positives.empty() && !matches_any(positives, name)) return false;
    return !matches_any(split(negative, ':'), name);
}

// `file` as the test's registration recorded it: absolute, or relative to the unity batch
// that included the source.
bool from_sources(std::string_view file, const std::vector<std::string>& sources) {
    for (const auto& source : sources) {
        if (file == source) return true;
        if (file.size() > source.size() && file.substr(file.size() - source.size()) == source &&
            file[file.size() - source.size() - 1] == '/')
            return true;
    }
    return false;
}

}  // namespace
}  // namespace orvex_test_group

int main(int argc, char** argv) {
    using namespace orvex_test_group;
    ::testing::InitGoogleTest(&argc, argv);
    const char* listed = std::getenv("ORVEX_TEST_SOURCES");
    if (listed != nullptr && *listed != '\0') {
        const auto sources = split(listed, ':');
        const std::string filter = GTEST_FLAG_GET(filter);
        std::string chosen;
        int registered = 0;
        auto* unit = ::testing::UnitTest::GetInstance();
        for (int i = 0; i < unit->total_test_suite_count(); ++i) {
            const auto* suite = unit->GetTestSuite(i);
            for (int j = 0; j < suite->total_test_count(); ++j) {
                const auto* test = suite->GetTestInfo(j);
                if (!from_sources(test->file(), sources)) continue;
                ++registered;
                const std::string name = std::string(suite->name()) + "." + test->name();
                if (!matches_filter(filter, name)) continue;
                if (!chosen.empty()) chosen += ':';
                chosen += name;
            }
        }
        if (registered == 0) {
            std::cerr << "None of this program's tests is registered in " << listed << "\n";
            return 1;
        }
        GTEST_FLAG_SET(filter, chosen.empty() ? std::string("-*") : chosen);
    }
    return RUN_ALL_TESTS();
}
