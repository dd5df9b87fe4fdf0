// A real standalone editor signed in on the scripted service, its Preset Builder page, the
// questions it asks answered by the test, and the account's purchases holding the two pedals
// the scripted plans play.
#pragma once

#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <random>

#include <juce_cryptography/juce_cryptography.h>

#include "app/model/tests/support/generate.hpp"
#include "library_test_support.hpp"
#include "app/preset_builder/tests/support/editor_fixture.hpp"

namespace orvex::plugin::preset_builder::testing {

// Holds a one-thread pool's thread until released, so that the editor's job queues behind it
// (and what the page shows before that job has run stays there to be read).
class PoolBlocker {
public:
    explicit PoolBlocker(juce::ThreadPool& pool) {
        pool.addJob([gate = gate] {
            while (!gate->load(std::memory_order_acquire)) juce::Thread::sleep(2);
        });
    }
    ~PoolBlocker() { release(); }
    void release() { gate->store(true, std::memory_order_release); }

private:
    std::shared_ptr<std::atomic<bool>> gate = std::make_shared<std::atomic<bool>>(false);
};

class EditorProposal : public EditorPageTest {
protected:
    // The planning runtime offers the two pedals the scripted plans play.
    void offer_pedals() {
        for (char fill : {'q', 'r'}) {
            auto const bytes = orvex::library_test::arm_shared_object(4000, fill);
            binaries.push_back(bytes);
            shas.push_back(juce::SHA256(bytes.data(), bytes.size()).toHexString().toStdString());
        }
        Array assets;
        for (std::uint32_t n : {1u, 2u}) {
            Array controls{Object{{"id", "switch:0"}, {"kind", 1}, {"label", "Mode"}, {"max", 2}, {"min", 0}, {"position", 0},
                                  {"states", Object{{"0", "Low"}, {"1", "High"}}}, {"step", 1}, {"unit", ""}}};
            assets.push_back(Object{{"assetId", uid(n, 'b')}, {"binarySha256", shas[n - 1]},
                                    {"controls", std::move(controls)}, {"name", n == 1 ? "Drive" : "Amp"},
                                    {"signalRole", "drive"}, {"source", 0}, {"version", "1.0.0"}});
        }
        at(service->capabilities(), "planningRuntime/manifest/assets") = std::move(assets);
    }
    // The account's purchases hold both pedals, each with a signed link to its binary.
    void sell_pedals() {
        std::mt19937_64 random(42);
        for (std::uint32_t n : {1u, 2u}) {
            auto effect = orvex::model::testing::generate_effect(random, 41 + n);
            effect.guid = uid(n, 'b');
            effect.version = "1.0.0";
            sell(effect, binaries[n - 1]);
        }
    }
    // Tries the first proposal of the purchased pedals and accepts the download it offers.
    void try_and_download() {
        offer_pedals();
        sell_pedals();
        propose();
        click("preset-builder-card-try-1");
        ASSERT_TRUE(answered());
        ASSERT_EQ(messages.size(), 1u);
        messages[0].answer(1);
    }

    std::vector<std::string> binaries, shas;
};

}  // namespace orvex::plugin::preset_builder::testing
