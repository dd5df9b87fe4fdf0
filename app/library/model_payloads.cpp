/*
 * Checks downloaded bytes for the kind of model they should be, and links installed copies back to
 * the cloud variants they came from. The NAM check walks the raw text once and decodes only a few
 * short strings, so a large model is not built into a JSON tree. A receipt joins the owned record
 * to a preset with a single node; reading it back rebuilds the library entry from that node and
 * verifies the effect and asset again. The search through the account folders uses the same
 * reader, so it returns only entries that passed these checks. Refusals are exceptions, and the
 * search absorbs only those raised by a single receipt.
 */
#include "app/library/model_payloads.hpp"

#include <filesystem>
#include <system_error>

#include "app/backend/files.hpp"
#include "app/library/model_library_records.hpp"
#include "app/model/artwork_address.hpp"
#include "app/model/preset.hpp"
#include "catalog/asset_catalog.hpp"

namespace orvex::plugin::backend {
namespace {

namespace fs = std::filesystem;
namespace json = orvex::json;

[[noreturn]] void unsupported() { throw UnsupportedNamDeclaration(); }

// Exactly the four whitespace characters of JSON; std::isspace would also accept form feeds and
// depends on the locale.
bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns text.size() when only whitespace is left, so callers compare the result with the size
// before they index.
std::size_t skip_white(std::string_view text, std::size_t at) {
    while (at < text.size() && white(text[at])) ++at;
    return at;
}

// The end (one past the closing quote) of the string token that starts at `at`.
std::size_t string_end(std::string_view text, std::size_t at) {
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            // Steps over the escaped character so that an escaped quote does not end the token:
            // for "a\"b", six bytes with its quotes, the result is at + 6. A backslash as the last
            // byte runs off the end and is refused below.
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    unsupported();
}

// The decoded text of a string token (quotes included).
std::string decoded(std::string_view token) {
    // Without a backslash the bytes between the quotes are already the value. string_end
    // guarantees both quotes, so size() - 2 cannot wrap.
    if (token.find('\\') == std::string_view::npos) return std::string(token.substr(1, token.size() - 2));
    try {
        return json::parse(token, 1).asString();
    } catch (...) {
        unsupported();
    }
}

// Looks for the top-level "config" and "architecture" keys by counting nesting depth. Strings are
// skipped as whole tokens, so brackets inside them do not disturb the count.
std::string nam_kind(std::string_view payload) {
    std::size_t first = skip_white(payload, 0);
    std::size_t last = payload.size();
    while (last > first && white(payload[last - 1])) --last;
    // Bytes that are not enclosed in braces get the general library refusal; later failures in
    // this function report an unsupported NAM format instead.
    if (last - first < 2 || payload[first] != '{' || payload[last - 1] != '}') refuse_model_library();

    std::size_t depth = 0;
    bool config = false;
    bool architecture = false;
    for (std::size_t i = 0; i < payload.size();) {
        const char c = payload[i];
        if (c == '[' || c == '{') {
            ++depth;
            ++i;
        } else if (c == ']' || c == '}') {
            // depth is unsigned, so a closing bracket too many has to be caught before the
            // decrement wraps it.
            if (depth == 0) unsupported();
            --depth;
            ++i;
        } else if (c == '"') {
            const std::size_t end = string_end(payload, i);
            const std::size_t after = skip_white(payload, end);
            // Only a string directly inside the outer object and followed by a colon is a key. The
            // limit of 80 counts the raw token with quotes and escapes, so longer strings are
            // passed over without being decoded.
            const bool key = depth == 1 && end - i <= 80 && after < payload.size() && payload[after] == ':';
            if (key) {
                const std::string name = decoded(payload.substr(i, end - i));
                const std::size_t value = skip_white(payload, after + 1);
                if (name == "config") {
                    // A second "config" is refused, as is a value that is not an object. The scan
                    // resumes right after the key, so the braces of the value still go through the
                    // depth count.
                    if (config || value >= payload.size() || payload[value] != '{') unsupported();
                    config = true;
                } else if (name == "architecture") {
                    if (architecture || value >= payload.size() || payload[value] != '"') unsupported();
                    const std::size_t value_end = string_end(payload, value);
                    if (value_end - value > 128) unsupported();
                    const std::string kind = decoded(payload.substr(value, value_end - value));
                    if (kind != "WaveNet" && kind != "SlimmableContainer") unsupported();
                    architecture = true;
                    // Resumes after the value, which has already been measured and decoded.
                    i = value_end;
                    continue;
                }
            }
            i = end;
        } else {
            ++i;
        }
    }
    // {"architecture":"WaveNet","config":{}} passes: the depth runs 1, 2, 1, 0 and both keys were
    // seen. Text that ends inside an open bracket leaves depth above 0 and is refused.
    if (depth != 0 || !config || !architecture) unsupported();
    return "nam";
}

const fs::path model_library_folder(const LocalEffectLibrary& library) { return library.data_root() / "ModelLibrary"; }

constexpr std::string_view receipt_suffix = "-receipt-v1.json";

}  // namespace

std::string model_payload_kind(std::string_view payload, bool ir) {
    if (payload.empty() || payload.size() > max_model_payload_bytes) refuse_model_library();
    if (ir) {
        // A RIFF file has its tag at byte 0 and the form type at byte 8. The four bytes between
        // them hold a chunk size, which is not compared here.
        if (payload.size() < 44 || payload.size() > max_ir_payload_bytes || payload.substr(0, 4) != "RIFF" ||
            payload.substr(8, 4) != "WAVE") {
            refuse_model_library();
        }
        return "ir";
    }
    return nam_kind(payload);
}

std::string exact_model_payload_kind(std::string_view payload, std::string_view format) {
    if (format == "ir") return model_payload_kind(payload, true);
    if (format == "nam") return model_payload_kind(payload, false);
    if (format == "namb") {
        // The explicit length 6 matters because the signature ends in a zero byte; built from the
        // bare literal, the view would stop after five bytes.
        if (payload.size() < 100 || payload.size() > max_model_payload_bytes ||
            payload.substr(0, 6) != std::string_view("BMAN\x01\x00", 6)) {
            refuse_model_library();
        }
        return "namb";
    }
    refuse_model_library();
}

std::string receipt_name(const std::string& guid) { return guid + std::string(receipt_suffix); }

std::string receipt_text(const OwnedModel& variant, const LibraryEffect& entry) {
    orvex::pedalboard::Node node = new_effect_node(entry);
    // The slot below refers to the node by this id, so both texts must stay equal.
    node.id = "downloaded-model";
    orvex::pedalboard::Preset::Slots slots;
    slots[0] = "downloaded-model";
    const auto board = orvex::pedalboard::Preset::create(orvex::pedalboard::Snapshot::create({node}, 1, 256), slots,
                                                         entry.name.toStdString(), 0.0f, 0.0f);
    json::Object object;
    object["model"] = model_json(variant);
    // The preset goes in as text inside the outer JSON, because receipt_model reads it with
    // asString and parses it separately.
    object["preset"] = board.to_json();
    return json::stringify(object);
}

LibraryEffect receipt_model(const json::Value& receipt, bool ir, const LocalEffectLibrary& library,
                            const orvex::pedalboard::Node* expected) {
    const auto preset = orvex::pedalboard::Preset::from_json(receipt.asObject().at("preset").asString());
    const auto& nodes = preset.graph()->nodes();
    if (nodes.size() != 1 || nodes[0].assets.size() != 1) refuse_model_library();
    const orvex::pedalboard::Node& node = nodes[0];
    const orvex::appliance::AssetReference& asset = node.assets[0];
    // Every kind other than "ir" counts as a model, so a clear flag does not tell "nam" from
    // "namb".
    if ((asset.kind == "ir") != ir) refuse_model_library();
    if (expected) {
        // `expected` may be null, which skips the comparison. Otherwise the effect hash and the
        // asset's slot, hash, kind and size must agree, while the node ids may differ.
        if (expected->effectSha256 != node.effectSha256 || expected->assets.size() != 1) refuse_model_library();
        const auto& theirs = expected->assets[0];
        if (theirs.slot != asset.slot || theirs.sha256 != asset.sha256 || theirs.kind != asset.kind ||
            theirs.size_bytes != asset.size_bytes) {
            refuse_model_library();
        }
    }
    LibraryEffect entry;
    entry.id = node.effectSha256;
    entry.name = juce::String::fromUTF8(preset.name().c_str());
    entry.asset = asset;
    (void)new_effect_node(entry);
    // A well-formed receipt is not enough: the effect must still verify and the catalog must still
    // resolve the asset. The resolved result is dropped, as only a failure matters here.
    if (library.verify_effect(entry.id) == 0) refuse_model_library();
    (void)orvex::appliance::ContentAddressedAssetCatalog(library.assets_root()).resolve(asset);
    // A presentation that cannot be loaded is null and does not invalidate the installed copy.
    entry.presentation = load_model_presentation(library, entry);
    return entry;
}

std::optional<LibraryEffect> installed_tone_model(const LocalEffectLibrary& library, const std::string& tone_id,
                                                  const std::string& model_id, bool ir, const CancelFlag& cancel) {
    const fs::path folder = model_library_folder(library);
    if (!files::real_directory(folder)) return std::nullopt;
    std::optional<LibraryEffect> result;
    std::size_t accounts_seen = 0;
    std::size_t files_seen = 0;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        // Every folder entry counts, whether or not it is an account: 128 are examined and the
        // next one throws. Cancelling also throws, so it cannot be mistaken for "not installed".
        if (cancelled(cancel) || accounts_seen >= 128) refuse_model_library();
        ++accounts_seen;
        const std::string account = it->path().filename().string();
        if (!orvex::catalog::content_hash(account) || !files::real_directory(it->path())) continue;
        std::error_code inner;
        for (fs::directory_iterator f(it->path(), inner), fend; !inner && f != fend; f.increment(inner)) {
            // This limit runs across all accounts together and includes files that are not
            // receipts.
            if (cancelled(cancel) || ++files_seen > 16384) refuse_model_library();
            const std::string name = f->path().filename().string();
            if (name.size() <= 15 || !name.ends_with(receipt_suffix)) continue;
            std::error_code type_error;
            // symlink_status does not follow links, so a link named like a receipt is skipped.
            if (fs::symlink_status(f->path(), type_error).type() != fs::file_type::regular) continue;
            std::optional<LibraryEffect> candidate;
            try {
                const auto bytes = files::read(files::file(f->path()), max_receipt_bytes);
                const json::Value receipt =
                    json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 16);
                const OwnedModel variant = model(receipt.asObject().at("model"));
                // The file name must match the guid recorded inside, so a receipt stored under
                // another name is ignored.
                if (name != receipt_name(variant.guid)) continue;
                if (variant.tone3000ToneId != tone_id || variant.tone3000ModelId != model_id || variant.ir() != ir) continue;
                candidate = receipt_model(receipt, ir, library, nullptr);
            } catch (...) {
                // An unreadable or outdated receipt is passed over, since another account may hold
                // an intact one.
                continue;
            }
            if (!result) {
                result = std::move(candidate);
            } else if (result->id != candidate->id || result->asset != candidate->asset) {
                throw std::runtime_error(tone_copies_ambiguous);
            }
        }
    }
    return result;
}

}  // namespace orvex::plugin::backend
