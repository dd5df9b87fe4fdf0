// The reader of recalled plug-in states: what a host hands back is refused within fixed
// bounds before anything is allocated for it, and every state the processor or an older
// session wrote still reads to the elements JUCE's own reader gives.

#include <gtest/gtest.h>

#include <cstring>

#include "app/plugin/processor.hpp"
#include "app/plugin/state_reader.hpp"
#include "app/processor/tests/counting_allocator.hpp"

namespace orvex::plugin {
namespace {

// JUCE starts in SetUp and not in the constructor, because the environment object below is
// constructed during static initialisation. TearDown ends JUCE explicitly, before gtest gets to
// deleting the environment object itself.
struct Juce : ::testing::Environment {
    void SetUp() override { init = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override { init.reset(); }
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> init;
};
// The registration has to happen before RUN_ALL_TESTS, which a namespace-scope initialiser
// ensures. gtest takes ownership of the environment, so the pointer kept here must not be deleted.
const auto* const juce_env = ::testing::AddGlobalTestEnvironment(new Juce);

// The text wrapped as a host stores it.
juce::MemoryBlock block_of_text(const std::string& text) {
    // The layout is 4 bytes of magic, 4 bytes of text length, then the text with no terminating
    // zero. On a little-endian machine the magic is stored as 56 43 32 21, the same bytes the
    // hand-written headers in the block cases begin with.
    juce::MemoryBlock block;
    const std::uint32_t magic = 0x21324356, length = static_cast<std::uint32_t>(text.size());
    block.append(&magic, 4);
    block.append(&length, 4);
    block.append(text.data(), text.size());
    return block;
}

// A root holding empty elements up to the size bound: a cheap text for a reader that makes
// an element for each before looking at the whole.
std::string many_elements_text() {
    // The loop stops 72 bytes short of the size bound: 8 for the header block_of_text adds, and 64
    // for the last 8-byte element and the 24-byte end tag. The whole block therefore stays under
    // the size bound, and a refusal comes from the element count and not from the size.
    std::string text = "<OrvexAudioPluginState schemaVersion=\"7\">";
    while (text.size() + 64 < Processor::kMaximumStateBytes - 8) text += "<PARAM/>";
    return text + "</OrvexAudioPluginState>";
}

TEST(StateReader, a_state_with_too_many_elements_is_refused_before_its_elements_are_made) {
    // Were allocations not counted in this build, the counter would stay at zero and the limit
    // below would hold without proving anything.
    ASSERT_TRUE(orvex::test::counting_available);
    Processor p(ProcessingMode::Fixed);
    auto* knob = p.parameter_state().getParameter("veltrix.knob.4");
    knob->setValueNotifyingHost(0.25f);
    // Read after the knob is set, so that a revision caused by that change is already included and
    // any later difference comes from the refused state.
    const std::uint64_t before = p.requested_state_revision();
    // Built before counting starts, since making a text of about a megabyte allocates too.
    const juce::MemoryBlock block = block_of_text(many_elements_text());
    orvex::test::counted_allocations = 0;
    orvex::test::counting_allocations = true;
    p.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
    // Switched off before the expectations, as gtest may allocate while it evaluates and reports
    // them.
    orvex::test::counting_allocations = false;
    // Not one allocation per element (there are 131 thousand), not even a copy of the text.
    EXPECT_LT(orvex::test::counted_allocations, 16u);
    EXPECT_EQ(p.requested_state_revision(), before);
    EXPECT_FLOAT_EQ(knob->getValue(), 0.25f);
}

// Each bound and each syntax rule refuses with its own text.
TEST(StateReader, refuses_with_a_clear_text_past_each_bound_and_rule) {
    // Builds long inputs from one part. For example, 300000 times "<a>" is 900000 bytes, still
    // below the size bound of 1048576, so the depth rule has to answer.
    const auto repeated = [](const std::string& part, std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += part;
        return s;
    };
    // The names are numbered, a0, a1 and so on, because a repeated name would be refused as an
    // attribute given twice before the count matters. Each attribute brings its own leading space,
    // so the result can directly follow a tag name.
    const auto attributes = [](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += " a" + std::to_string(i) + "=\"1\"";
        return s;
    };
    // This start tag is 41 bytes long, so the first byte after it is offset 41. That is the
    // position many cases below expect; with the 10-byte comment in between it becomes 51, and
    // after one <PARAM/> it is 49.
    const std::string root = "<OrvexAudioPluginState schemaVersion=\"7\">";
    const std::string end = "</OrvexAudioPluginState>";
    // Counts include the root: root plus a, b, c and d makes 5 levels, and root plus 2048 children
    // makes 2049 elements. In the total attribute case, 513 elements with 16 each plus the root's
    // own give 8209, while 514 elements and 16 per element stay within the other bounds. Offsets
    // start at zero; a reference out of range is reported just after its semicolon, so "&#0;"
    // starting at byte 6 gives byte 10, whereas the endless reference stops at its eighth digit,
    // byte 15.
    const struct {
        const char* what;
        std::string text;
        std::string error;  // prefix
    } cases[] = {
        {"nested past the depth", root + "<a><b><c><d/></c></b></a>" + end,
         "Plug-in state XML nests elements deeper than 4 levels"},
        {"nested to the size bound", repeated("<a>", 300000), "Plug-in state XML nests elements deeper than 4 levels"},
        {"too many elements", root + repeated("<PARAM/>", 2048) + end, "Plug-in state XML has more than 2048 elements"},
        {"too many attributes on one element", "<OrvexAudioPluginState" + attributes(17) + "/>",
         "Plug-in state XML element has more than 16 attributes"},
        {"too many attributes in all", root + repeated("<PARAM" + attributes(16) + "/>", 513) + end,
         "Plug-in state XML has more than 8192 attributes"},
        {"larger than the state bound", std::string(1048577, ' '), "Plug-in state is larger than 1048576 bytes"},
        {"not UTF-8", "<OrvexAudioPluginState a=\"\xC3\x28\"/>", "Plug-in state XML is not valid UTF-8"},
        {"nothing but white space", "  \n", "Plug-in state XML is malformed at byte 3: root element expected"},
        {"text inside the root", root + "text" + end, "Plug-in state XML is malformed at byte 41: text content"},
        {"processing instruction inside the root", root + "<?x y?>" + end,
         "Plug-in state XML is malformed at byte 41: CDATA, declarations and processing instructions"},
        {"comment followed by text", root + "<!-- c -->text" + end, "Plug-in state XML is malformed at byte 51"},
        {"CDATA", root + "<![CDATA[x]]>" + end, "Plug-in state XML is malformed at byte 41: CDATA"},
        {"document type", "<!DOCTYPE x [<!ENTITY e \"e\">]><x/>",
         "Plug-in state XML is malformed at byte 0: document type declarations"},
        {"unclosed root", root + "<PARAM/>", "Plug-in state XML is malformed at byte 49: element is not closed"},
        {"unclosed tag", root + "<PARAM id=\"a\"", "Plug-in state XML is malformed at byte 54: element start tag"},
        {"mismatched end tag", root + "</Other>", "Plug-in state XML is malformed at byte 41: end tag does not match"},
        {"'<' in a value", "<x a=\"<\"/>", "Plug-in state XML is malformed at byte 6: '<' in an attribute value"},
        {"unquoted value", "<x a=1/>", "Plug-in state XML is malformed at byte 5: quoted attribute value expected"},
        {"attribute twice", "<x a=\"1\" a=\"2\"/>", "Plug-in state XML is malformed at byte 9: attribute given twice"},
        {"unknown entity", "<x a=\"&nbsp;\"/>", "Plug-in state XML is malformed at byte 6: unknown entity"},
        {"character zero", "<x a=\"&#0;\"/>", "Plug-in state XML is malformed at byte 10: character reference out"},
        {"surrogate", "<x a=\"&#xD800;\"/>", "Plug-in state XML is malformed at byte 14: character reference out"},
        {"endless reference", "<x a=\"&#12345678;\"/>", "Plug-in state XML is malformed at byte 15: malformed character"},
        {"second root", "<x/><y/>", "Plug-in state XML is malformed at byte 4: content after the root element"},
        {"instruction after the root", "<x/><?y?>", "Plug-in state XML is malformed at byte 4: processing instruction"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const StateReading reading = read_state_text(c.text);
        EXPECT_EQ(reading.xml, nullptr);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The text after the prefix is left free to change.
        EXPECT_EQ(reading.error.rfind(c.error, 0), 0u) << reading.error;
    }
    // Right at each bound the text is read.
    EXPECT_NE(read_state_text(root + repeated("<PARAM/>", 2047) + end).xml, nullptr);
    // Four levels, one fewer than the refused nesting above, which has the root around the same
    // elements.
    EXPECT_NE(read_state_text("<a><b><c><d/></c></b></a>").xml, nullptr);
    EXPECT_NE(read_state_text("<x" + attributes(16) + "/>").xml, nullptr);

    // The block wrapping: as JUCE's reader takes it, the text ends at its length or a zero.
    const struct {
        const char* what;
        // The sizes are given explicitly because the headers contain zero bytes, at which a plain
        // C string would end. In the last case 8 header bytes and a length of 11 make 19: "<x/>",
        // the zero and six letters of the trailing word.
        std::string bytes;
        std::string error;
    } blocks[] = {
        {"empty", "", "Plug-in state is empty"},
        {"only a header", std::string("\x56\x43\x32\x21\x01\x00\x00\x00", 8), "Plug-in state is not a saved XML state"},
        {"another magic", std::string("\x56\x43\x32\x22\x03\x00\x00\x00<x/>", 12), "Plug-in state is not a saved XML state"},
        {"zero length", std::string("\x56\x43\x32\x21\x00\x00\x00\x00<x/>", 12), "Plug-in state is not a saved XML state"},
        {"length beyond int", std::string("\x56\x43\x32\x21\x00\x00\x00\x80<x/>", 12), "Plug-in state is not a saved XML state"},
        {"length past the block", std::string("\x56\x43\x32\x21\xff\x00\x00\x00<x/>", 12), ""},
        {"text cut at its length", std::string("\x56\x43\x32\x21\x04\x00\x00\x00<x/>garbage", 19), ""},
        {"text cut at a zero", std::string("\x56\x43\x32\x21\x0b\x00\x00\x00<x/>\0garbage", 19), ""},
    };
    for (const auto& b : blocks) {
        SCOPED_TRACE(b.what);
        const StateReading reading = read_state_block(b.bytes.data(), b.bytes.size());
        // Here the whole text is compared, not a prefix. An empty error stands for a block that
        // must be read, and the next check ties the two together: elements are returned exactly
        // when no error is expected.
        EXPECT_EQ(reading.error, b.error);
        EXPECT_EQ(reading.xml != nullptr, b.error.empty());
    }
}

// What the processor writes, and what JUCE's writer makes in its other layouts (as older
// sessions may hold), reads to the same elements as JUCE's own reader gives.
TEST(StateReader, written_states_read_as_juce_reads_them) {
    Processor p(ProcessingMode::Fixed);
    EffectIdentity id;
    id.effect_sha256 = juce::String(std::string(64, 'c'));
    // The name holds quotes, angle brackets, an ampersand and a non-ASCII letter, so writing it as
    // an attribute needs escapes and multi-byte UTF-8 that the reader has to undo.
    id.display_name = juce::String::fromUTF8("Fuzz \"Ä\" <1> & 'tone'");
    ASSERT_TRUE(p.set_effect_identity(id));
    juce::MemoryBlock block;
    p.getStateInformation(block);
    ASSERT_GT(block.getSize(), 8u);
    const auto juce_xml = juce::AudioProcessor::getXmlFromBinary(block.getData(), static_cast<int>(block.getSize()));
    ASSERT_NE(juce_xml, nullptr);
    const StateReading reading = read_state_block(block.getData(), block.getSize());
    ASSERT_NE(reading.xml, nullptr) << reading.error;
    // False means the order of attributes counts as well, so the reader must keep them as written.
    EXPECT_TRUE(reading.xml->isEquivalentTo(juce_xml.get(), false));
    // Compared with the name as it was set, since agreement between the two readers alone would
    // not show that the name survived being written.
    EXPECT_EQ(reading.xml->getStringAttribute("effectDisplayName"), id.display_name);

    juce::XmlElement::TextFormat indented;  // the header, indentation and new lines
    // The last layout puts a byte order mark, comments and both kinds of line ending outside the
    // root, which must leave the elements unchanged.
    const std::string layouts[] = {
        juce_xml->toString(indented).toStdString(),
        juce_xml->toString(juce::XmlElement::TextFormat().withoutHeader()).toStdString(),
        "\xEF\xBB\xBF<!-- saved -->\r\n" + juce_xml->toString(indented.withoutHeader()).toStdString() + "\n<!-- end -->\n",
    };
    for (const std::string& text : layouts) {
        const StateReading again = read_state_text(text);
        ASSERT_NE(again.xml, nullptr) << again.error;
        EXPECT_TRUE(again.xml->isEquivalentTo(juce_xml.get(), false));
    }
    // Character references and entities as JUCE's reader decodes them.
    const std::string escaped = "<x a=\"&#65;&#x42;&#X43;&#x1F600;&lt;&gt;&amp;&quot;&apos;\" b='\"'/>";
    // The first attribute mixes decimal and hexadecimal references, with small and capital x, a
    // character beyond 16 bits and the five predefined entities. The second is in single quotes
    // and holds a bare double quote.
    const auto juce_escaped = juce::parseXML(juce::String::fromUTF8(escaped.c_str()));
    const StateReading decoded = read_state_text(escaped);
    ASSERT_NE(decoded.xml, nullptr) << decoded.error;
    EXPECT_TRUE(decoded.xml->isEquivalentTo(juce_escaped.get(), false));
}

TEST(StateReader, a_refused_state_keeps_the_current_state_and_says_why) {
    Processor p(ProcessingMode::Fixed);
    auto* knob = p.parameter_state().getParameter("veltrix.knob.2");
    knob->setValueNotifyingHost(0.75f);
    // Saved while the knob is at 0.75, and restored at the end to show that the processor still
    // accepts a state after refusals.
    juce::MemoryBlock good;
    p.getStateInformation(good);
    const std::uint64_t before = p.requested_state_revision();
    // The root and a to d make five levels, so the reader itself refuses this text.
    const juce::MemoryBlock deep = block_of_text("<OrvexAudioPluginState><a><b><c><d/></c></b></a></OrvexAudioPluginState>");
    p.setStateInformation(deep.getData(), static_cast<int>(deep.getSize()));
    EXPECT_EQ(p.state_read_error(), "Plug-in state XML nests elements deeper than 4 levels");
    // This one is well-formed and within the bounds; it is refused for its content, and its
    // message must replace the one from the nested state.
    const juce::MemoryBlock other = block_of_text("<OrvexAudioPluginState schemaVersion=\"8\"/>");
    p.setStateInformation(other.getData(), static_cast<int>(other.getSize()));
    EXPECT_EQ(p.state_read_error(),
              "Plug-in state does not match the saved state format of this version; the current state is kept");
    EXPECT_EQ(p.requested_state_revision(), before);
    EXPECT_FLOAT_EQ(knob->getValue(), 0.75f);
    p.setStateInformation(good.getData(), static_cast<int>(good.getSize()));
    // Two refusals added nothing and the accepted state adds exactly one, even though it carries
    // the knob value already in place. Accepting it also clears the error.
    EXPECT_EQ(p.requested_state_revision(), before + 1);
    EXPECT_TRUE(p.state_read_error().isEmpty());
}

}  // namespace
}  // namespace orvex::plugin
