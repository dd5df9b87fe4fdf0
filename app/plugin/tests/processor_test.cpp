// The audio processor without a display or an engine: its parameters, latency, state in
// every schema it reads, board editing, MIDI through an in-memory hub, and status texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "app/plugin/processor.hpp"

namespace juce {
// The message loop's one step (JUCE's own, used by its modal loops).
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}  // namespace juce

namespace orvex::plugin {

// Faults that the processor's own setters never let through.
struct ProcessorTestAccess {
    // Assigns the identity under the board mutex and does nothing else, so an identity that
    // set_effect_identity would refuse can be put in place while the engine worker runs. The lock
    // is what makes the write visible to the other holders of that mutex as one whole.
    static void set_identity(Processor& p, const EffectIdentity& identity) {
        std::lock_guard lock(p.board_mutex);
        p.identity = identity;
    }
};

namespace {

// GoogleTest calls SetUp once before the first test and TearDown once after the last, so JUCE's
// message manager lives through the whole run and the thread running the tests is its message
// thread. The MIDI tests depend on that when they pump the message loop by hand.
struct Juce : ::testing::Environment {
    void SetUp() override { init = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override { init.reset(); }
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> init;
};
// The registration runs during static initialisation, before the tests start. GoogleTest takes
// ownership of the environment, so the pointer must not be deleted here.
const auto* const juce_env = ::testing::AddGlobalTestEnvironment(new Juce);

// Sixty-four copies of one character have the length of a SHA-256 in hex. The callers pass letters
// from a to f, which keeps the text valid hex; equal letters give equal effects, different letters
// different ones.
std::string hex(char c) { return std::string(64, c); }

// Only the first knob is chosen by the caller, because most tests need just one value that shows
// which node's settings reached which slot. Two nodes may share an effect letter but need
// different ids, since slots are bound by id.
pedalboard::Node node(const std::string& id, char effect, float knob0 = 0.5f) {
    pedalboard::Node n;
    n.id = id;
    n.effectSha256 = hex(effect);
    n.knobs[0] = knob0;
    return n;
}

std::shared_ptr<const pedalboard::Snapshot> board_of(std::vector<pedalboard::Node> nodes) {
    return pedalboard::Snapshot::create(std::move(nodes), 1, 256);
}

// The block starts empty, so a size above zero proves that the processor wrote something.
juce::MemoryBlock state_of(Processor& p) {
    juce::MemoryBlock block;
    p.getStateInformation(block);
    return block;
}

// Reads with JUCE's own converter and not with the processor's reader, so what the tests see of a
// written state does not depend on the code that restores it. The result is null when the block
// does not hold readable XML.
std::unique_ptr<juce::XmlElement> xml_of(const juce::MemoryBlock& block) {
    return juce::AudioProcessor::getXmlFromBinary(block.getData(), static_cast<int>(block.getSize()));
}

// The converter writes a fresh header with the right length around the edited tree. A refusal of
// such a block therefore comes from its contents and never from a header that no longer fits.
juce::MemoryBlock block_of(const juce::XmlElement& xml) {
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary(xml, block);
    return block;
}

// The raw value is in plain units, such as decibels for a gain or 0 to 2 for a switch, not the
// host's 0 to 1 scale. The id must exist, because the lookup gives a null pointer for an unknown
// one.
float param(Processor& p, const juce::String& id) { return p.parameter_state().getRawParameterValue(id)->load(); }

// Takes the same road as a host's or user's move: the plain value is limited to the range, scaled
// to 0 to 1 and announced to the listeners. A value out of range is not an error here; 20 dB on a
// gain that ends at 18 is stored as 18.
void set_param(Processor& p, const juce::String& id, float plain) {
    auto* prm = p.parameter_state().getParameter(id);
    prm->setValueNotifyingHost(prm->convertTo0to1(plain));
}

// The counts fit together: a slot has 16 controls and a bypass, so 64 slots give 1088 parameters,
// and the board bypass and two gains make 1091. The first 8 slots with the same three give the 139
// legacy ids, and the first slot's 16 controls with the board bypass would fill 17 places.
TEST(ProcessorParameters, the_host_sees_1091_parameters_in_the_published_order) {
    Processor p(ProcessingMode::Fixed);
    const auto& params = p.getParameters();
    const juce::StringArray& ids = Processor::all_parameter_ids();
    ASSERT_EQ(params.size(), 1091);
    ASSERT_EQ(ids.size(), 1091);
    // Compares position by position, not as a set, so two swapped parameters fail although every
    // id is still there. A host may address a parameter by its index, which makes the order itself
    // part of the contract.
    for (int i = 0; i < params.size(); ++i) {
        auto* with_id = dynamic_cast<juce::AudioProcessorParameterWithID*>(params[i]);
        ASSERT_NE(with_id, nullptr);
        EXPECT_EQ(with_id->paramID, ids[i]) << i;
    }
    EXPECT_EQ(ids[0], "veltrix.knob.0");
    // Index 137 follows from the order: 8 slots of 17 parameters are 136, and the board bypass,
    // sitting at 16, pushes the next free place to 137. The second slot starts at 18, so its ten
    // knobs end at 27 and its first switch is 28.
    EXPECT_EQ(ids[16], "runtime.bypass");
    EXPECT_EQ(ids[17], "pedal.0.bypass");
    EXPECT_EQ(ids[137], "runtime.inputGainDb");
    EXPECT_EQ(Processor::legacy_parameter_ids().size(), 139);
    EXPECT_EQ(Processor::stable_parameter_ids().size(), 17);
    EXPECT_EQ(params[18]->getName(100), "Pedal 2 Knob 1");
    EXPECT_EQ(params[28]->getName(100), "Pedal 2 Switch 1");
    EXPECT_EQ(params[10]->getText(params[10]->getDefaultValue(), 100), "Down");
    EXPECT_EQ(Processor::node_parameter_ids(0)[16], "pedal.0.bypass");
    EXPECT_EQ(Processor::node_parameter_ids(0)[0], "veltrix.knob.0");
    // Slots run from 0 to 63. For slot 64 the id lookup throws, while the knob mask below answers
    // 0, so a caller of the mask gets no sign that its index was out of range.
    EXPECT_THROW(Processor::node_parameter_ids(64), std::invalid_argument);
    EXPECT_EQ(p.active_knob_mask(64), 0);
    // Version hints are part of the contract with hosts.
    EXPECT_EQ(dynamic_cast<juce::HostedAudioProcessorParameter*>(params[0])->getVersionHint(), 1);
    // The hint changes at the group borders: 137 is the first gain, and 139 is the first parameter
    // beyond the legacy set. Audio Unit hosts order parameters by this hint, so a parameter added
    // later needs a higher one to leave the existing order alone.
    EXPECT_EQ(dynamic_cast<juce::HostedAudioProcessorParameter*>(params[137])->getVersionHint(), 2);
    EXPECT_EQ(dynamic_cast<juce::HostedAudioProcessorParameter*>(params[139])->getVersionHint(), 3);
}

// The host's bypass is the board's: a wrapper adds no bypass of its own beside it, and the
// host's bypass button switches the board's.
TEST(ProcessorParameters, the_board_bypass_is_the_hosts_bypass_parameter) {
    Processor p(ProcessingMode::Fixed);
    auto* bypass = p.getBypassParameter();
    ASSERT_NE(bypass, nullptr);
    // Compares pointers, not names: the host must be handed the very object in the parameter tree,
    // or its button and the board's bypass could hold different values.
    EXPECT_EQ(bypass, p.parameter_state().getParameter("runtime.bypass"));
    EXPECT_EQ(bypass->getName(100), "Board Bypass");
    bypass->setValueNotifyingHost(1.0f);
    EXPECT_FLOAT_EQ(param(p, "runtime.bypass"), 1.0f);
}

TEST(ProcessorParameters, master_gains_read_and_write_decibel_texts) {
    Processor p(ProcessingMode::Fixed);
    auto* gain = p.parameter_state().getParameter("runtime.outputGainDb");
    EXPECT_EQ(gain->getText(gain->convertTo0to1(-12.5f), 100), "-12.50 dB");
    EXPECT_EQ(gain->getText(gain->convertTo0to1(0.0f), 100), "0.00 dB");
    // A text without a number means 0 dB, which is not the normalised value 0; that would be the
    // bottom of the gain's range. The text lookup returns the 0 to 1 scale, hence the conversion
    // back before comparing.
    EXPECT_FLOAT_EQ(gain->convertFrom0to1(gain->getValueForText("no number")), 0.0f);
    EXPECT_FLOAT_EQ(gain->convertFrom0to1(gain->getValueForText("-6 dB")), -6.0f);
    set_param(p, "runtime.outputGainDb", 20.0f);
    EXPECT_FLOAT_EQ(param(p, "runtime.outputGainDb"), 18.0f);
    EXPECT_EQ(gain->getLabel(), "dB");
}

TEST(ProcessorParameters, a_knob_becomes_delivered_when_moved_but_not_by_a_restore) {
    Processor p(ProcessingMode::Fixed);
    // No board is installed, so slot 5 has no node, and the mask then shows all ten knobs as
    // delivered: bits 0 to 9 are 1023.
    EXPECT_EQ(p.active_knob_mask(5), 1023);
    // A board whose slot-0 node leaves knob 3 undelivered.
    auto n = node("amp", 'a');
    // Clears bit 3 only: 1023 minus 8 is 1015.
    n.activeKnobs = 1023 & ~(1u << 3);
    // Installing the board also brings the node's knob values to the slot's parameters. Those
    // changes must not count as moves, or the mask read next would already have bit 3 set.
    ASSERT_TRUE(p.set_pedalboard(board_of({n}), false));
    EXPECT_EQ(p.active_knob_mask(0), 1023 & ~(1u << 3));
    // A move through the parameter sets the bit of that knob alone, and 1015 with bit 3 added is
    // 1023 again.
    set_param(p, "veltrix.knob.3", 0.9f);
    EXPECT_EQ(p.active_knob_mask(0), 1023);
}

// No processor here is prepared, so the constructor must already have reported the latency. Hosts
// use the number to line tracks up, and a wrong one would shift the plug-in's output against the
// rest of the project.
TEST(ProcessorParameters, latency_follows_the_processing_mode) {
    EXPECT_EQ(Processor(ProcessingMode::Fixed).getLatencySamples(), 384);
    EXPECT_EQ(Processor(ProcessingMode::Mixing).getLatencySamples(), 256);
    EXPECT_EQ(Processor(ProcessingMode::Live).getLatencySamples(), 256);
}

TEST(ProcessorBuses, mono_and_mono_to_stereo_layouts_only) {
    Processor p(ProcessingMode::Fixed);
    using Set = juce::AudioChannelSet;
    const auto layout = [](Set in, Set out) {
        juce::AudioProcessor::BusesLayout l;
        l.inputBuses.add(in);
        l.outputBuses.add(out);
        return l;
    };
    EXPECT_TRUE(p.isBusesLayoutSupported(layout(Set::mono(), Set::mono())));
    EXPECT_TRUE(p.isBusesLayoutSupported(layout(Set::mono(), Set::stereo())));
    // Stereo input is accepted as long as the output is stereo too; only the step from stereo down
    // to mono is refused.
    EXPECT_TRUE(p.isBusesLayoutSupported(layout(Set::stereo(), Set::stereo())));
    EXPECT_FALSE(p.isBusesLayoutSupported(layout(Set::stereo(), Set::mono())));
    auto two_inputs = layout(Set::mono(), Set::mono());
    // A second input bus, as a side chain would need, is refused even though each bus taken alone
    // has an accepted layout.
    two_inputs.inputBuses.add(Set::mono());
    EXPECT_FALSE(p.isBusesLayoutSupported(two_inputs));
}

TEST(ProcessorState, a_board_state_restores_the_board_bindings_name_gains_and_values) {
    Processor a(ProcessingMode::Fixed);
    // The two first knobs have different values, so a restore that swapped the slots would change
    // the preset text compared below.
    ASSERT_TRUE(a.set_pedalboard(board_of({node("drive", 'a', 0.25f), node("amp", 'b', 0.75f)}), false));
    ASSERT_TRUE(a.rename_pedalboard("Crunch"));
    set_param(a, "runtime.inputGainDb", -3.5f);
    set_param(a, "pedal.1.knob.2", 0.125f);
    const juce::MemoryBlock block = state_of(a);
    ASSERT_GT(block.getSize(), 0u);
    // A board state leaves the single effect's hash empty and names the board as its render
    // source. A block with both a board and a hash is refused, as the table of edited blocks
    // shows.
    const auto xml = xml_of(block);
    EXPECT_EQ(xml->getStringAttribute("schemaVersion"), "7");
    EXPECT_EQ(xml->getStringAttribute("effectSha256"), "");
    EXPECT_EQ(xml->getStringAttribute("effectAbi"), "auto");
    EXPECT_EQ(xml->getStringAttribute("runtimeProfile"), "compatibility-256-v1");
    EXPECT_EQ(xml->getStringAttribute("renderSource"), "pedalboard");

    Processor b(ProcessingMode::Fixed);
    const std::uint64_t before = b.requested_state_revision();
    b.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
    // Exactly one step, not merely a change: board, gains and parameter values arrive as one new
    // request. A restore that raised the revision for each part would let a reader act on a
    // half-restored state.
    EXPECT_EQ(b.requested_state_revision(), before + 1);
    EXPECT_TRUE(b.has_pedalboard());
    // Comparing the whole preset text covers nodes, slot bindings, name and gains at once. The
    // single checks after it cover the parameter values, which are stored a second time in the
    // same state.
    EXPECT_EQ(b.pedalboard_preset_json(), a.pedalboard_preset_json());
    EXPECT_FLOAT_EQ(param(b, "runtime.inputGainDb"), -3.5f);
    EXPECT_FLOAT_EQ(param(b, "pedal.1.knob.2"), 0.125f);
    const GraphSelection sel = b.pedalboard_selection();
    EXPECT_EQ(sel.slot_node_ids[0], "drive");
    EXPECT_EQ(sel.slot_node_ids[1], "amp");
    // A plug-in host's restore is a project recall.
    const auto recall = b.project_recall_after(0);
    // The argument is the last recall count the caller has dealt with. After one restore, asking
    // with 0 returns the recall numbered 1, and asking with 1 returns nothing, so a poller handles
    // each recall once.
    ASSERT_TRUE(recall.has_value());
    EXPECT_EQ(recall->count, 1u);
    EXPECT_FALSE(b.project_recall_after(1).has_value());
}

// Without a board, the effect's hash and name and its control values must survive on their own.
// The controls are saved in an attribute of their own besides the PARAM children, which is why
// that attribute must not be empty.
TEST(ProcessorState, a_single_effect_state_restores_the_identity_and_controls) {
    Processor a(ProcessingMode::Fixed);
    EffectIdentity id;
    id.effect_sha256 = hex('c');
    id.display_name = "Tape Echo";
    ASSERT_TRUE(a.set_effect_identity(id));
    set_param(a, "veltrix.knob.4", 0.3f);
    set_param(a, "veltrix.switch.2", 2.0f);
    const juce::MemoryBlock block = state_of(a);
    const auto xml = xml_of(block);
    EXPECT_EQ(xml->getStringAttribute("renderSource"), "single-effect");
    EXPECT_NE(xml->getStringAttribute("singleEffectControls"), "");

    Processor b(ProcessingMode::Fixed);
    b.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
    EXPECT_FALSE(b.has_pedalboard());
    EXPECT_EQ(b.effect_identity().effect_sha256, juce::String(hex('c')));
    EXPECT_EQ(b.effect_identity().display_name, "Tape Echo");
    EXPECT_FLOAT_EQ(param(b, "veltrix.knob.4"), 0.3f);
    EXPECT_FLOAT_EQ(param(b, "veltrix.switch.2"), 2.0f);
}

// The preset text is built from live values, from a copy of the parameter tree, and from the state
// writer's decimal texts. If these differed in one digit, a saved board and its own PARAM values
// would disagree, and the restore refuses such a block.
TEST(ProcessorState, the_preset_of_a_parameter_tree_and_of_the_live_values_agree) {
    // Values whose decimal texts need every digit, on both kinds of processor state.
    const auto set_values = [](Processor& p, const juce::String& slot_prefix) {
        // A third has no exact float and no short decimal text, so a writer that drops digits is
        // caught. A value such as 0.5 would pass even with one digit.
        set_param(p, slot_prefix + "knob.3", 1.0f / 3.0f);
        set_param(p, slot_prefix + "knob.9", 0.1f);
        set_param(p, slot_prefix + "switch.4", 2.0f);
        set_param(p, slot_prefix + "stomp", 1.0f);
        set_param(p, "runtime.outputGainDb", -7.3f);
    };
    Processor board(ProcessingMode::Fixed);
    ASSERT_TRUE(board.set_pedalboard(board_of({node("drive", 'a', 0.7f), node("amp", 'b')}), false));
    // Slot 1 holds the node called amp, the second in the list. The single effect uses the first
    // slot's ids, which carry no slot number.
    set_values(board, "pedal.1.");
    set_param(board, "pedal.1.bypass", 1.0f);
    Processor single(ProcessingMode::Fixed);
    EffectIdentity id;
    id.effect_sha256 = hex('c');
    id.display_name = "Tape Echo";
    ASSERT_TRUE(single.set_effect_identity(id));
    set_values(single, "veltrix.");

    for (auto* p : {&board, &single}) {
        SCOPED_TRACE(p == &board ? "board" : "single effect");
        const std::string live = p->preset_from_current_values().to_json();
        EXPECT_EQ(p->preset_from_parameters(p->parameter_state().copyState()).to_json(), live);
        // The state writer builds its preset from a copy holding plain decimal texts.
        const auto xml = xml_of(state_of(*p));
        const juce::String written =
            xml->getStringAttribute(p == &board ? "graphState" : "singleEffectControls");
        // Compares texts, not numbers, because two texts can round to the same float and still
        // differ.
        EXPECT_EQ(written.toStdString(), live);
        EXPECT_EQ(p->pedalboard_preset_json(), live);
    }
    // The auto copies the node out of the temporary preset, so it stays valid after that statement
    // ends. Reading it back from JSON proves that the text keeps the values, not only that the
    // texts agree with each other.
    const auto amp = pedalboard::Preset::from_json(board.preset_from_current_values().to_json()).graph()->nodes()[1];
    EXPECT_FLOAT_EQ(amp.knobs[3], 1.0f / 3.0f);
    EXPECT_EQ(amp.switches[4], 2);
    EXPECT_EQ(amp.stomp, 1);
    EXPECT_TRUE(amp.bypass);
}

TEST(ProcessorState, a_board_that_cannot_be_written_keeps_the_last_good_state_and_says_so) {
    Processor p(ProcessingMode::Fixed);
    ASSERT_TRUE(p.set_pedalboard(board_of({node("amp", 'a')}), false));
    const juce::MemoryBlock good = state_of(p);
    ASSERT_GT(good.getSize(), 0u);
    // A knob value the board preset refuses (a NaN) makes the board unbuildable.
    p.parameter_state().getParameter("veltrix.knob.0")->setValueNotifyingHost(0.5f);
    // The copy is edited and then put back whole, since a NaN has to reach the tree without
    // passing through a parameter's own range handling.
    auto tree = p.parameter_state().copyState();
    tree.getChildWithProperty("id", "veltrix.knob.0").setProperty("value", std::nan(""), nullptr);
    p.parameter_state().replaceState(tree);
    const juce::MemoryBlock after = state_of(p);
    // The save does not hand the host an empty or half-written block: the bytes are those of the
    // last successful save. The host's project therefore stays loadable, and the error text is the
    // only sign that newer changes are not in it.
    EXPECT_EQ(after, good);
    EXPECT_TRUE(p.state_write_error().isNotEmpty());
    EXPECT_TRUE(p.engine_status().startsWith("Project state not saved (")) << p.engine_status();
}

// Edits a written board state, restores it, and says whether it was accepted.
bool accepted(const std::function<void(juce::XmlElement&)>& edit) {
    // Both processors are new for each call, so no case can inherit anything from the one before
    // it.
    Processor a(ProcessingMode::Fixed);
    if (!a.set_pedalboard(board_of({node("amp", 'a')}), false)) return false;
    auto xml = xml_of(state_of(a));
    edit(*xml);
    const juce::MemoryBlock block = block_of(*xml);
    Processor b(ProcessingMode::Fixed);
    const std::uint64_t before = b.requested_state_revision();
    b.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
    // Acceptance is read from the revision, because the restore call returns nothing. A refused
    // block must leave the number untouched. The helper also returns false when its own board
    // cannot be installed, so the unchanged case has to succeed for the refusals to mean anything.
    return b.requested_state_revision() != before;
}

// The pointer belongs to the tree passed in and is null when no child has the id.
juce::XmlElement* param_element(juce::XmlElement& xml, const juce::String& id) {
    for (auto* child : xml.getChildIterator())
        if (child->getStringAttribute("id") == id) return child;
    return nullptr;
}

TEST(ProcessorState, recalled_blocks_are_checked_before_anything_changes) {
    struct Case {
        const char* name;
        std::function<void(juce::XmlElement&)> edit;
        bool accepted;
    };
    const auto value = [](const char* id, const char* v) {
        // Captures the two pointers by value; they point to string literals, so they stay valid
        // for as long as the table keeps the function.
        return [=](juce::XmlElement& x) { param_element(x, id)->setAttribute("value", v); };
    };
    // Each case breaks one rule and leaves the rest intact. Values need digits on both sides of a
    // point and no sign but a minus, so 1. and .5 and +1 fail, but 1.0 is a valid bypass. A value
    // of 0.25 is in range and fails only because the board text still says 0.5 for the same knob;
    // the input gain of -1 fails likewise against the board's 0.
    const std::vector<Case> cases = {
        {"unchanged", [](juce::XmlElement&) {}, true},
        {"schema 8", [](juce::XmlElement& x) { x.setAttribute("schemaVersion", "8"); }, false},
        {"schema 07", [](juce::XmlElement& x) { x.setAttribute("schemaVersion", "07"); }, false},
        {"schema with a space", [](juce::XmlElement& x) { x.setAttribute("schemaVersion", " 7"); }, false},
        {"missing PARAM", [](juce::XmlElement& x) { x.removeChildElement(x.getFirstChildElement(), true); }, false},
        {"duplicated PARAM",
         [](juce::XmlElement& x) {
             // Removing one child before copying another keeps the number of children right, so
             // only a check for repeated ids can refuse this block.
             x.removeChildElement(x.getChildElement(1), true);
             // The tree takes ownership of the new element.
             x.addChildElement(new juce::XmlElement(*x.getFirstChildElement()));
         },
         false},
        {"third attribute", [](juce::XmlElement& x) { x.getFirstChildElement()->setAttribute("extra", "1"); }, false},
        {"unknown id", [](juce::XmlElement& x) { x.getChildElement(3)->setAttribute("id", "pedal.99.knob.0"); }, false},
        {"extra root attribute", [](juce::XmlElement& x) { x.setAttribute("extra", "1"); }, false},
        {"knob 1.01", value("pedal.5.knob.0", "1.01"), false},
        {"switch 1.5", value("pedal.5.switch.0", "1.5"), false},
        {"bypass 2", value("pedal.5.bypass", "2"), false},
        {"gain -60.5", value("runtime.outputGainDb", "-60.5"), false},
        {"gain 19", value("runtime.outputGainDb", "19"), false},
        {"value 1.", value("pedal.5.knob.0", "1."), false},
        {"value .5", value("pedal.5.knob.0", ".5"), false},
        {"value +1", value("pedal.5.knob.0", "+1"), false},
        {"value 1e-6", value("pedal.5.knob.0", "1e-6"), false},
        {"leading space", value("pedal.5.knob.0", " 0.5"), false},
        {"bypass 1.0", value("pedal.5.bypass", "1.0"), true},
        {"output gain -0", value("runtime.outputGainDb", "-0"), true},
        {"board values differ from PARAM values", value("veltrix.knob.0", "0.25"), false},
        {"input gain differs from the trim", value("runtime.inputGainDb", "-1"), false},
        {"board with an effect hash", [](juce::XmlElement& x) { x.setAttribute("effectSha256", hex('d').c_str()); }, false},
        {"other root element", [](juce::XmlElement& x) { x.setTagName("Other"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(accepted(c.edit), c.accepted);
    }
    Processor p(ProcessingMode::Fixed);
    // The revision is read once for all the blocks below, so each of them must be refused for it
    // to stay the same.
    const std::uint64_t before = p.requested_state_revision();
    const char byte = 0;
    p.setStateInformation(&byte, 0);
    // One byte more than the limit is the smallest size that must be refused for its length alone.
    std::vector<char> huge(Processor::kMaximumStateBytes + 1, 'x');
    p.setStateInformation(huge.data(), static_cast<int>(huge.size()));
    // Elements nested to the size bound are refused before the XML reader descends into
    // them (its recursion would run out of stack).
    std::string deep = "<OrvexAudioPluginState schemaVersion=\"7\">";
    while (deep.size() + 16 < Processor::kMaximumStateBytes - 8) deep += "<a>";
    juce::MemoryBlock nested;
    // The header is built by hand because no valid tree could produce this text. The numbers are
    // appended as they lie in memory, which gives the little-endian header on a little-endian
    // machine.
    const std::uint32_t magic = 0x21324356, length = static_cast<std::uint32_t>(deep.size());
    nested.append(&magic, 4);
    nested.append(&length, 4);
    nested.append(deep.data(), deep.size());
    // The loop above stops early enough that text and header stay at least 14 bytes under the size
    // limit, so the size check lets the block through and the nesting itself has to be refused.
    p.setStateInformation(nested.getData(), static_cast<int>(nested.getSize()));
    EXPECT_EQ(p.requested_state_revision(), before);
    // A processing instruction or comment followed by text inside the root sent JUCE's
    // reader round for ever; such a state is refused unparsed.
    for (const std::string inner : {"<?x y?>text", "<!-- c -->text", "<PARAM id=\"a\" value=\"0.5\"/<?x?>text",
                                     "<PARAM id=\"a.<?x v=\"1\"?> <b c=\"d\"/>text"}) {
        SCOPED_TRACE(inner);
        // The root element is opened and closed correctly and has a supported schema number, so
        // the refusal has to come from the inner text.
        const std::string text = "<?xml version=\"1.0\"?><OrvexAudioPluginState schemaVersion=\"7\">" + inner +
                                 "</OrvexAudioPluginState>";
        juce::MemoryBlock looping;
        // The length in the header is the true text length, so the reader sees the whole text,
        // closing tag included.
        const std::uint32_t size = static_cast<std::uint32_t>(text.size());
        looping.append(&magic, 4);
        looping.append(&size, 4);
        looping.append(text.data(), text.size());
        p.setStateInformation(looping.getData(), static_cast<int>(looping.getSize()));
        EXPECT_EQ(p.requested_state_revision(), before);
    }
}

// A hand-made state of an older schema with only the given parameters.
juce::MemoryBlock older_state(int version, const juce::StringArray& ids,
                              const std::vector<std::pair<const char*, const char*>>& attributes,
                              const std::map<juce::String, juce::String>& values = {}) {
    // Builds only what the caller asks for and adds no attribute besides the version. That makes
    // it possible to give a state a parameter set that does not belong to its schema.
    juce::XmlElement xml("OrvexAudioPluginState");
    xml.setAttribute("schemaVersion", juce::String(version));
    for (const auto& [k, v] : attributes) xml.setAttribute(k, v);
    for (const juce::String& id : ids) {
        auto* child = xml.createNewChildElement("PARAM");
        child->setAttribute("id", id);
        const auto found = values.find(id);
        // An id without a given value gets 0, which is allowed for knobs, switches, bypasses and
        // gains alike, so these fillers cannot be the reason for a refusal.
        child->setAttribute("value", found != values.end() ? found->second : juce::String("0"));
    }
    return block_of(xml);
}

TEST(ProcessorState, older_schemas_are_read_with_their_own_parameter_sets) {
    {
        // Version 1: the stable set, the Live mode requested (the fixed mode keeps its own).
        Processor p(ProcessingMode::Mixing);
        // The hash text is a temporary, and only its pointer goes into the list. It lives until
        // the end of this statement, and the attribute is copied into the block before that.
        const auto block = older_state(1, Processor::stable_parameter_ids(),
                                       {{"effectSha256", hex('e').c_str()}}, {{"veltrix.knob.1", "0.75"}});
        p.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
        EXPECT_EQ(p.effect_identity().effect_sha256, juce::String(hex('e')));
        // The processor started in Mixing, so the change to Live comes from the restore. The block
        // itself names no mode; the schema number alone implies it.
        EXPECT_EQ(p.selected_processing_mode(), ProcessingMode::Live);
        EXPECT_FLOAT_EQ(param(p, "veltrix.knob.1"), 0.75f);
        EXPECT_FLOAT_EQ(param(p, "pedal.3.knob.0"), 0.5f);  // missing: its default
        Processor fixed(ProcessingMode::Fixed);
        fixed.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
        // The same block leaves a fixed processor in its mode, so the implied Live request is
        // dropped without refusing the rest of the state.
        EXPECT_EQ(fixed.selected_processing_mode(), ProcessingMode::Fixed);
    }
    {
        // Version 3 carries no gains: both restore to their defaults.
        juce::StringArray ids = Processor::legacy_parameter_ids();
        // Removing the two gains from the 139 legacy ids leaves 137 children, the set that schema
        // 3 expects.
        ids.removeString("runtime.inputGainDb");
        ids.removeString("runtime.outputGainDb");
        Processor p(ProcessingMode::Fixed);
        // The gain is moved away from its default first; otherwise a restore that simply left it
        // alone would also end at 0 and pass.
        set_param(p, "runtime.outputGainDb", -9.0f);
        const auto block = older_state(3, ids, {{"processingMode", "mixing-v1"}},
                                       {{"veltrix.switch.0", "1"}});
        p.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
        EXPECT_FLOAT_EQ(param(p, "runtime.outputGainDb"), 0.0f);
        // Version 2 with the legacy set has too many children.
        const auto wrong = older_state(2, ids, {{"processingMode", "mixing-v1"}});
        // The revision is read after the accepted restore, so it measures the refused block alone.
        const std::uint64_t before = p.requested_state_revision();
        p.setStateInformation(wrong.getData(), static_cast<int>(wrong.getSize()));
        EXPECT_EQ(p.requested_state_revision(), before);
    }
    {
        // Version 6 with a board bound to slot 8 is ignored.
        pedalboard::Preset::Slots slots{};
        // Slot 8 is the ninth. The 139 legacy parameters cover slots 0 to 7 only, so this state
        // has no parameters for the slot its board uses.
        slots[8] = "amp";
        const auto preset = pedalboard::Preset::create(board_of({node("amp", 'a')}), slots, "Late", 0.0f, 0.0f);
        std::map<juce::String, juce::String> values;
        const auto block = older_state(6, Processor::legacy_parameter_ids(),
                                       {{"effectSha256", ""},
                                        {"effectDisplayName", ""},
                                        {"effectAbi", "auto"},
                                        {"runtimeProfile", "compatibility-256-v1"},
                                        {"processingMode", "mixing-v1"},
                                        {"renderSource", "pedalboard"},
                                        {"graphState", preset.to_json().c_str()},
                                        {"singleEffectControls", ""}});
        Processor p(ProcessingMode::Fixed);
        const std::uint64_t before = p.requested_state_revision();
        p.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
        EXPECT_EQ(p.requested_state_revision(), before);
    }
}

TEST(ProcessorBoard, new_nodes_take_the_lowest_free_slot_and_removed_slots_stay_bound) {
    Processor p(ProcessingMode::Fixed);
    ASSERT_TRUE(p.set_pedalboard(board_of({node("a", 'a', 0.1f)}), false));
    // The node is already bound to slot 0, so its parameter wins over the 0.9 in the new board.
    // Only the node that is new to the slots has its knob written to the parameters.
    ASSERT_TRUE(p.set_pedalboard(board_of({node("a", 'a', 0.9f), node("b", 'b', 0.2f)}), false));
    EXPECT_FLOAT_EQ(param(p, "veltrix.knob.0"), 0.1f);  // kept its slot and its value
    EXPECT_FLOAT_EQ(param(p, "pedal.1.knob.0"), 0.2f);
    // Slot 0 stays bound to the removed node, so the new one goes to slot 2. Reusing slot 0 at
    // once would let a host's automation written for the old pedal drive a different one.
    ASSERT_TRUE(p.set_pedalboard(board_of({node("b", 'b'), node("c", 'c', 0.3f)}), false));
    const GraphSelection sel = p.pedalboard_selection();
    EXPECT_EQ(sel.slot_node_ids[0], "a");  // the removed node keeps its slot
    EXPECT_EQ(sel.slot_node_ids[2], "c");
    EXPECT_FLOAT_EQ(param(p, "pedal.2.knob.0"), 0.3f);

    // A kept node with another control mapping fails the whole installation.
    auto changed = node("b", 'b');
    // Changes what the knob values mean for a pedal that keeps its slot and its parameters, while
    // its id and effect stay the same.
    changed.controlMapping.mode = appliance::ControlMappingMode::constructor_defaults;
    const std::uint64_t revision = p.requested_state_revision();
    EXPECT_FALSE(p.set_pedalboard(board_of({changed}), false));
    EXPECT_EQ(p.requested_state_revision(), revision);
    // A stale edit is dropped.
    EXPECT_FALSE(p.set_pedalboard_if_current(board_of({node("b", 'b')}), revision - 1));
    EXPECT_TRUE(p.set_pedalboard_if_current(board_of({node("b", 'b')}), revision));
}

TEST(ProcessorBoard, all_64_slots_bound_refuses_another_node) {
    Processor p(ProcessingMode::Fixed);
    // Each board holds a single node with a new id. Because replaced nodes keep their slots, the
    // 64 installations use up slots 0 to 63 although no board ever has more than one pedal.
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(p.set_pedalboard(board_of({node("n" + std::to_string(i), 'a')}), false)) << i;
    // The limit is on bindings, not on the size of the board: this board has one node and is still
    // refused.
    EXPECT_FALSE(p.set_pedalboard(board_of({node("extra", 'a')}), false));
}

TEST(ProcessorBoard, import_rename_and_single_effect_selection) {
    Processor p(ProcessingMode::Fixed);
    const std::uint64_t r0 = p.requested_state_revision();
    // A text that cannot be parsed is refused with a plain false, and the revision shows that
    // nothing was replaced.
    EXPECT_FALSE(p.import_pedalboard_preset("{not json", false));
    EXPECT_EQ(p.requested_state_revision(), r0);
    EXPECT_FALSE(p.rename_pedalboard("Name"));  // a single effect is rendered
    pedalboard::Preset::Slots slots{};
    slots[0] = "amp";
    slots[1] = "cab";
    const auto preset =
        pedalboard::Preset::create(board_of({node("amp", 'a', 0.6f), node("cab", 'b')}), slots, "Clean", -2.0f, 1.5f);
    // An import also takes the preset's two gains into the parameters and still raises the
    // revision by just one.
    ASSERT_TRUE(p.import_pedalboard_preset(preset.to_json(), true));
    EXPECT_EQ(p.requested_state_revision(), r0 + 1);
    EXPECT_FLOAT_EQ(param(p, "runtime.inputGainDb"), -2.0f);
    EXPECT_FLOAT_EQ(param(p, "runtime.outputGainDb"), 1.5f);
    EXPECT_FLOAT_EQ(param(p, "veltrix.knob.0"), 0.6f);
    EXPECT_EQ(pedalboard::Preset::from_json(p.pedalboard_preset_json()).name(), "Clean");
    ASSERT_TRUE(p.rename_pedalboard("Clean 2"));
    // A name changes nothing that is rendered, so renaming leaves the revision alone. An edit that
    // was based on this revision therefore stays valid after a rename.
    EXPECT_EQ(p.requested_state_revision(), r0 + 1);
    EXPECT_EQ(pedalboard::Preset::from_json(p.pedalboard_preset_json()).name(), "Clean 2");

    EffectIdentity bad;
    // Neither the length nor the letters fit a hash, so the identity is refused.
    bad.effect_sha256 = "XYZ";
    EXPECT_FALSE(p.set_effect_identity(bad));
    EffectIdentity good;
    good.effect_sha256 = hex('f');
    // Choosing a single effect removes the board and frees its slots. The first slot's node id is
    // empty afterwards, unlike after a board edit, where a removed node stays bound.
    ASSERT_TRUE(p.set_effect_identity(good));
    EXPECT_FALSE(p.has_pedalboard());
    EXPECT_TRUE(p.pedalboard_selection().slot_node_ids[0].empty());
}

TEST(ProcessorSnapshots, control_revisions_move_only_on_change) {
    Processor p(ProcessingMode::Fixed);
    // Reading does not raise the revision, so a consumer can poll and compare the number with the
    // last one it saw to learn whether it has anything to send.
    const auto first = p.read_graph_controls();
    EXPECT_EQ(p.read_graph_controls().revision, first.revision);
    set_param(p, "pedal.4.knob.2", 0.8f);
    EXPECT_EQ(p.read_graph_controls().revision, first.revision + 1);
    // A bypass at 0.5 or above counts as bypassed.
    auto* bypass = p.parameter_state().getParameter("pedal.4.bypass");
    bypass->setValueNotifyingHost(1.0f);
    EXPECT_EQ(p.read_graph_controls().nodes[4].bypass, 1);
    // The single-effect snapshot carries a revision of its own, and it too must stay the same
    // between two reads with no change.
    const auto single = p.read_control_snapshot();
    EXPECT_EQ(p.read_control_snapshot().revision, single.revision);

    EffectIdentity ranged;
    ranged.effect_sha256 = hex('a');
    ranged.control_mapping.mode = appliance::ControlMappingMode::catalog_ranges;
    // The mapping names the effect it was made for, and here it matches the identity's own hash.
    ranged.control_mapping.effectSha256 = hex('a');
    ranged.control_mapping.catalogGuid = "guid";
    ranged.control_mapping.ranges = {{0, 0.0f, 1.0f}, {3, 0.0f, 2.0f}};
    // Bits 0 and 3 give 1 + 8 = 9, the same two knobs that the ranges describe.
    ranged.active_knobs = 9;
    ASSERT_TRUE(p.set_effect_identity(ranged));
    EXPECT_EQ(p.effect_identity().active_knobs, 9);
    const auto request = p.make_create_request(p.effect_identity(), 128, false);
    EXPECT_EQ(request.active_knobs, 9);
    ASSERT_EQ(request.knobs.size(), 2u);
    // The request lists one entry for each range, not one for each of the ten knobs. The second
    // entry is therefore knob 3: the position in the list and the knob's index are different
    // things.
    EXPECT_EQ(request.knobs[1].index, 3);
}

TEST(ProcessorBoard, capacity_refusal_text_needs_a_prepared_engine_limit) {
    Processor p(ProcessingMode::Fixed);
    // An empty text means no refusal.
    EXPECT_TRUE(p.editor_capacity_error(64).isEmpty());  // not prepared: nothing is refused
}

TEST(ProcessorMidi, controllers_and_program_changes_reach_the_processor_through_the_hub) {
    auto hub = std::make_shared<midi::Hub>(juce::File(), false, juce::File());
    ASSERT_TRUE(hub->change([](midi::Settings& s) {
        s.enabled = true;
        midi::Assignment a;
        a.controller = 21;
        a.effect = hex('b');
        // Controller 21 is tied to knob 2 of an effect, not of a slot, so it acts on every pedal
        // with that effect.
        a.target = midi::Target::knob;
        a.index = 2;
        s.assignments.push_back(a);
    }));
    Processor p(ProcessingMode::Fixed);
    p.listen_to_midi(hub);
    // The pedals take slots 0, 1 and 2, and the last two share an effect, which is what the
    // learned controller needs to show its reach.
    ASSERT_TRUE(p.set_pedalboard(board_of({node("a", 'a'), node("b", 'b'), node("c", 'b')}), false));

    // The calls only hand messages over; the effects are checked after the drain, which passes
    // them to the listeners in order. The status byte 0xB0 is a control change on the first
    // channel.
    hub->receive({0xB0, 7, 64});  // volume
    hub->receive({0xB0, 14, 1});  // pedal power: second pedal
    hub->receive({0xB0, 14, 5});  // beyond the board: nothing
    hub->receive({0xB0, 21, 127});  // learned knob on both pedals of effect b
    hub->receive({0xB0, 18, 3});  // tuner
    hub->drain();
    EXPECT_EQ(p.midi_volume(), 64);
    EXPECT_FLOAT_EQ(param(p, "pedal.1.bypass"), 1.0f);
    EXPECT_FLOAT_EQ(param(p, "pedal.1.knob.2"), 1.0f);
    EXPECT_FLOAT_EQ(param(p, "pedal.2.knob.2"), 1.0f);
    // The first pedal has another effect, so its knob keeps the 0.5 it was installed with.
    EXPECT_FLOAT_EQ(param(p, "veltrix.knob.2"), 0.5f);
    EXPECT_EQ(p.midi_mode_requests(), 1u);
    EXPECT_TRUE(p.midi_tuner_request());
    EXPECT_EQ(hub->handled_count(), 5u);  // the out-of-range pedal is decoded, then does nothing

    // Program Change from a folder of saved boards.
    const juce::File folder = juce::File::createTempFile("presets");
    folder.createDirectory();
    // The mixed case is deliberate input for the order: program 0 must be alpha, while a plain
    // byte order would put Bravo first because capital letters sort before small ones.
    for (const char* name : {"Bravo", "alpha", "Charlie"}) {
        pedalboard::Preset::Slots slots{};
        slots[0] = "x";
        const auto preset = pedalboard::Preset::create(board_of({node("x", 'c')}), slots, name, 0.0f, 0.0f);
        folder.getChildFile(juce::String(name) + ".orvexboard.json").replaceWithText(preset.to_json());
    }
    p.set_preset_folder_for_testing(folder);
    // The outcome arrives through the message loop, which nobody else runs here, so the helper
    // runs it step by step. A step with nothing to do sleeps 2 ms, giving about one second in all.
    // On a timeout it returns the last outcome, and the text comparison fails instead of the test
    // hanging.
    const auto wait_outcome = [&](std::uint64_t sequence) {
        for (int i = 0; i < 500 && p.midi_program_outcome().sequence < sequence; ++i)
            juce::dispatchNextMessageOnSystemQueue(true) || (juce::Thread::sleep(2), true);
        return p.midi_program_outcome();
    };
    // Programs count from 0, so three boards answer to 0, 1 and 2, and 3 is the first without a
    // preset. A program change has one data byte; the third byte here is only a filler.
    hub->receive({0xC0, 3, 0});
    hub->drain();
    EXPECT_EQ(wait_outcome(1).message, "Program Change 3 has no preset. My Presets holds 3.");
    hub->receive({0xC0, 0, 0});
    hub->drain();
    const auto loaded = wait_outcome(2);
    EXPECT_EQ(loaded.message, juce::String::fromUTF8("Program Change 0 loaded \u201calpha\u201d."));
    EXPECT_EQ(pedalboard::Preset::from_json(p.pedalboard_preset_json()).name(), "alpha");
    hub->receive({0xC0, 0, 0});
    hub->drain();
    EXPECT_EQ(wait_outcome(3).message, "alpha is already loaded.");

    // Switching MIDI off restores full volume.
    hub->change([](midi::Settings& s) { s.enabled = false; });
    // The volume was 64 from the first message. Full volume has to come back, or the output would
    // stay quieter with no controller left to raise it.
    EXPECT_EQ(p.midi_volume(), 127);
    folder.deleteRecursively();
}

// A knob of a native pedal that had not been delivered (the pedal starts with no active
// knob) becomes active at its first turn; a Program Change after it still loads, and one
// whose board was edited while it read My Presets is skipped.
TEST(ProcessorMidi, a_program_change_loads_after_a_knobs_first_turn_and_skips_an_edited_board) {
    auto hub = std::make_shared<midi::Hub>(juce::File(), false, juce::File());
    ASSERT_TRUE(hub->change([](midi::Settings& s) { s.enabled = true; }));
    Processor p(ProcessingMode::Fixed);
    p.listen_to_midi(hub);
    pedalboard::Node native = node("n", 'd');
    // An empty mask means that none of the pedal's knobs has been delivered yet, which leaves the
    // first turn of each one to change the board's own data.
    native.activeKnobs = 0;
    ASSERT_TRUE(p.set_pedalboard(board_of({native}), false));

    const juce::File folder = juce::File::createTempFile("presets");
    ASSERT_TRUE(folder.createDirectory());
    for (const char* name : {"alpha", "bravo"}) {
        pedalboard::Preset::Slots slots{};
        slots[0] = "x";
        pedalboard::Node saved = node("x", 'c');
        saved.activeKnobs = 0;
        const auto preset = pedalboard::Preset::create(board_of({saved}), slots, name, 0.0f, 0.0f);
        folder.getChildFile(juce::String(name) + ".orvexboard.json").replaceWithText(preset.to_json());
    }
    p.set_preset_folder_for_testing(folder);
    const auto wait_outcome = [&](std::uint64_t sequence) {
        // Allows about five seconds of 2 ms sleeps.
        for (int i = 0; i < 2500 && p.midi_program_outcome().sequence < sequence; ++i)
            juce::dispatchNextMessageOnSystemQueue(true) || (juce::Thread::sleep(2), true);
        return p.midi_program_outcome();
    };

    set_param(p, "veltrix.knob.3", 0.9f);  // the knob's first turn: now delivered
    // The turn changed the installed snapshot itself: the mask went from 0 to 8, bit 3 alone. The
    // program change must not mistake this for an edit of the board.
    ASSERT_EQ(p.pedalboard_selection().snapshot->nodes()[0].activeKnobs, 1u << 3);
    hub->receive({0xC0, 0, 0});
    hub->drain();
    EXPECT_EQ(wait_outcome(1).message, juce::String::fromUTF8("Program Change 0 loaded \u201calpha\u201d."));
    EXPECT_EQ(pedalboard::Preset::from_json(p.pedalboard_preset_json()).name(), "alpha");

    // The loaded board's pedal is native too: its knob's first turn, then the next program.
    set_param(p, "veltrix.knob.1", 0.2f);
    // The mask is exactly bit 1, so nothing of the earlier pedal's bit 3 was carried over into the
    // loaded board.
    ASSERT_EQ(p.pedalboard_selection().snapshot->nodes()[0].activeKnobs, 1u << 1);
    hub->receive({0xC0, 1, 0});
    hub->drain();
    EXPECT_EQ(wait_outcome(2).message, juce::String::fromUTF8("Program Change 1 loaded \u201cbravo\u201d."));

    // The board is replaced while the request reads My Presets (its completion waits for
    // the message loop): the request is skipped and the new board stays.
    hub->receive({0xC0, 0, 0});
    hub->drain();
    // The message loop is not pumped between the drain and this call, so the request cannot
    // complete before the board is replaced. That fixes the order of events without any timing.
    ASSERT_TRUE(p.set_pedalboard(board_of({node("m", 'e')}), false));
    EXPECT_EQ(wait_outcome(3).message, "Program Change 0 skipped because the Pedalboard changed.");
    EXPECT_EQ(p.pedalboard_selection().snapshot->nodes()[0].id, "m");
    folder.deleteRecursively();
}

// Writers on two threads at once (two inputs, or an input and another source): a message
// that one of them loses to the other is dropped, never delivered twice, and nothing that
// was delivered before comes back. Each message is sent once: a channel and a controller
// value name it, and the hub's text of the last message gives the channel.
TEST(MidiHub, two_writers_at_once_never_replay_a_message) {
    auto hub = std::make_shared<midi::Hub>(juce::File(), false, juce::File());
    ASSERT_TRUE(hub->change([](midi::Settings& s) { s.enabled = true; }));
    // Called back while the hub is drained, which only the test's own thread does. The set and the
    // repeat count therefore need no lock; the handled count is atomic because the writers read
    // it.
    struct Recorder final : midi::Hub::Listener {
        const midi::Hub* hub = nullptr;
        std::set<int> seen;
        int repeats = 0;
        std::atomic<std::uint64_t> handled{0};
        void midi_request(const midi::Request& request, const midi::Settings&) override {
            const auto* control = std::get_if<midi::Control>(&request);
            if (control == nullptr) return;
            // The request carries controller and value but no channel, so the channel is taken
            // from the hub's text about the message being handled.
            const juce::String text = hub->last_handled();
            const int channel = text.fromLastOccurrenceOf("channel ", false, false).getIntValue();
            // Packs the three numbers into one that no other message can share, since controller
            // and value are below 128. Channel 2, controller 20, value 5 gives (256 + 20) * 128 +
            // 5 = 35333.
            const int name = (channel * 128 + control->controller) * 128 + control->value;
            if (!seen.insert(name).second) ++repeats;
            handled.fetch_add(1, std::memory_order_release);
        }
        void midi_disabled() override {}
    } recorder;
    recorder.hub = hub.get();
    hub->add(&recorder);

    // Writer w sends channels 1-8 (w 0) or 9-16 (w 1), controllers 20-119, every value:
    // 102400 distinct messages each, never more than half a queue ahead of the reader.
    std::atomic<std::uint64_t> sent{0};
    std::atomic<int> finished{0};
    const auto writer = [&](int w) {
        for (int channel = 0; channel < 8; ++channel)
            for (int controller = 20; controller < 120; ++controller)
                for (int value = 0; value < 128; ++value) {
                    // Both writers add to the same sent count, so the limit of half a queue holds
                    // for the two together, give or take the message each is about to send.
                    // Without it the reader would fall behind and most messages would be lost to a
                    // full queue instead of to the race under test.
                    while (sent.load(std::memory_order_acquire) >
                           recorder.handled.load(std::memory_order_acquire) + midi::Hub::kQueueSlots / 2)
                        std::this_thread::yield();
                    // The low four bits are the channel counted from 0: the second writer's last
                    // channel is 8 + 7 = 15, which makes the status byte 0xBF.
                    hub->receive({static_cast<std::uint8_t>(0xB0 | (w * 8 + channel)), static_cast<std::uint8_t>(controller),
                                  static_cast<std::uint8_t>(value)});
                    sent.fetch_add(1, std::memory_order_acq_rel);
                }
        finished.fetch_add(1);
    };
    std::thread first(writer, 0);
    std::thread second(writer, 1);
    // Messages lost to the other writer are never handled: the writers' pace counts sent
    // ones, so the reader lets them on after each empty read.
    while (finished.load() < 2) {
        const std::uint64_t before = recorder.handled.load();
        hub->drain();
        if (recorder.handled.load() == before) {
            // Lifts the handled count to the sent count after a drain that delivered nothing. Lost
            // messages would otherwise add up until both writers waited for ever. From here on the
            // count only sets the pace and is no total, so the checks at the end do not use it.
            recorder.handled.store(sent.load(std::memory_order_acquire), std::memory_order_release);
            std::this_thread::yield();
        }
    }
    // Both writers must have ended before the last drain, or messages could still arrive after it.
    first.join();
    second.join();
    hub->drain();
    // The hub holds a plain pointer to the recorder, and the recorder is destroyed before the hub
    // at the end of the test, so it has to be taken off the list first.
    hub->remove(&recorder);
    EXPECT_EQ(recorder.repeats, 0);
    // Losses are allowed and their number depends on the scheduler, so this asks only for enough
    // deliveries to make the absence of repeats mean something.
    EXPECT_GT(recorder.seen.size(), 1000u);
    // The two writers send 204800 messages together, so a higher count could only come from
    // messages handled twice.
    EXPECT_LE(hub->handled_count(), 2u * 102400u);
}

TEST(ProcessorStatus, fixed_mode_ignores_requests_and_texts_read_the_processor) {
    Processor p(ProcessingMode::Fixed);
    // A fixed processor drops the request at once: nothing is pending and there is no notice, and
    // no error is raised either.
    p.select_processing_mode(ProcessingMode::Live);
    EXPECT_FALSE(p.processing_mode_pending());
    EXPECT_TRUE(p.pending_mode_notice().isEmpty());
    EXPECT_EQ(p.engine_status(), "Engine not prepared");
    EXPECT_EQ(p.processing_diagnostics(), juce::String::fromUTF8("Latency 384 \u2022 underruns 0 \u2022 stale 0 \u2022 overruns 0"));
    EXPECT_FALSE(p.request_graph_retry(std::nullopt));
    EXPECT_FALSE(p.audio_profile().has_value());
    EXPECT_FALSE(p.service_authenticated());
    Processor mixing(ProcessingMode::Mixing);
    // In a processor that can change modes the choice is stored but does not take effect at once,
    // so it is pending until the switch happens.
    mixing.select_processing_mode(ProcessingMode::Live);
    EXPECT_TRUE(mixing.processing_mode_pending());
    EXPECT_EQ(mixing.pending_mode_notice(), "Live mode is selected and takes over when playback stops.");
    mixing.hold_back_live_mode();
    // Holding Live back withdraws the choice, and the selection is Mixing again.
    EXPECT_EQ(mixing.selected_processing_mode(), ProcessingMode::Mixing);
}

TEST(ProcessorAudio, an_unreachable_engine_plays_the_input_at_the_reported_latency) {
    Processor p(ProcessingMode::Fixed);
    service::Location nowhere{"/nonexistent/orvex/kova.sock", "/nonexistent/orvex/auth-token"};
    // The location has to be set before preparing. The same call is refused below once the
    // processor is prepared.
    ASSERT_TRUE(p.set_engine_service_location(nowhere));
    p.setPlayConfigDetails(1, 1, 44100.0, 128);
    p.prepareToPlay(44100.0, 128);
    EXPECT_FALSE(p.set_engine_service_location(nowhere));
    // Read after preparing, so the comparison uses the number the host would use and not a fixed
    // one.
    const int latency = p.getLatencySamples();
    ASSERT_GT(latency, 0);
    std::vector<float> in(4096), out;
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.05f * static_cast<float>(i)) * 0.5f;
    juce::MidiBuffer midi;
    for (std::size_t at = 0; at < in.size(); at += 128) {
        juce::AudioBuffer<float> buffer(1, 128);
        buffer.copyFrom(0, 0, in.data() + at, 128);
        p.processBlock(buffer, midi);
        out.insert(out.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + 128);
    }
    // With a latency of 384, output sample 384 must be input sample 0. The samples before it are
    // left unchecked because no input corresponds to them. The comparison runs across block
    // borders, so a sample dropped or repeated between two blocks shifts the rest and fails.
    for (std::size_t i = static_cast<std::size_t>(latency); i < out.size(); ++i)
        ASSERT_NEAR(out[i], in[i - static_cast<std::size_t>(latency)], 1e-6f) << i;
    p.releaseResources();
}

// A creation request that cannot be made (an identity whose mapping names an eleventh knob)
// fails the engine worker's cycles as a refused connection does: each is reported with its
// reason and counted against the recovery budget, which it then exhausts.
TEST(ProcessorAudio, a_creation_request_that_cannot_be_made_exhausts_the_recovery_budget) {
    Processor p(ProcessingMode::Fixed);
    ASSERT_TRUE(p.set_engine_service_location({"/nonexistent/orvex/kova.sock", "/nonexistent/orvex/auth-token"}));
    EffectIdentity eleventh;
    eleventh.effect_sha256 = juce::String(hex('a'));
    eleventh.control_mapping.mode = appliance::ControlMappingMode::catalog_ranges;
    eleventh.control_mapping.effectSha256 = hex('a');
    eleventh.control_mapping.catalogGuid = "g";
    eleventh.control_mapping.catalogVersion = "1";
    // Knob indices run from 0 to 9, so 10 is the first that no request can hold.
    eleventh.control_mapping.ranges = {{10, 0.0f, 1.0f}};
    p.setPlayConfigDetails(1, 1, 44100.0, 128);
    p.prepareToPlay(44100.0, 128);  // no effect yet: the worker waits for one
    // Bypasses the setter on purpose, since the fault must show up while the request is being made
    // and not when the identity is chosen.
    ProcessorTestAccess::set_identity(p, eleventh);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The worker runs on its own thread, so the test polls for the result. The 30-second limit
    // turns a worker that never gives up into a failed check instead of a hang.
    while (!p.recovery_stats().exhausted && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(p.recovery_stats().exhausted) << p.engine_status();
    // The budget is three attempts; the status then keeps the reason of the failure that used it
    // up.
    EXPECT_EQ(p.recovery_stats().attempts, 3u);
    EXPECT_TRUE(p.engine_status().contains("Compatibility recovery budget exhausted after: Control range index exceeds "
                                           "ten knobs; reload the plugin to retry"))
        << p.engine_status();
    p.releaseResources();
}

// The tuner's mute: not one sample of any path reaches the output while it is on, from the
// first block after it was set; unmuted, the output comes back.
TEST(ProcessorAudio, the_tuner_mute_silences_every_block_whatever_path_it_took) {
    struct Case {
        char const* name;
        int channels;
        int block;
        bool bypassed;  // the host's bypass: processBlockBypassed
        bool board;     // a board: the graph runtime's path
        int midi_volume;
    };
    Case const cases[] = {
        {"mono, 256", 1, 256, false, false, 127},        {"stereo out, 128", 2, 128, false, false, 127},
        {"host bypass", 2, 256, true, false, 127},       {"a board", 1, 256, false, true, 127},
        {"a board, host bypass", 1, 256, true, true, 127}, {"an oversized block", 1, 2048, false, false, 127},
        {"MIDI volume at half", 1, 256, false, false, 64},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Processor p(ProcessingMode::Fixed);
        service::Location nowhere{"/nonexistent/orvex/kova.sock", "/nonexistent/orvex/auth-token"};
        ASSERT_TRUE(p.set_engine_service_location(nowhere));
        if (c.board) {
            // A board without nodes is enough to choose the graph runtime's path, and it needs no
            // effect to load.
            ASSERT_TRUE(p.set_pedalboard(pedalboard::Snapshot::create({}, 1, 256), false));
        }
        p.setPlayConfigDetails(1, c.channels, 48000.0, c.block);
        p.prepareToPlay(48000.0, c.block);
        p.set_midi_volume(c.midi_volume);
        // Muted before the first block, so not even the start of playback may be heard.
        p.set_output_muted(true);
        juce::MidiBuffer midi;
        double phase = 0.0;
        // The phase carries on from call to call, so the sine has no jump between the muted and
        // the unmuted stretch. The result is the highest level on all channels, which catches a
        // mute that silences only the first.
        auto play = [&](int blocks) {
            double peak = 0.0;
            for (int b = 0; b < blocks; ++b) {
                juce::AudioBuffer<float> buffer(c.channels, c.block);
                for (int i = 0; i < c.block; ++i) {
                    buffer.setSample(0, i, static_cast<float>(0.5 * std::sin(phase)));
                    phase += 2.0 * 3.14159265358979 * 220.0 / 48000.0;
                }
                // A new JUCE buffer is not zeroed. The input is mono, so the other channels must
                // be cleared or leftover memory could be taken for output.
                for (int ch = 1; ch < c.channels; ++ch) buffer.clear(ch, 0, c.block);
                if (c.bypassed) p.processBlockBypassed(buffer, midi);
                else p.processBlock(buffer, midi);
                for (int ch = 0; ch < c.channels; ++ch)
                    for (int i = 0; i < c.block; ++i) peak = std::max(peak, std::abs(static_cast<double>(buffer.getSample(ch, i))));
            }
            return peak;
        };
        // Whole blocks only: 562 of 256 samples, 1125 of 128, or 70 of 2048.
        int const three_seconds = 3 * 48000 / c.block;
        // Exactly zero, with no tolerance, so a fade that only gets close to silence fails.
        EXPECT_EQ(play(three_seconds), 0.0);
        p.set_output_muted(false);
        // A third of the blocks is about one second, far more than the latency. The sine peaks at
        // 0.5, and the low threshold leaves room for the case with reduced MIDI volume.
        EXPECT_GT(play(three_seconds / 3), 0.1);  // the dry input plays again
        p.set_output_muted(true);
        EXPECT_EQ(play(8), 0.0);  // silent again from the first block after the switch
        p.releaseResources();
    }
}

// The tuner feed marks the first sample after lost input, so that the page never takes a
// window across the hole: the page fell behind a full feed.
TEST(ProcessorAudio, the_tuner_feed_marks_the_sample_after_input_it_had_to_drop) {
    Processor p(ProcessingMode::Fixed);
    service::Location nowhere{"/nonexistent/orvex/kova.sock", "/nonexistent/orvex/auth-token"};
    ASSERT_TRUE(p.set_engine_service_location(nowhere));
    p.setPlayConfigDetails(1, 1, 48000.0, 256);
    p.prepareToPlay(48000.0, 256);
    p.set_tuner_feed(true);
    juce::MidiBuffer midi;
    auto play = [&](int blocks) {
        for (int b = 0; b < blocks; ++b) {
            juce::AudioBuffer<float> buffer(1, 256);
            // The level is constant because only the number of samples and their marks are
            // checked.
            for (int i = 0; i < 256; ++i) buffer.setSample(0, i, 0.25f);
            p.processBlock(buffer, midi);
        }
    };
    std::vector<TunerSample> out(4096);
    play(100);  // 6400 samples at 12 kHz: 2304 of them find the feed full
    // Draining takes the 4096 samples that fitted, and none is marked: the hole lies after them,
    // so they are still one unbroken stretch.
    ASSERT_EQ(p.drain_tuner(out.data(), 4096), 4096u);
    EXPECT_TRUE(std::none_of(out.begin(), out.end(), [](TunerSample const& s) { return s.after_gap; }));
    play(1);
    // A block of 256 samples at 48 kHz becomes 64 at 12 kHz. The mark waits in the feed until a
    // sample gets in again, and the first of these 64 carries it.
    ASSERT_EQ(p.drain_tuner(out.data(), 4096), 64u);
    EXPECT_TRUE(out[0].after_gap);
    EXPECT_TRUE(std::none_of(out.begin() + 1, out.begin() + 64, [](TunerSample const& s) { return s.after_gap; }));
    // The mark is used up by one sample. Two blocks give 128 further samples, all of them
    // unmarked.
    play(2);  // drained in time: nothing lost
    ASSERT_EQ(p.drain_tuner(out.data(), 4096), 128u);
    EXPECT_TRUE(std::none_of(out.begin(), out.begin() + 128, [](TunerSample const& s) { return s.after_gap; }));
    p.releaseResources();
}

// Missed audio callbacks, told from the callbacks' times: jitter and clock drift are not
// holes, a skipped period is, and callbacks faster than real time say nothing.
TEST(CallbackGapsTest, a_skipped_period_is_a_hole_and_jitter_drift_and_fast_callbacks_are_not) {
    double const period = 128.0 / 48000.0 * 1e9;  // 2.67 ms
    struct Case {
        char const* name;
        std::function<double(int)> at;  // the start of callback n, in ns
        std::vector<int> holes;         // the first callbacks after each hole
    };
    // The remainder runs from 0 to 10, so the shift lies between -5 and 5 steps of 5 % of a
    // period, or 25 % either way. It looks irregular but is the same in every run: callback 0 is a
    // quarter period early and callback 1 a quarter late.
    auto const jitter = [period](int n) { return n * period + ((n * 7919) % 11 - 5) * 0.05 * period; };
    // In the skipped-period case callback 600 comes at 601 periods and all later ones stay one
    // late, while the single late callback is back on time at 601. Only a lateness that stays is a
    // hole. The case with two holes loses three periods at 500 and a fourth at 900, on top of the
    // jitter.
    std::vector<Case> const cases = {
        {"steady", [period](int n) { return n * period; }, {}},
        {"jitter of 25 % of a period either way", jitter, {}},
        {"one late callback, caught up", [period](int n) { return n * period + (n == 600 ? 0.9 * period : 0.0); }, {}},
        {"clock drift of 100 ppm", [period](int n) { return n * period * 1.0001; }, {}},
        {"one period skipped", [period](int n) { return (n < 600 ? n : n + 1) * period; }, {600}},
        {"two holes, with jitter",
         [&](int n) { return jitter(n) + (n >= 500 ? 3 : 0) * period + (n >= 900 ? 1 : 0) * period; }, {500, 900}},
        {"faster than real time, with stalls", [period](int n) { return n * period * 0.1 + (n % 300 == 0 ? 5e7 : 0.0); }, {}},
        {"a hole before the pace is known", [period](int n) { return (n < 50 ? n : n + 4) * period; }, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new detector for each case, because it learns the pace from the callbacks it has seen.
        CallbackGaps gaps;
        std::vector<int> holes;
        // The times start at 1e12 ns, since the first jittered callback would otherwise be
        // slightly negative and could not be converted to an unsigned number.
        for (int n = 0; n < 1200; ++n)
            if (gaps.missed(static_cast<std::uint64_t>(1e12 + c.at(n)), period)) holes.push_back(n);
        // Told at the callback after the first late one (two with jitter).
        ASSERT_EQ(holes.size(), c.holes.size());
        // The count is asserted first, so both lists can be indexed together. A hole at 600 has to
        // be told at 601 or 602: never at 600 itself, because one late callback may still catch
        // up.
        for (std::size_t i = 0; i < holes.size(); ++i) {
            EXPECT_GE(holes[i], c.holes[i] + 1);
            EXPECT_LE(holes[i], c.holes[i] + 2);
        }
    }
}

}  // namespace
}  // namespace orvex::plugin
