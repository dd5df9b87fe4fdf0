#pragma once
// Content-addressed store of the model and impulse-response files that effects need.
// Every resolve proves that the object still has its recorded size and digest (and, for
// impulse responses, that it is still a usable WAV); an import may replace a damaged
// object while keeping the damaged bytes under "Quarantine".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "pedalboard/asset_reference.hpp"

namespace orvex::appliance {

struct ResolvedAsset {
    std::uint8_t slot = 0;
    std::string sha256;
    std::string kind;
    std::uint64_t size_bytes = 0;
    std::filesystem::path path;

    friend bool operator==(const ResolvedAsset&, const ResolvedAsset&) = default;
};

enum class ExistingAsset : std::uint8_t {
    intact = 0,     // a damaged object fails the import
    repair_ir = 1,  // a damaged impulse response is replaced
    user_file = 2,  // a damaged impulse response or model is replaced; models are format-checked
};

class ContentAddressedAssetCatalog {
public:
    explicit ContentAddressedAssetCatalog(std::filesystem::path root);

    const std::filesystem::path& root() const noexcept { return root_; }

    ResolvedAsset resolve(const AssetReference& reference) const;

    // `cancel` (may be empty) is called once, after the source has been checked and
    // before anything is written; its exception ends the import.
    ResolvedAsset import_asset(const std::filesystem::path& source, std::string_view kind, std::uint8_t slot,
                               ExistingAsset existing, const std::function<void()>& cancel) const;

private:
    std::filesystem::path root_;
};

}  // namespace orvex::appliance
