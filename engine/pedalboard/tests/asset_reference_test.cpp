/*
 * Tests the per-kind limits and extensions, the check of one asset and the check of a list of
 * assets. The checks run from case tables, where a null error marks valid input. Several cases
 * break two rules at once, so the expected message also pins the order of the checks.
 */
#include "pedalboard/asset_reference.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using orvex::appliance::asset_extension;
using orvex::appliance::asset_size_limit;
using orvex::appliance::AssetReference;
using orvex::appliance::validate_asset;
using orvex::appliance::validate_assets;

// 64 lower-case hex digits, so a case fails over its hash only when it passes another one.
const std::string digest(64, 'c');

// Takes kind and size before the hash, unlike the field order of AssetReference, so that the hash
// can be left out.
AssetReference asset(std::uint8_t slot, std::string kind, std::uint64_t size, std::string sha = digest) {
    return AssetReference{slot, std::move(sha), std::move(kind), size};
}

TEST(AssetKinds, have_their_limits_and_extensions) {
    struct Case {
        const char* kind;
        std::uint64_t limit;
        const char* extension;
    };
    // The limits are 8 MiB for "ir", 128 MiB for both model kinds and 256 MiB for "asset".
    for (const auto& c : {Case{"ir", 8388608, ".wav"}, Case{"nam", 134217728, ".nam"}, Case{"namb", 134217728, ".namb"},
                          Case{"asset", 268435456, ".bin"}}) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(asset_size_limit(c.kind), c.limit);
        EXPECT_EQ(asset_extension(c.kind), c.extension);
    }
    // Kinds match exactly: upper case, a bare extension and a trailing space are all unknown.
    for (const char* unknown : {"", "IR", "wav", "nam "}) {
        SCOPED_TRACE(unknown);
        try {
            asset_size_limit(unknown);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Unknown asset kind");
        }
        EXPECT_THROW(asset_extension(unknown), std::invalid_argument);
    }
}

TEST(ValidateAsset, checks_slot_size_kind_and_hash_in_order) {
    struct Case {
        const char* name;
        AssetReference reference;
        const char* error;  // nullptr: valid
        bool invalid_argument;
    };
    const std::vector<Case> cases = {
        {"largest ir in the last slot", asset(4, "ir", 8388608), nullptr, false},
        {"slot 5", asset(5, "ir", 100), "Invalid asset slot or size", false},
        {"size 0", asset(0, "nam", 0), "Invalid asset slot or size", false},
        {"size 0 before unknown kind", asset(0, "zip", 0), "Invalid asset slot or size", false},
        {"unknown kind", asset(0, "zip", 10), "Unknown asset kind", true},
        {"ir one byte too large", asset(0, "ir", 8388609), "Invalid asset slot or size", false},
        {"size checked before hash", asset(0, "ir", 8388609, "x"), "Invalid asset slot or size", false},
        {"upper-case hash", asset(0, "namb", 10, std::string(64, 'C')), "Invalid asset hash", false},
        {"short hash", asset(0, "asset", 10, std::string(63, 'c')), "Invalid asset hash", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error == nullptr) {
            // On success the function returns the size limit of the kind, not the size of the
            // asset.
            EXPECT_EQ(validate_asset(c.reference), asset_size_limit(c.reference.kind));
            continue;
        }
        // std::invalid_argument is a logic_error and not a runtime_error, so neither handler can
        // catch the other's type. The flag in each case then checks which of the two was thrown:
        // an unknown kind gives the first, the other failures the second.
        try {
            validate_asset(c.reference);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_TRUE(c.invalid_argument);
            EXPECT_STREQ(e.what(), c.error);
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(c.invalid_argument);
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(ValidateAssets, checks_count_duplicates_and_combined_size) {
    struct Case {
        const char* name;
        std::vector<AssetReference> list;
        const char* error;
    };
    // The list of six also repeats slot 4, so its message shows that the count is checked first.
    // The two size cases sum to 268435456, which is accepted, and 268435457, which is not, though
    // each entry is within its own limit.
    const std::vector<Case> cases = {
        {"empty", {}, nullptr},
        {"five",
         {asset(0, "ir", 1), asset(1, "ir", 1), asset(2, "ir", 1), asset(3, "ir", 1), asset(4, "ir", 1)},
         nullptr},
        {"six",
         {asset(0, "ir", 1), asset(1, "ir", 1), asset(2, "ir", 1), asset(3, "ir", 1), asset(4, "ir", 1),
          asset(4, "ir", 1)},
         "Too many file assets"},
        {"duplicate slot", {asset(0, "ir", 1), asset(0, "nam", 1)}, "Duplicate asset slot"},
        {"entry checked before duplicate", {asset(0, "ir", 1), asset(0, "nam", 0)}, "Invalid asset slot or size"},
        {"exactly 256 MiB", {asset(0, "asset", 268435455), asset(1, "asset", 1)}, nullptr},
        {"over 256 MiB", {asset(0, "asset", 268435456), asset(1, "asset", 1)}, "Combined file assets exceed 256 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error == nullptr) {
            EXPECT_NO_THROW(validate_assets(c.list));
            continue;
        }
        // Only runtime_error is caught; an exception of another type escapes and fails the test.
        try {
            validate_assets(c.list);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

}  // namespace
