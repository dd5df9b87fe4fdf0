// The account's model library as one component sees it: the sync of the account's tone
// packs with an offline copy per account, the exact-variant check, the row images of the
// "My models" page, downloads of variants into the local library and their installed
// copies. Every operation blocks (background threads only), works for one customer
// session and changes local files only through the account's publish_if_current.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <juce_core/juce_core.h>

#include "app/backend/account.hpp"
#include "app/backend/request.hpp"
#include "app/library/local_effect_library.hpp"
#include "app/library/model_library_records.hpp"
#include "pedalboard/snapshot.hpp"

namespace orvex::plugin::backend {

inline constexpr const char* model_sync_online_status =
    "Owned packs updated. Select a pack and variant; downloads never add to the board automatically.";
inline constexpr const char* model_sync_offline_status =
    "Offline packs for this account. Use downloaded verifies an existing local copy; Download requires the backend.";

using ProgressCallback = std::function<void(TransferProgress)>;

class ModelLibraryWorkflow {
public:
    ModelLibraryWorkflow(std::shared_ptr<CustomerAccount> account, LocalEffectLibrary library);

    juce::File folder(const std::string& account_key) const;
    bool active(const CustomerSession& session, const CancelFlag& cancel) const;
    void selected(const ModelLibraryView& view, const OwnedModel& variant, const CustomerSession& session) const;
    std::string request(Resource kind, const std::string& path, std::uint64_t limit, const CustomerSession& session,
                        const CancelFlag& cancel, const ProgressCallback& progress) const;

    ModelLibraryView sync(const CancelFlag& cancel) const;
    bool owns_exact_variant(const CustomerSession& session, const std::string& guid, const std::string& tone_id,
                            const std::string& model_id, bool ir, const CancelFlag& cancel) const;
    std::vector<ModelThumbnails> row_artwork(std::uint64_t epoch, const std::string& account_key,
                                             const std::vector<OwnedModel>& variants, const CancelFlag& cancel) const;

    // Downloads and installed copies.
    LibraryEffect download(const ModelLibraryView& view, const OwnedModel& variant, const CancelFlag& cancel,
                           const ProgressCallback& progress) const;
    LibraryEffect download_exact(const ModelLibraryView& view, const OwnedModel& variant, const std::string& sha256,
                                 const std::string& format, const CancelFlag& cancel,
                                 const ProgressCallback& progress) const;
    LibraryEffect local(const ModelLibraryView& view, const OwnedModel& variant, const CancelFlag& cancel) const;
    LibraryEffect local_exact(const ModelLibraryView& view, const OwnedModel& variant, const std::string& sha256,
                              const std::string& format, const CancelFlag& cancel) const;
    // Artwork of installed variants: covers and avatars copied into the model image store.
    LibraryEffect artwork(const ModelLibraryView& view, const OwnedModel& variant, const CancelFlag& cancel) const;
    // Stores the variant's presentation at once and queues a background fetch of images it
    // still lacks; returns the artwork source of the queued job, or empty when none was queued.
    std::string schedule_discover_artwork(const ModelLibraryView& view, const OwnedModel& variant,
                                          const LibraryEffect& entry, const CancelFlag& cancel,
                                          std::function<void()> completion) const;
    // Brings an entry downloaded before TONE3000 marks were kept up to date; true when it
    // replaced the stored presentation.
    bool rehydrate_tone3000_artwork(const ModelLibraryView& view, const LibraryEffect& entry,
                                    const CancelFlag& cancel) const;

    std::optional<OwnedModel> mobile_export_variant(const ModelLibraryView& view, const orvex::pedalboard::Node& node,
                                                    const CustomerSession& session, const CancelFlag& cancel) const;

    const LocalEffectLibrary& library() const noexcept { return library_; }
    const juce::File& model_library() const noexcept { return models_; }

private:
    LibraryEffect download_format(const ModelLibraryView& view, const OwnedModel& variant, const std::string& sha256,
                                  const std::string& format, const CancelFlag& cancel,
                                  const ProgressCallback& progress) const;
    // The receipt of a variant, checked against it.
    orvex::json::Value receipt(const std::string& account_key, const OwnedModel& variant) const;

    // Fills the presentation's cover and avatar from the variant's public image addresses.
    void fetch_artwork(const CustomerSession& session, const OwnedModel& variant, ModelPresentation& presentation,
                       const CancelFlag& cancel, bool keep_existing) const;

    std::shared_ptr<CustomerAccount> account_;
    LocalEffectLibrary library_;
    juce::File models_;
};

// Lower-case hex SHA-256 of the session's account id.
std::string model_account_key(const CustomerSession& session);
// The fingerprint of a variant's artwork for one account.
std::string model_artwork_source(const OwnedModel& variant, const std::string& account_key);
// The presentation of a variant, keeping the artwork of `stored` when it was made from the
// same artwork source.
// Jobs queued on the process-wide artwork discovery pool (bounded at 8).
int model_artwork_jobs();
ModelPresentation model_presentation_of(const OwnedModel& variant, const ModelLibraryView& view,
                                        const std::shared_ptr<const ModelPresentation>& stored);
// The display name of a downloaded variant: name, or "name / label", at most 128 bytes.
juce::String model_download_name(const OwnedModel& variant);

}  // namespace orvex::plugin::backend
