// The board built from a resolved plan is one the real processor accepts.
#include <gtest/gtest.h>

#include "app/plugin/processor.hpp"
#include "app/preset_builder/tests/support/board_fixture.hpp"

namespace orvex::plugin::preset_builder::testing {
namespace {

TEST(MaterializedBoard, imports_into_the_processor) {
    juce::ScopedJuceInitialiser_GUI init;
    Fixture const f;
    auto const preset = f.build();
    Processor processor(ProcessingMode::Fixed);
    ASSERT_TRUE(processor.import_pedalboard_preset(preset.to_json(), false));
    EXPECT_EQ(processor.pedalboard_preset_json(), preset.to_json());
}

}  // namespace
}  // namespace orvex::plugin::preset_builder::testing
