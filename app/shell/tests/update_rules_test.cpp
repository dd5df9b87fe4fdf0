// The update module's rules and its feed reader, without a network.
#include <gtest/gtest.h>

#include "app/shell/update/appcast.hpp"
#include "app/shell/update/update_policy.hpp"
#include "update_test_support.hpp"

namespace {
using namespace orvex::plugin::update;
using orvex::shell_test::ItemText;
using orvex::shell_test::SigningKey;

TEST(ShellUpdateRules, installer_addresses_must_come_from_the_feed_server) {
    const std::string feed = "https://updates.orvexaudio.com/desktop-updates/appcast.xml";
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://updates.orvexaudio.com/desktop-updates/VeltrixNative-2.0.pkg", true},
        {"HTTPS://UPDATES.OrvexAudio.com/desktop-updates/VeltrixNative-2.0.PKG", true},
        {"https://updates.orvexaudio.com:443/a/b.pkg", true},
        {"https://updates.orvexaudio.com:8443/a/b.pkg", false},
        {"https://updates.orvexaudio.com/a/b.pkg?x=1", false},
        {"https://updates.orvexaudio.com/a/b.pkg#part", false},
        {"https://user@updates.orvexaudio.com/a/b.pkg", false},
        {"https://user:pw@updates.orvexaudio.com/a/b.pkg", false},
        {"http://updates.orvexaudio.com/a/b.pkg", false},
        {"https://evil.example/a/b.pkg", false},
        {"https://updates.orvexaudio.com.evil.example/a/b.pkg", false},
        {"https://updates.orvexaudio.com/a/b.dmg", false},
        {"https://updates.orvexaudio.com/a/pkg", false},
        {"https://updates.orvexaudio.com/a/.pkg", false},
        {"https:///a/b.pkg", false},
        {"not a url", false},
    };
    for (const auto& [url, accepted] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(supported_package_url(url, feed), accepted);
    }
    EXPECT_FALSE(supported_package_url("https://127.0.0.1/a.pkg", "https://127.0.0.1:9000/desktop-updates/appcast.xml"));
    EXPECT_TRUE(supported_package_url("https://127.0.0.1:9000/a.pkg", "https://127.0.0.1:9000/desktop-updates/appcast.xml"));
}

TEST(ShellUpdateRules, the_configuration_must_be_complete_and_match_the_built_in_one) {
    Configuration built_in;
    built_in.enabled = true;
    built_in.feed_url = "https://updates.example/desktop-updates/appcast.xml";
    built_in.public_key = std::string(43, 'A') + "=";
    built_in.require_signed_feed = built_in.verify_before_extraction = true;
    EXPECT_EQ(configured_bundle(built_in, built_in), ConfigurationState::complete);

    Configuration none;
    EXPECT_EQ(configured_bundle(none, none), ConfigurationState::not_configured);
    EXPECT_STREQ(describe(ConfigurationState::not_configured), "not configured");
    auto changed = [&](auto change) {
        Configuration c = built_in;
        change(c);
        return configured_bundle(c, built_in);
    };
    EXPECT_EQ(changed([](Configuration& c) { c.enabled = false; }), ConfigurationState::disabled);
    EXPECT_EQ(changed([](Configuration& c) { c.feed_url += "?"; }), ConfigurationState::mismatch);
    EXPECT_EQ(changed([](Configuration& c) { c.public_key[0] = 'B'; }), ConfigurationState::mismatch);
    EXPECT_EQ(changed([](Configuration& c) { c.require_signed_feed = false; }), ConfigurationState::mismatch);
    EXPECT_EQ(changed([](Configuration& c) { c.verify_before_extraction = false; }), ConfigurationState::mismatch);
}

TEST(ShellUpdateRules, only_user_initiated_checks_and_package_installers_pass) {
    const std::string feed = "https://u.example/desktop-updates/appcast.xml";
    EXPECT_EQ(may_check(CheckKind::user_initiated, true), std::nullopt);
    const Error refused_check{error_domain, 1, "Use Check for Updates to check for a new version."};
    EXPECT_EQ(may_check(CheckKind::background, true), refused_check);
    EXPECT_EQ(may_check(CheckKind::user_initiated, false), refused_check);
    EXPECT_EQ(should_proceed(CheckKind::user_initiated, "package", "https://u.example/x.pkg", feed), std::nullopt);
    const Error refused_update{error_domain, 2, "This update is not a supported Veltrix Native installer."};
    EXPECT_EQ(should_proceed(CheckKind::user_initiated, "application", "https://u.example/x.pkg", feed), refused_update);
    EXPECT_EQ(should_proceed(CheckKind::background, "package", "https://u.example/x.pkg", feed), refused_update);
    EXPECT_EQ(should_proceed(CheckKind::user_initiated, "package", "https://u.example/x.zip", feed), refused_update);
    EXPECT_STREQ(error_domain, "OrvexAudio.NativeUpdater");
}

TEST(ShellUpdateRules, blocking_programs_are_named_once_in_order) {
    const std::vector<RunningProgram> programs = {
        {10, "com.apple.GarageBand10", "GarageBand", "GarageBand", false},
        {11, "", "bash", "bash", false},
        {12, "com.steinberg.cubase12", "Cubase 12", "Cubase 12", false},
        {13, "com.apple.garageband10", "GarageBand", "GarageBand", false},  // a second instance
        {14, "com.apple.audio.AUHostingService", "AUHostingServiceXPC_arrow", "", false},
        {15, "", "reaper", "REAPER", true},  // terminated
        {16, "", "REAPER", "REAPER", false},
        {99, "com.cockos.reaper", "reaper", "Ourselves", false},
    };
    EXPECT_EQ(blocking_audio_applications(programs, 99),
              (std::vector<std::string>{"GarageBand", "Cubase 12", "Audio plugin host", "REAPER"}));
    EXPECT_EQ(waiting_message({"GarageBand", "REAPER"}),
              "Save your project and quit GarageBand, REAPER. The update will continue automatically when your audio "
              "apps are closed.\n\nYour projects and audio apps will not be closed for you.");
}

TEST(ShellUpdateFeed, a_signed_feed_reads_and_any_changed_byte_is_refused) {
    SigningKey key;
    const std::string document = orvex::shell_test::feed_document(
        {{"9.0.0", "package", "https://u.example/a.pkg", "12", std::string(86, 'A') + "=="},
         {"8.1.0", "package", "https://u.example/b.pkg", "7", std::string(86, 'B') + "=="}});
    const std::string feed = key.signed_feed(document);
    const auto items = verified_feed_items(feed, key.public_key());
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].version, "9.0.0");
    EXPECT_EQ(items[0].title, "Veltrix Native 9.0.0");
    EXPECT_EQ(items[0].installation_type, "package");
    EXPECT_EQ(items[0].url, "https://u.example/a.pkg");
    EXPECT_EQ(items[0].length, 12u);

    const std::string refusal = "The update feed's signature is not valid.";
    std::string tampered = feed;
    tampered[tampered.find("9.0.0")] = '8';
    SigningKey other;
    for (const std::string& bad : {tampered, document, other.signed_feed(document), feed + "<x/>",
                                   document + "<!-- orvex-feed-signature: AAAA -->"}) {
        try {
            (void)verified_feed_items(bad, key.public_key());
            ADD_FAILURE() << "accepted";
        } catch (const FeedError& e) {
            EXPECT_EQ(e.what(), refusal);
        }
    }
    EXPECT_THROW((void)verified_feed_items(feed, "not a key"), FeedError);
    EXPECT_THROW((void)verified_feed_items(std::string(maximum_feed_bytes + 1, ' '), key.public_key()), FeedError);
}

TEST(ShellUpdateFeed, malformed_documents_are_refused_with_a_fixed_text) {
    const std::string sig = std::string(86, 'A') + "==";
    const std::string good_item = "<item><orvex:version>1.0</orvex:version><enclosure url=\"https://u/a.pkg\" length=\"5\" "
                                  "orvex:edSignature=\"" + sig + "\"/></item>";
    std::string deep = "<rss><channel>";
    for (int i = 0; i < 20; ++i) deep += "<x>";
    std::string many = "<rss><channel>";
    for (std::size_t i = 0; i <= maximum_feed_items; ++i) many += good_item;
    many += "</channel></rss>";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<rss><channel>" + good_item + "</channel></rss>", ""},
        {"<!DOCTYPE rss [<!ENTITY a \"b\">]><rss/>", "The update feed is not valid XML."},
        {"<rss><channel></rss>", "The update feed is not valid XML."},
        {"<rss/><rss/>", "The update feed is not valid XML."},
        {"<rss a=\"1\" a=\"2\"/>", "The update feed is not valid XML."},
        {"<rss a=\"<\"/>", "The update feed is not valid XML."},
        {"<rss>&unknown;</rss>", "The update feed is not valid XML."},
        {"<rss>&#0;</rss>", "The update feed is not valid XML."},
        {"<rss><!-- never closed", "The update feed is not valid XML."},
        {"", "The update feed is not valid XML."},
        {"text only", "The update feed is not valid XML."},
        {deep, "The update feed is nested too deeply."},
        {many, "The update feed has too many items."},
        {"<feed/>", "The update feed is not an appcast."},
        {"<rss><channel><item><orvex:version>1</orvex:version></item></channel></rss>",
         "An update in the feed is incomplete."},
        {"<rss><channel><item><orvex:version>1</orvex:version><enclosure url=\"https://u/a.pkg\" length=\"05\" "
         "orvex:edSignature=\"" + sig + "\"/></item></channel></rss>",
         "An update in the feed is incomplete."},
        {"<rss><channel><item><orvex:version>1</orvex:version><enclosure url=\"https://u/a.pkg\" length=\"2000000000000\" "
         "orvex:edSignature=\"" + sig + "\"/></item></channel></rss>",
         "An update in the feed is incomplete."},
    };
    for (const auto& [text, refusal] : cases) {
        SCOPED_TRACE(text.substr(0, 80));
        try {
            (void)parse_feed(text);
            EXPECT_EQ(refusal, "");
        } catch (const FeedError& e) {
            EXPECT_EQ(e.what(), refusal);
        }
    }
    // References and CDATA are decoded; the item's text is trimmed.
    const auto items = parse_feed("<rss><channel><item><title> A &amp; B &#x263A;<![CDATA[<c>]]></title>"
                                  "<orvex:version>2</orvex:version><enclosure url='https://u/a.pkg?&amp;' length='1' "
                                  "orvex:edSignature='" + sig + "'/></item></channel></rss>");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].title, "A & B \xe2\x98\xba<c>");
    EXPECT_EQ(items[0].url, "https://u/a.pkg?&");
}

TEST(ShellUpdateFeed, versions_compare_by_number) {
    EXPECT_GT(compare_versions("1.10", "1.9"), 0);
    EXPECT_EQ(compare_versions("1.2", "1.2.0"), 0);
    EXPECT_LT(compare_versions("0.1.0", "9.0.0"), 0);
    EXPECT_GT(compare_versions("2", "1.99.99"), 0);
}

}  // namespace
