#pragma once
// Content-addressed store of effect shared objects: one file per effect, named by the
// SHA-256 of its bytes and re-verified on every resolve. Shared without locks by the
// application and the engine service.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace orvex::appliance {

struct ResolvedEffect {
    std::string sha256;
    std::filesystem::path path;
    std::uint64_t size_bytes = 0;
    // Empty when the file at `path` is to be read; the catalog always leaves it empty.
    std::function<std::string()> payload_source;
};

class ContentAddressedEffectCatalog {
public:
    static constexpr std::uint64_t maximum_effect_bytes = 134217728;  // 128 MiB

    explicit ContentAddressedEffectCatalog(const std::filesystem::path& root);

    const std::filesystem::path& root() const noexcept { return catalog_root_; }

    // Copies the effect into the catalog (replacing a damaged object of the same
    // identity, whose bytes are kept under "Quarantine") and returns it verified.
    ResolvedEffect import_effect(const std::filesystem::path& source) const;

    // Returns the verified object of an imported effect.
    ResolvedEffect resolve(std::string_view sha256) const;

private:
    std::filesystem::path catalog_root_;
};

}  // namespace orvex::appliance
