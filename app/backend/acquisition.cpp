#include "app/backend/acquisition.hpp"

#include "app/account/owned_inventory.hpp"

#include <filesystem>
#include <stdexcept>

#include <juce_cryptography/juce_cryptography.h>

#include "app/backend/catalog_requests.hpp"
#include "app/backend/download_receipts.hpp"
#include "app/backend/files.hpp"
#include "app/backend/settings.hpp"
#include "app/model/artwork_address.hpp"
#include "app/model/catalog_binding.hpp"
#include "app/model/catalog_page.hpp"
#include "engine/json/json.hpp"

namespace orvex::plugin::backend {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxBinary = 134217728;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::string hex_sha256(const std::vector<std::uint8_t>& bytes) {
    return juce::SHA256(bytes.data(), bytes.size()).toHexString().toStdString();
}

bool arm_shared_object(const std::vector<std::uint8_t>& b) {
    return b.size() >= 52 && b[0] == 0x7F && b[1] == 'E' && b[2] == 'L' && b[3] == 'F' && b[4] == 1 && b[5] == 1 &&
           b[6] == 1 && b[16] == 3 && b[17] == 0 && b[18] == 40 && b[19] == 0;
}

// The size and SHA-256 a download link declares for its binary, when it declares them.
struct Declared {
    std::optional<std::uint64_t> size;
    std::optional<std::string> sha256;
};

Declared declared_checks(const std::string& text) {
    const json::Value root = json::parse(text, 5);
    const json::Object& data = root.asObject().at("data").asObject();
    Declared out;
    if (const auto found = data.find("sha256"); found != data.end()) {
        if (!catalog::content_hash(found->second.asString())) fail("Invalid binary digest");
        out.sha256 = found->second.asString();
    }
    if (const auto found = data.find("size"); found != data.end()) {
        const json::Value& v = found->second;
        if (!v.hasCanonicalUnsignedIntegerSyntax() || v.asNumber() < 52 || v.asNumber() > kMaxBinary) {
            fail("Invalid binary size");
        }
        out.size = static_cast<std::uint64_t>(v.asNumber());
    }
    return out;
}

struct Run {
    const catalog::Effect& effect;
    const CustomerSession& session;
    const LocalEffectLibrary& library;
    const FetchFunction& fetch;
    CancelFlag cancel;
    AcquisitionOptions& options;
    AcquisitionResult result;
    std::string stage = "session";
    std::string reason = "invalid-session";
    bool authenticated = false;

    bool owned() const { return options.owned_metadata || options.desktop_listing || options.versioned; }

    std::string link_url() const {
        const std::string api = cloud_settings()->api_base;
        const std::string id = std::to_string(effect.id);
        if (options.versioned) {
            return api + "/Purchases/desktop/effects/" + id + "/versions/" + effect.version + "/download?guid=" + effect.guid;
        }
        return api + (options.desktop_listing ? "/Purchases/desktop/effects/" : "/Purchases/effects/") + id + "/download";
    }
    Request link_request() const {
        Request r;
        r.resource = options.versioned ? Resource::exact_owned_download
                                       : options.desktop_listing ? Resource::desktop_ownership_download
                                                                 : Resource::ownership_download;
        r.url = link_url();
        r.max_bytes = 16384;
        r.bearer = session.access_token;
        r.cancel = cancel;
        return r;
    }
    Request public_record_request() const {
        Request r;
        r.resource = Resource::public_catalog;
        r.url = cloud_settings()->api_base + "/Effects/v2/" + std::to_string(effect.id) + "?withPedals=true";
        r.max_bytes = 262144;
        r.cancel = cancel;
        return r;
    }
    Request metadata_request() const {
        if (!owned()) return public_record_request();
        Request r;
        r.resource = options.versioned ? Resource::exact_owned_effect
                                       : options.desktop_listing ? Resource::desktop_customer_effect
                                                                 : Resource::customer_effect;
        r.url = link_url();
        r.url.erase(r.url.find("/download"), 9);
        r.max_bytes = 524288;
        r.bearer = session.access_token;
        r.cancel = cancel;
        return r;
    }

    void say(const char* line) {
        if (options.status) options.status(line);
    }

    catalog::Effect read_metadata() {
        authenticated = owned();
        reason = "unknown";
        const std::string text = text_of(fetch_checked(fetch, metadata_request()));
        reason = "invalid-metadata";
        if (options.versioned) {
            const json::Value root = json::parse(text, 16);
            const json::Value& available = root.asObject().at("data").asObject().at("controlMetadataAvailable");
            if (!available.asBool()) {
                reason = "missing-version-controls";
                fail("The original effect layout is unavailable");
            }
        }
        catalog::Effect record = owned() ? parse_owned_detail(text) : catalog::parse_single_effect(text);
        reason = "identity-changed";
        if (record.id != effect.id || record.guid != effect.guid ||
            ((options.versioned || options.exact_version) && record.version != effect.version)) {
            fail("Catalog identity changed");
        }
        return record;
    }

    void install(const std::vector<std::uint8_t>& binary, const catalog::Effect& record) {
        try {
            stage_and_import(binary, record);
        } catch (...) {
            // Whatever stopped the install (a linked staging parent, a staging folder that
            // cannot be made, a name that cannot be reserved, the write or the import), an
            // identical binary already in the library is the one this download delivered.
            try {
                const std::string hash = hex_sha256(binary);
                library.verify_effect(hash);
                LibraryEffect installed;
                installed.id = hash;
                installed.name = juce::String::fromUTF8(record.name.c_str());
                result.effect = installed;
            } catch (...) {
            }
            throw;
        }
    }

    void stage_and_import(const std::vector<std::uint8_t>& binary, const catalog::Effect& record) {
        const fs::path staging = library.root.parent_path() / "Catalog" / "Incoming";
        std::error_code error;
        if (fs::is_symlink(staging.parent_path(), error)) fail("Linked staging parent");
        // A name of this acquisition's own, reserved by an exclusive create: acquisitions
        // running at once (several pages, the effects service) never stage to, import or
        // delete one another's file, so the import reads the bytes checked above.
        const juce::File file = files::reserve(files::file(staging), "owned-effect", ".so");
        try {
            if (options.stage_writer) options.stage_writer(file, binary);
            else files::publish(file, binary);
            result.effect = library.import_effect(file, juce::String::fromUTF8(record.name.c_str()));
        } catch (...) {
            file.deleteFile();
            throw;
        }
        file.deleteFile();
    }

    void main_sequence() {
        validate_request(link_request());
        say("Checking owned effect metadata and entitlement...");
        stage = "owned-metadata";
        catalog::Effect record = read_metadata();
        result.catalog_version = record.version;

        if (options.reuse_verified_copy && owned() && !options.versioned) {
            const auto states = DownloadReceipts(library).reconcile({record}, cancel, 536870912, 64);
            const auto found = states.find(record.guid);
            if (found != states.end() && found->second.state == LocalDownloadState::Verified && found->second.effect &&
                found->second.effect->binding && found->second.effect->binding->owned_download) {
                result.effect = found->second.effect;
                result.receipt_saved = true;
                result.presentation_bound = true;
                result.message = "This effect is ready on this Mac.";
                return;
            }
        }

        stage = "ownership-link";
        authenticated = true;
        reason = "unknown";
        const std::string link = text_of(fetch_checked(fetch, link_request()));
        reason = "invalid-link";
        if (options.versioned) {
            const json::Value root = json::parse(link, 5);
            const json::Object& data = root.asObject().at("data").asObject();
            const json::Value& id = data.at("effectId");
            if (!id.hasCanonicalUnsignedIntegerSyntax() || id.asNumber() != effect.id ||
                data.at("guid").asString() != effect.guid || data.at("version").asString() != effect.version) {
                fail("Download edition changed");
            }
        }
        const std::string asset = catalog::parse_owned_download_link(link);
        const Declared declared = declared_checks(link);
        authenticated = false;

        stage = "binary-transfer";
        say("Downloading original Veltrix binary (maximum 128 MiB)...");
        Request binary_request;
        binary_request.resource = Resource::owned_binary;
        binary_request.url = asset;
        binary_request.max_bytes = kMaxBinary;
        binary_request.cancel = cancel;
        binary_request.progress = [this](TransferProgress p) {
            result.bytes_received = std::min<std::uint64_t>(p.received, kMaxBinary);
            if (options.progress) {
                try {
                    options.progress(p);
                } catch (...) {
                }
            }
        };
        validate_request(binary_request);
        reason = "unknown";
        const std::vector<std::uint8_t> binary = fetch_checked(fetch, binary_request);
        result.bytes_received = binary.size();

        stage = "metadata-recheck";
        const catalog::Effect again = read_metadata();

        stage = "metadata-changed";
        authenticated = false;
        reason = "metadata-changed";
        if (record.to_json() != again.to_json()) fail("Catalog changed during download");
        if (cancelled(cancel)) fail("Download cancelled before import");
        say("Statically validating ARM ELF and importing by SHA-256...");

        stage = "binary-import";
        reason = "invalid-binary";
        if (!arm_shared_object(binary)) fail("Invalid Veltrix ELF header");
        // The size and digest the service declared for this binary, before anything is staged.
        if (declared.size && *declared.size != binary.size()) fail("Binary size differs from the download link");
        if (declared.sha256 && *declared.sha256 != hex_sha256(binary)) fail("Binary digest differs from the download link");
        reason = "local-storage";
        if (cancelled(cancel)) fail("Download cancelled before staging");
        install(binary, record);

        try {
            DownloadReceipts(library).record(record, result.effect->id, options.versioned);
            result.receipt_saved = true;
        } catch (...) {
            result.stage = "receipt";
            result.reason = "local-storage";
        }

        stage = "presentation";
        reason = "presentation";
        if (owned()) {
            try {
                catalog::Effect presented = catalog::parse_single_effect(text_of(fetch_checked(fetch, public_record_request())));
                if (presented.id == record.id && presented.guid == record.guid && presented.version == record.version &&
                    presented.pedal_image) {
                    presented.cpu_weight = record.cpu_weight;
                    record = std::move(presented);
                }
            } catch (...) {
            }
        }
        say("Binding observed effect presentation to the imported hash...");
        if (!options.versioned) {
            try {
                record = component_labels(record, fetch, cancel);
            } catch (...) {
            }
        }
        if (cancelled(cancel)) fail("Download cancelled after binary import");
        catalog::Binding binding{result.effect->id, record, true};
        result.effect = library.bind_catalog(binding);
        result.presentation_bound = true;
        if (result.receipt_saved) {
            result.message = "Owned effect imported and hash-bound to its observed catalog presentation. Audio "
                             "compatibility is not yet certified.";
            result.stage.clear();
            result.reason.clear();
        }
    }

    void compose() {
        if (result.message.isNotEmpty()) return;
        if (cancelled(cancel)) {
            result.stage = "cancelled";
            result.reason = "cancelled";
        }
        if (result.stage.empty()) result.stage = stage;
        std::string diagnostic = "effect #" + std::to_string(effect.id) + " / " + result.stage + " / " + result.reason;
        if (result.http_status >= 1 && result.http_status <= 599) diagnostic += " / HTTP " + std::to_string(result.http_status);
        if (result.effect) {
            result.message = juce::String("Binary imported, but optional local record/presentation work did not finish [") +
                             diagnostic + "]. The binary remains in Local effects.";
            return;
        }
        const char* hint = result.stage == "cancelled" ? "Cancellation requested."
                           : result.session_rejected  ? "Sign in again, then retry."
                           : result.stage == "binary-import"
                               ? "The payload was not a usable ARM .so, or local storage failed. Report this effect and code."
                               : "Retry once; if it repeats, report the effect name and this code. No token or signed URL is included.";
        result.message = juce::String("Effect download/import did not finish [") + diagnostic +
                         "]. No existing binary was replaced. " + hint;
    }
};

}  // namespace

AcquisitionResult acquire_owned_effect(const catalog::Effect& effect, const CustomerSession& session,
                                       const LocalEffectLibrary& library, const FetchFunction& fetch, CancelFlag cancel,
                                       AcquisitionOptions options) {
    Run run{effect, session, library, fetch, std::move(cancel), options, {}};
    try {
        run.main_sequence();
    } catch (const HttpFailure& failure) {
        run.result.stage = run.stage;
        run.result.reason = "http";
        run.result.http_status = failure.status;
        run.result.session_rejected = failure.status == 401 && run.authenticated;
    } catch (const TransferError& error) {
        run.result.stage = run.stage;
        run.result.reason = failure_code(error.failure());
    } catch (...) {
        run.result.stage = run.stage;
        run.result.reason = run.reason;
    }
    run.compose();
    return run.result;
}

}  // namespace orvex::plugin::backend
