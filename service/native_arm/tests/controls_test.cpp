// Knob mapping through catalog ranges and the pending controls of a worker.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "native_arm/controls.hpp"
#include "protocol/little_endian.hpp"
#include "error_of.hpp"

namespace na = orvex::service::native_arm;
namespace ap = orvex::appliance;
namespace le = orvex::engine::protocol::le;

namespace {

ap::ControlMapping ranges(std::vector<ap::KnobRange> list) {
    ap::ControlMapping m;
    m.mode = ap::ControlMappingMode::catalog_ranges;
    m.effectSha256 = std::string(64, 'a');
    m.catalogGuid = "guid";
    m.ranges = std::move(list);
    return m;
}

using orvex::service::native_arm::testing::error_of;

}  // namespace

TEST(KnobMapping, spreads_positions_over_published_ranges_and_passes_raw_values) {
    const ap::ControlMapping mapping = ranges({{2, -12.0f, 12.0f}, {3, 20.0f, 20000.0f}, {4, 10.0f, 2.0f}});
    struct Case {
        std::uint8_t index;
        float value;
        float expected;
    };
    const Case cases[] = {
        {2, 0.5f, 0.0f}, {2, 1.0f, 12.0f}, {2, 0.0f, -12.0f}, {3, 1.0f, 20000.0f},
        {3, 0.0f, 20.0f}, {4, 1.0f, 2.0f},  {4, 0.5f, 6.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.index) + " at " + std::to_string(c.value));
        EXPECT_EQ(c.expected, ap::map_knob_value(mapping, c.index, c.value));
    }
    EXPECT_EQ(7.5f, ap::map_knob_value(ap::ControlMapping{}, 9, 7.5f));
}

TEST(KnobMapping, refuses_values_it_cannot_map) {
    const ap::ControlMapping mapping = ranges({{2, -12.0f, 12.0f}});
    EXPECT_EQ("Invalid knob value", error_of([&] { ap::map_knob_value(mapping, 10, 0.5f); }));
    EXPECT_EQ("Invalid knob value", error_of([&] { ap::map_knob_value(ap::ControlMapping{}, 1, std::nanf("")); }));
    EXPECT_EQ("Mapped knob must be normalized", error_of([&] { ap::map_knob_value(mapping, 2, 1.5f); }));
    EXPECT_EQ("Mapped knob has no published range", error_of([&] { ap::map_knob_value(mapping, 1, 0.5f); }));
    EXPECT_THROW(ap::map_knob_value(mapping, 1, 0.5f), std::invalid_argument);
}

TEST(PendingControls, a_later_change_replaces_a_pending_one_and_events_keep_their_order) {
    na::Controls c;
    const ap::KnobValue first[] = {{4, 0.25f}};
    const ap::KnobValue second[] = {{4, 0.75f}, {1, 0.5f}};
    const ap::SwitchValue switches[] = {{3, 2}, {0, 1}};
    c.set({}, first, {}, std::nullopt, std::nullopt);
    c.set({}, second, switches, std::uint8_t{0}, true);
    ASSERT_EQ(6u, c.event_count());
    std::uint8_t bytes[6 * 12];
    ASSERT_EQ(sizeof bytes, c.write_events(bytes));
    struct Expected {
        std::uint8_t kind, index;
        std::uint32_t value;
    };
    auto bits = [](float f) {
        std::uint32_t b;
        std::memcpy(&b, &f, 4);
        return b;
    };
    const Expected expected[] = {{1, 1, bits(0.5f)}, {1, 4, bits(0.75f)}, {2, 0, 1}, {2, 3, 2}, {3, 0, 0}, {4, 0, 1}};
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const std::uint8_t* e = bytes + 12 * i;
        EXPECT_EQ(0, le::get16(e));
        EXPECT_EQ(expected[i].kind, e[2]);
        EXPECT_EQ(expected[i].index, e[3]);
        EXPECT_EQ(expected[i].value, le::get32(e + 4));
        EXPECT_EQ(0u, le::get32(e + 8));
    }
}

TEST(PendingControls, refuses_repeated_or_out_of_range_controls) {
    na::Controls c;
    const ap::KnobValue twice[] = {{4, 0.1f}, {4, 0.2f}};
    const ap::KnobValue eleventh[] = {{10, 0.1f}};
    const ap::SwitchValue bad_state[] = {{1, 3}};
    const ap::SwitchValue bad_index[] = {{5, 1}};
    const ap::SwitchValue repeated[] = {{1, 1}, {1, 2}};
    EXPECT_EQ("Invalid native ARM knob index", error_of([&] { c.set({}, twice, {}, std::nullopt, std::nullopt); }));
    EXPECT_EQ("Invalid native ARM knob index", error_of([&] { c.set({}, eleventh, {}, std::nullopt, std::nullopt); }));
    EXPECT_EQ("Invalid native ARM switch", error_of([&] { c.set({}, {}, bad_state, std::nullopt, std::nullopt); }));
    EXPECT_EQ("Invalid native ARM switch", error_of([&] { c.set({}, {}, bad_index, std::nullopt, std::nullopt); }));
    EXPECT_EQ("Invalid native ARM switch", error_of([&] { c.set({}, {}, repeated, std::nullopt, std::nullopt); }));
    EXPECT_EQ("Invalid native ARM stomp state", error_of([&] { c.set({}, {}, {}, std::uint8_t{3}, std::nullopt); }));
    const ap::KnobValue unmapped[] = {{1, 0.5f}};
    EXPECT_THROW(c.set(ranges({{2, 0.0f, 1.0f}}), unmapped, {}, std::nullopt, std::nullopt), std::invalid_argument);
}
