// Every JSON and binary payload parser of the engine service link on arbitrary bytes.
// The first byte picks the parser and its flags; the rest is the payload.

#include <cstddef>
#include <cstdint>
#include <span>

#include "client/messages.hpp"

using namespace orvex::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t selector = data[0];
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    const std::string digest(64, 'a');
    const bool flag = (selector & 0x10) != 0;
    try {
        switch (selector & 0x0F) {
            case 0: (void)link::parse_destroy_payload(bytes, flag); break;
            case 1: (void)link::parse_resolve_effect_result(bytes, digest); break;
            case 2: link::parse_control_mapping_negotiate_result(bytes); break;
            case 3: {
                GatewayCreateRequest request;
                request.effect_sha256 = digest;
                (void)link::parse_create_result(bytes, request);
                break;
            }
            case 4: {
                GatewayControlRequest request{1, 1, 0, {}, {}, 0};
                (void)link::parse_control_result(bytes, request, 0);
                break;
            }
            case 5:
                (void)link::parse_graph_negotiate_result(bytes, flag ? 2 : 1, (selector & 0x20) != 0,
                                                         static_cast<Q128Transport>((selector >> 6) % 3));
                break;
            case 6: {
                const orvex::pedalboard::Snapshot snapshot({}, 1, 128);
                (void)link::parse_graph_create_result(bytes, snapshot);
                break;
            }
            case 7: {
                link::GraphRejectionExpectations expected;
                expected.raw_effect = flag;
                expected.native_model = (selector & 0x20) != 0;
                expected.impulse_response = (selector & 0x40) != 0;
                expected.required_workers = 4;
                expected.maximum_workers = 8;
                link::throw_graph_rejection(bytes, expected);
                break;
            }
            case 8: (void)link::parse_graph_controls(bytes, flag, (selector & 0x20) != 0); break;
            case 9: (void)link::parse_graph_controls_result(bytes); break;
            case 10: link::parse_graph_controls_negotiate(bytes); break;
            case 11: (void)link::parse_process_bytes(bytes, 1, 0x0102030405060708, flag); break;
            case 12: (void)link::parse_graph_audio_bytes(bytes, 1, 0x0102030405060708, flag); break;
            case 13: {
                link::Frame frame;
                frame.header.sequence = 1;
                frame.payload.assign(bytes.begin(), bytes.end());
                (void)link::parse_private_burst(frame, 0x0102030405060708, 7, flag ? 2 : 1, (selector & 0x20) != 0);
                break;
            }
            default: {
                link::JsonDocument document(bytes, 262144);
                if (document.value().isObject()) {
                    for (const auto& [name, value] : document.value().asObject()) {
                        (void)value;
                        try {
                            (void)link::unsigned_member(document.value().asObject(), name, 0, ~std::uint64_t{0});
                        } catch (const std::exception&) {
                        }
                    }
                }
            }
        }
    } catch (const std::exception&) {
    }
    return 0;
}
