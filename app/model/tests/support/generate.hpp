// Deterministic generators of valid catalog records and documents for the property
// tests, the fuzz seeds and the benchmark. Everything they make is a value that the
// readers could have produced, so writing it and reading it back must give it again.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "app/model/catalog_effect.hpp"
#include "app/model/catalog_page.hpp"
#include "app/model/presentation_descriptor.hpp"

namespace orvex::model::testing {

using Random = std::mt19937_64;

// An address the public artwork test accepts, on either public host.
std::string artwork_address(Random& random);
// An address the public category art test accepts.
std::string category_address(Random& random);

// A valid record with identity `id` and a GUID derived from it.
// `full_face` gives every record ten knobs, five switches and a dozen images.
catalog::Effect generate_effect(Random& random, std::uint32_t id, bool full_face = false);

// A snapshot of `records` full records, each padded so that its JSON text is about
// `record_bytes` long.
catalog::Page generate_snapshot(std::uint64_t seed, std::size_t records, std::size_t record_bytes);

presentation::Descriptor generate_descriptor(Random& random);

std::string random_hash(Random& random);

}  // namespace orvex::model::testing
