// The mobile preset exchange: boards travel to and from the mobile application as one
// JSON file of 1 to 128 presets (at most 8 MiB). Reading a file rebuilds each board on
// the exact installed effect versions and TONE3000 model variants it names, restoring
// missing ones from the signed-in account (or, in a plug-in copy inside a DAW, through the
// standalone application). Writing refuses every board the mobile side cannot rebuild
// exactly. A plug-in hands boards with models to the standalone application through the
// private transfer folder "MobilePresetTransfers" beside the libraries.
//
// Every call blocks (background threads only) and every refusal is a std::runtime_error
// whose message is the user's text.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <juce_core/juce_core.h>

#include "app/backend/account.hpp"
#include "app/companion/commerce_records.hpp"
#include "app/library/local_effect_library.hpp"
#include "app/model/preset.hpp"

namespace orvex::plugin {

// The result of reading a mobile preset file: the accepted boards in file order, and one
// line per rejected preset ("Preset 3 — <reason>").
struct MobilePresetImport {
    std::vector<orvex::pedalboard::Preset> presets;
    std::vector<std::string> skipped;
};

// Sends one companion-link request to the standalone application and returns its reply;
// empty in the standalone application itself.
using CommerceExchange = std::function<hosted_commerce::Reply(const hosted_commerce::Request&)>;

inline constexpr std::size_t mobile_preset_file_limit = 8388608;
inline constexpr std::size_t mobile_preset_count_limit = 128;

MobilePresetImport read_mobile_presets(const juce::File& file, const LocalEffectLibrary& library,
                                       std::shared_ptr<backend::CustomerAccount> account,
                                       std::shared_ptr<std::atomic<bool>> cancel, CommerceExchange exchange);

// The standalone application's export to a ".json" file the user chose.
void write_mobile_presets(const juce::File& target, std::span<const orvex::pedalboard::Preset> presets,
                          const LocalEffectLibrary& library, std::shared_ptr<backend::CustomerAccount> account);

// A plug-in copy's export: boards without models are written here; boards with models go
// through the standalone application with `request`.
void write_hosted_mobile_presets(const juce::File& target, std::span<const orvex::pedalboard::Preset> presets,
                                 const LocalEffectLibrary& library, CommerceExchange request);

// The standalone application's side of a preset dependency restore. The effect is
// downloaded from the account's owned effects (no library lookup, no verification);
// failures of the account (HttpFailure 401 and 403, session errors) pass through.
std::optional<LibraryEffect> install_mobile_preset_effect(const LocalEffectLibrary& library,
                                                          const std::shared_ptr<backend::CustomerAccount>& account,
                                                          const std::shared_ptr<std::atomic<bool>>& cancel,
                                                          std::uint32_t id, const std::string& guid,
                                                          const std::string& version);
// The installed or restored model entry of exactly that TONE3000 variant; never uses the
// companion link.
LibraryEffect install_mobile_preset_tone(const LocalEffectLibrary& library,
                                         const std::shared_ptr<backend::CustomerAccount>& account,
                                         const std::shared_ptr<std::atomic<bool>>& cancel, const std::string& tone_id,
                                         const std::string& model_id, bool impulse_response);

namespace mobile_detail {

// The request text of a transfer (a JSON array of 1 to 128 board presets) read back into
// boards; refuses with the export's verification text or the board reader's own errors.
std::vector<orvex::pedalboard::Preset> read_transfer_request(std::string_view text);

}  // namespace mobile_detail
}  // namespace orvex::plugin

namespace orvex::plugin::hosted_commerce::detail {

// The standalone application's answer to a plug-in's mobile export (action 18): reads the
// request from the transfer folder once, exports under the standalone application's
// account and publishes the result beside it. Throws on every failure; the companion
// service then closes the connection without a reply.
Reply export_mobile_presets(const Request& request, const std::shared_ptr<backend::CustomerAccount>& account,
                            const LocalEffectLibrary& library, const std::shared_ptr<std::atomic<bool>>& cancel);

}  // namespace orvex::plugin::hosted_commerce::detail
