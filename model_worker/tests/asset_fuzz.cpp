// Outside bytes through the worker's parsers: the staged-asset checks of both model formats
// and the link's message readers. Each must refuse or accept, never crash.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>

#include "asset_validation.hpp"
#include "kvnm.hpp"

namespace nm = orvex::service::native_model;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    try {
        nm::validate_nam_json(bytes, "/tmp/fuzz.nam");
    } catch (const std::exception&) {
    }
    try {
        nm::validate_namb(bytes);
    } catch (const std::exception&) {
    }
    float samples[nm::kMaxBlockFrames];
    try {
        nm::read_load_request(bytes);
    } catch (const std::exception&) {
    }
    try {
        nm::read_process_request(bytes, samples, nm::kMaxBlockFrames);
    } catch (const std::exception&) {
    }
    try {
        nm::read_controls_request(bytes);
    } catch (const std::exception&) {
    }
    try {
        if (size >= nm::kHeaderBytes) nm::parse_header(bytes.first(nm::kHeaderBytes));
    } catch (const std::exception&) {
    }
    return 0;
}
