// Two gates between the cloud and the local library for model variants: the payload
// check decides, before anything is written, whether downloaded bytes are the kind of
// model file that was asked for; the download receipt proves that an installed variant
// is still intact and finds its library entry again.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/backend/request.hpp"
#include "app/library/local_effect_library.hpp"
#include "json/json.hpp"
#include "pedalboard/snapshot.hpp"

namespace orvex::plugin::backend {

inline constexpr const char* unsupported_nam_text = "Veltrix Native cannot use this NAM format. Choose another variant.";
inline constexpr const char* tone_copies_ambiguous =
    "This tone has multiple different local copies. Download the exact variant again in My models.";
inline constexpr std::size_t max_receipt_bytes = 65536;
inline constexpr std::size_t max_model_payload_bytes = 134217728;
inline constexpr std::size_t max_ir_payload_bytes = 8388608;

class UnsupportedNamDeclaration : public std::runtime_error {
public:
    UnsupportedNamDeclaration() : std::runtime_error(unsupported_nam_text) {}
};

// "ir" (flag set) or "nam" (flag clear); throws for bytes that are not that kind.
std::string model_payload_kind(std::string_view payload, bool ir);
// The requested format ("ir", "nam" or "namb") when the bytes are of that kind.
std::string exact_model_payload_kind(std::string_view payload, std::string_view format);

// "<guid>-receipt-v1.json"
std::string receipt_name(const std::string& guid);

struct OwnedModel;
// The receipt text of an installed variant: its owned record and a one-node board that
// plays the installed entry.
std::string receipt_text(const OwnedModel& variant, const LibraryEffect& entry);

// The installed entry a parsed receipt proves, with its stored presentation attached.
LibraryEffect receipt_model(const orvex::json::Value& receipt, bool ir, const LocalEffectLibrary& library,
                            const orvex::pedalboard::Node* expected);

// The installed copy of a TONE3000 model found through any account's receipts here.
std::optional<LibraryEffect> installed_tone_model(const LocalEffectLibrary& library, const std::string& tone_id,
                                                  const std::string& model_id, bool ir, const CancelFlag& cancel);

}  // namespace orvex::plugin::backend
