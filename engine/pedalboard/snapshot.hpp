#pragma once

// The pedalboard graph: an ordered chain of up to 64 effect slots (nodes) that the engine
// runs on one or two independent mono channels at a fixed engine block size.
//
// `Snapshot` is the immutable, validated form of a graph. It is only ever made by
// `Snapshot::create` (directly, or through `Snapshot::from_json`) and is then shared
// read-only as std::shared_ptr<const Snapshot> between threads and components; whoever
// needs a changed graph builds a new node vector and calls `create` again.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pedalboard/asset_reference.hpp"
#include "pedalboard/control_mapping.hpp"

namespace orvex::pedalboard {

// The catalog entry whose presentation the application shows for a node.
struct CatalogIdentity {
    std::string catalogGuid;
    std::string catalogVersion;

    bool operator==(const CatalogIdentity&) const = default;
};

// One effect slot of a graph. Copies are deep.
struct Node {
    std::string id;                                       // unique within the graph: 1 to 64 of [0-9A-Za-z_-]
    std::string effectSha256;                             // 64 lower-case hex
    std::string abi = "auto";                             // "auto", "legacy", "direct-v2" or "faust"
    std::string runtimeProfile = "compatibility-256-v1";  // or "native-nam-required-v1"
    std::array<float, 10> knobs{0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};  // 0 to 1
    std::array<std::uint8_t, 5> switches{1, 1, 1, 1, 1};                                      // 0, 1 or 2
    std::uint8_t stomp = 2;                                                                   // 0, 1 or 2
    bool bypass = false;
    std::vector<orvex::appliance::AssetReference> assets;
    std::optional<CatalogIdentity> catalogPresentation;
    orvex::appliance::ControlMapping controlMapping;
    std::uint16_t activeKnobs = 1023;  // bit i: knob i is in use; ten low bits only

    bool operator==(const Node&) const = default;
};

// A model or impulse-response file of the wrong kind given to one of the system's
// internal renderers; the message names the pedal by its 1-based position.
class IncompatibleModelAsset : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class Snapshot {
public:
    // Only stores the values. A Snapshot that the system passes around always comes from
    // `create`; construct one directly only to hold values that `create` already checked.
    Snapshot(std::vector<Node> nodes, std::uint8_t channels, std::uint16_t blockFrames) noexcept
        : nodes_(std::move(nodes)), channels_(channels), blockFrames_(blockFrames) {}

    // Checks every rule of the graph model in order and throws std::invalid_argument (or
    // IncompatibleModelAsset) with the message of the first one broken. Besides the graph
    // rules it refuses what the JSON form cannot carry (typed assets in slots 5 to 7 or
    // declaring more than 256 MiB, texts beyond the graph payload bound) with the
    // reader's own message, so that every Snapshot reads back from what it writes.
    static std::shared_ptr<const Snapshot> create(std::vector<Node> nodes, std::uint8_t channels,
                                                  std::uint16_t blockFrames);

    // Graph JSON text, schema 1, 2 or 3 (the lowest that holds the graph). Catalog
    // presentations are not part of it.
    std::string to_json() const;

    // Rebuilds a Snapshot from graph JSON text; nodes carry no catalog presentation.
    // Throws orvex::json::ParseError, std::bad_variant_access (a member of the wrong JSON
    // kind), std::out_of_range (a missing control mapping member) or std::invalid_argument.
    static std::shared_ptr<const Snapshot> from_json(std::string_view text);

    const std::vector<Node>& nodes() const noexcept { return nodes_; }
    std::uint8_t channels() const noexcept { return channels_; }
    std::uint16_t blockFrames() const noexcept { return blockFrames_; }

    bool operator==(const Snapshot&) const = default;

private:
    std::vector<Node> nodes_;
    std::uint8_t channels_;
    std::uint16_t blockFrames_;
};

// Largest graph JSON text (the large graph payload bound of the engine protocol).
inline constexpr std::size_t maximum_graph_json_bytes = 262144;

}  // namespace orvex::pedalboard
