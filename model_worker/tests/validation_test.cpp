// Staged-asset checks: the lexical limits, the A2 Nano shape and the five WaveNet profiles of
// `.nam` assets, and the byte-exact A2 Nano layout of `.namb` assets.
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "asset_validation.hpp"
#include "model_files.hpp"
#include "nam/a2/a2_gen.hpp"
#include "namb/namb_writer.hpp"

namespace nm = orvex::service::native_model;
using nlohmann::json;

namespace {

std::vector<std::uint8_t> b(const std::string& s) { return {s.begin(), s.end()}; }

bool refused(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid native model helper protocol");
        return true;
    }
    return false;
}

TEST(BoundedJson, limits_of_size_depth_tokens_and_strings) {
    EXPECT_TRUE(refused([] { nm::bounded_json({}); }));
    std::string deep(32, '[');
    deep += std::string(32, ']');
    EXPECT_NO_THROW(nm::bounded_json(b(deep)));
    EXPECT_TRUE(refused([] { nm::bounded_json(b(std::string(33, '[') + std::string(33, ']'))); }));
    EXPECT_NO_THROW(nm::bounded_json(b("[" + std::string(64, '1') + "]")));
    EXPECT_TRUE(refused([] { nm::bounded_json(b("[" + std::string(65, '1') + "]")); }));
    EXPECT_TRUE(refused([] { nm::bounded_json(b("[\"abc]")); }));
    EXPECT_TRUE(refused([] { nm::bounded_json(b("[\"abc\\")); }));
    EXPECT_TRUE(refused([] { nm::bounded_json(b("]")); }));
    EXPECT_TRUE(refused([] { nm::bounded_json(b("\"" + std::string(65536, 'x') + "\"")); }));
    EXPECT_NO_THROW(nm::bounded_json(b("\"" + std::string(65535, 'x') + "\"")));
    std::string big(4194304, ' ');
    big[0] = '1';
    EXPECT_NO_THROW(nm::bounded_json(b(big)));
    big.push_back(' ');
    EXPECT_TRUE(refused([&] { nm::bounded_json(b(big)); }));
}

TEST(ValidateNamJson, accepts_the_a2_nano_shape_and_the_five_profiles) {
    EXPECT_EQ(nm::validate_nam_json(b(model_files::a2_document(3).dump()), "/m/a.nam").profile, 0);
    for (const auto& shape : nm::profile_detail::shapes) {
        SCOPED_TRACE(shape.id);
        const json doc = model_files::profile_document(shape);
        ASSERT_EQ(doc.at("weights").size(), static_cast<std::size_t>(shape.weight_count));
        const nm::ValidatedModel v = nm::validate_nam_json(b(doc.dump()), "/m/p.nam");
        EXPECT_EQ(v.profile, shape.id);
        EXPECT_EQ(v.path, "/m/p.nam");
    }
}

TEST(ValidateNamJson, refuses_a2_with_eight_channels_and_an_empty_path) {
    EXPECT_TRUE(refused([] { nm::validate_nam_json(b(model_files::a2_document(8).dump()), "/m/a.nam"); }));
    EXPECT_TRUE(refused([] { nm::validate_nam_json(b(model_files::a2_document(3).dump()), ""); }));
}

TEST(ValidateNamJson, versions_and_sample_rates_by_profile) {
    const auto& p1 = nm::profile_detail::shapes[0];
    const auto& p4 = nm::profile_detail::shapes[3];
    struct Case {
        const nm::profile_detail::WaveNetShape* shape;
        const char* version;
        std::optional<json> sample_rate;  // nullopt: key removed
        bool accepted;
    } cases[] = {
        {&p1, "0.5.1", std::nullopt, true},  {&p1, "0.5.2", std::nullopt, false}, {&p1, "0.5.4", 44100, false},
        {&p1, "0.5.4", 48000.0, true},       {&p4, "0.5.3", 48000, false},        {&p4, "0.5.4", 48000, true},
        {&p1, "0.5.5", 48000, false},        {&p4, "0.5.0", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " profile " + std::to_string(c.shape->id));
        json doc = model_files::profile_document(*c.shape, 11, c.version);
        if (c.sample_rate) {
            doc["sample_rate"] = *c.sample_rate;
        } else {
            doc.erase("sample_rate");
        }
        const auto bytes = b(doc.dump());
        if (c.accepted) {
            EXPECT_EQ(nm::validate_nam_json(bytes, "/m/p.nam").profile, c.shape->id);
        } else {
            EXPECT_TRUE(refused([&] { nm::validate_nam_json(bytes, "/m/p.nam"); }));
        }
    }
}

TEST(ValidateNamJson, refuses_weights_and_shapes_outside_the_profiles) {
    const json base = model_files::profile_document(nm::profile_detail::shapes[2]);
    struct Case {
        const char* what;
        std::function<void(json&)> change;
    } cases[] = {
        {"a fourth config member", [](json& d) { d["config"]["extra"] = 1; }},
        {"a tenth layer member", [](json& d) { d["config"]["layers"][0]["bottleneck"] = 8; }},
        {"gated given as 0", [](json& d) { d["config"]["layers"][0]["gated"] = 0; }},
        {"ReLU activation", [](json& d) { d["config"]["layers"][1]["activation"] = "ReLU"; }},
        {"one dilation changed", [](json& d) { d["config"]["layers"][0]["dilations"][3] = 9; }},
        {"a weight too large", [](json& d) { d["weights"][5] = 1000000.1; }},
        {"a condition model", [](json& d) { d["config"]["condition_dsp"] = json::object(); }},
        {"another architecture", [](json& d) { d["architecture"] = "LSTM"; }},
        {"one weight fewer", [](json& d) { d["weights"].erase(d["weights"].size() - 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        json doc = base;
        c.change(doc);
        EXPECT_TRUE(refused([&] { nm::validate_nam_json(b(doc.dump()), "/m/p.nam"); }));
    }
    json doc = base;
    doc["weights"][5] = 1000000.0;
    EXPECT_NO_THROW(nm::validate_nam_json(b(doc.dump()), "/m/p.nam"));
    // A weight given as a string, and a missing key, are the JSON reader's errors.
    doc["weights"][5] = "1";
    EXPECT_TRUE(refused([&] { nm::validate_nam_json(b(doc.dump()), "/m/p.nam"); }));
    json no_weights = base;
    no_weights.erase("weights");
    EXPECT_THROW(nm::validate_nam_json(b(no_weights.dump()), "/m/p.nam"), json::exception);
    EXPECT_THROW(nm::validate_nam_json(b("{\"a\": }"), "/m/p.nam"), json::exception);
}

TEST(ValidateNamJson, weight_count_limits) {
    json doc = model_files::a2_document(3);
    json w = json::array();
    for (int i = 0; i < 16385; ++i) w.push_back(0.0);
    doc["weights"] = w;
    EXPECT_TRUE(refused([&] { nm::validate_nam_json(b(doc.dump()), "/m/a.nam"); }));
    w.erase(w.size() - 1);
    doc["weights"] = w;
    // 16384 passes the count limit; the A2 shape does not look at the layout's count.
    EXPECT_EQ(nm::validate_nam_json(b(doc.dump()), "/m/a.nam").profile, 0);
}

TEST(ValidateNamJson, containers_take_the_smallest_submodel_which_must_be_a2_nano) {
    auto container = [](std::vector<std::pair<double, json>> subs) {
        json list = json::array();
        for (auto& [max_value, model] : subs) list.push_back({{"max_value", max_value}, {"model", model}});
        return json{{"version", "0.5.4"}, {"architecture", "SlimmableContainer"}, {"config", {{"submodels", list}}}};
    };
    const json a2 = model_files::a2_document(3);
    const json standard = model_files::profile_document(nm::profile_detail::shapes[0]);
    EXPECT_EQ(nm::validate_nam_json(b(container({{1.0, standard}, {0.5, a2}}).dump()), "/m/c.nam").profile, 0);
    EXPECT_TRUE(refused([&] { nm::validate_nam_json(b(container({{1.0, a2}, {0.5, standard}}).dump()), "/m/c.nam"); }));
    EXPECT_EQ(nm::validate_nam_json(b(container({{0.5, a2}, {0.5, standard}}).dump()), "/m/c.nam").profile, 0);
    std::vector<std::pair<double, json>> many(17, {1.0, a2});
    EXPECT_TRUE(refused([&] { nm::validate_nam_json(b(container(many).dump()), "/m/c.nam"); }));
}

// The test writers make models the worker plays: the generator's A2 Nano document, as
// `.nam` and, in the worker's layout (weights at 496, zero gap), as `.namb`.
TEST(ValidateNamb, the_test_writers_produce_models_the_worker_accepts) {
    const nlohmann::json document = nam_test::a2_document(3, 7);
    EXPECT_EQ(nm::validate_nam_json(b(document.dump()), "/m/a.nam").profile, 0);
    const namb_test::Bytes file = namb_test::write_for_worker(document);
    ASSERT_GE(file.size(), 496u);
    EXPECT_EQ(file[12] | (file[13] << 8), 496);
    EXPECT_NO_THROW(nm::validate_namb(file));
    // The loader tests' layout (weights right after the config) is one the worker refuses.
    EXPECT_TRUE(refused([&] { nm::validate_namb(namb_test::write(document)); }));
}

TEST(ValidateNamb, accepts_the_a2_nano_layout_and_refuses_each_broken_field) {
    const json doc = model_files::a2_document(3);
    const std::vector<float> weights = doc.at("weights").get<std::vector<float>>();
    const std::vector<std::uint8_t> good = model_files::a2_nano_namb(weights);
    ASSERT_NO_THROW(nm::validate_namb(good));

    EXPECT_TRUE(refused([&] { nm::validate_namb(std::span(good.data(), 285)); }));
    struct Case {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> change;
        bool reseal;
    } cases[] = {
        {"an unsealed change", [](auto& v) { v[600] ^= 1; }, false},
        {"head1x1 out_channels 9", [](auto& v) { v[111] = 9; }, true},
        {"an activation slope of 0.011", [](auto& v) { const float s = 0.011f; std::memcpy(&v[288], &s, 4); }, true},
        {"a padding byte", [](auto& v) { v[494] = 1; }, true},
        {"an active FiLM", [](auto& v) { v[120] = 1; }, true},
        {"a dilation", [](auto& v) { v[152] = 4; }, true},
        {"a gating mode", [](auto& v) { v[430] = 1; }, true},
        {"eight channels", [](auto& v) { v[94] = 8; v[96] = 8; }, true},
        {"a non-finite weight", [](auto& v) { std::fill(v.begin() + 496, v.begin() + 500, 0xFF); }, true},
        {"a wrong magic", [](auto& v) { v[0] = 'N'; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> v = good;
        c.change(v);
        if (c.reseal) model_files::seal_namb(v);
        EXPECT_TRUE(refused([&] { nm::validate_namb(v); }));
    }
    // The checksum bytes themselves are outside the checksum.
    std::vector<std::uint8_t> v = good;
    v[6] = 0x55;  // not examined, but covered by the checksum
    EXPECT_TRUE(refused([&] { nm::validate_namb(v); }));
    model_files::seal_namb(v);
    EXPECT_NO_THROW(nm::validate_namb(v));
}

}  // namespace
