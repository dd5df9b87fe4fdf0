#pragma once
// The TONE3000 page (editor page 20): link a TONE3000 account, choose a tone on the
// TONE3000 site and add it to the account's model library ("My models").
//
// In the standalone application the page drives a `Tone3000Workflow` through a one-thread
// run queue (check the link, link, choose, import); the launch of a link or a choice is
// shown in the native sign-in window and its reply verified on the completion pool. In a
// DAW plug-in the page explains that the plug-in stays offline. Every member is touched
// on the message thread only; results come back through a safe pointer and `generation`.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <juce_gui_basics/juce_gui_basics.h>

#include <map>
#include <set>
#include <string>

#include "app/backend/account.hpp"
#include "app/companion/tone_scope.hpp"
#include "app/juce/secret_text_editor.hpp"
#include "app/library/local_effect_library.hpp"
#include "app/tone3000/model_choice_list.hpp"
#include "app/tone3000/tone3000_native.hpp"
#include "app/tone3000/tone3000_workflow.hpp"

namespace orvex::plugin {

class Tone3000Panel : public juce::Component, private juce::MultiTimer {
public:
    Tone3000Panel(bool standalone, std::shared_ptr<backend::CustomerAccount> account, bool native_sign_in,
                  ToneNativeLauncher native_launcher, int wait_time_ms, TonePickerFactory picker_factory);
    ~Tone3000Panel() override;

    // Page mode for cabinet impulse responses (true) or NAM models (false).
    void set_ir(bool ir);
    // The signed-in account changed or signed out.
    void invalidate_account();
    // The user came back from the account page.
    void restore_standalone_sign_in_action();
    // Direct add from the Add-effect picker: the library models are downloaded into and,
    // inside a DAW, the companion client (none in the standalone application, whose page
    // runs the tone actions in process); then the page opened for NAM models or IRs.
    void enable_direct_add(LocalEffectLibrary library, std::shared_ptr<hosted_commerce::Client> client);
    void open_discovery(bool ir);

    void paint(juce::Graphics& g) override;
    void resized() override;
    void visibilityChanged() override;

    std::function<void()> on_account;
    std::function<void()> on_session_rejected;
    std::function<void()> on_back;
    std::function<void()> on_my_models;
    std::function<void(const backend::ModelPack&)> on_pack_imported;
    std::function<void()> on_library_changed;
    std::function<bool(const LibraryEffect&)> on_add_to_board;

    const bool standalone;
    const bool native_sign_in;
    const int wait_time_ms;
    bool ir = false;
    bool waiting = false;

    // Read by tests and the editor.
    const backend::ToneView& shown_view() const noexcept { return view; }
    juce::String status_text() const { return status_label.getText(); }
    std::uint64_t current_generation() const noexcept { return generation; }
    const std::optional<LibraryEffect>& downloaded_effect() const noexcept { return downloaded; }
    bool direct_mode() const noexcept { return direct; }
    bool direct_add_ready() const noexcept { return library.has_value(); }
    const std::optional<LocalEffectLibrary>& direct_add_library() const noexcept { return library; }
    const std::shared_ptr<hosted_commerce::Client>& direct_add_session() const noexcept { return client; }
    bool discovering_impulse_responses() const noexcept { return direct && ir; }
    ModelChoiceList& variant_list() noexcept { return variants; }
    const std::string& partition() const noexcept { return browser_partition; }
    // The cached previews of a variant's row (cover and avatar), or null.
    const ModelThumbnails* variant_preview(const std::string& key) const;
    std::size_t preview_cache_size() const noexcept { return preview_cache.size(); }
    bool service_start_was_tried() const noexcept { return service_start_tried; }

    // Seams for a DAW page's companion link: when set they replace, on the direct pool,
    // Client::request_effects, Client::sign_in_effects and (on the message thread)
    // Client::connect_effects.
    std::function<hosted_commerce::Reply(const hosted_commerce::Request&, const backend::CancelFlag&)> request_function;
    std::function<hosted_commerce::Reply(std::string email, std::string password, const backend::CancelFlag&)>
        sign_in_function;
    std::function<void(std::function<void(CompanionOpenResult)>)> connect_function;
    // The wait between two polls of a started effects service (250 ms).
    int poll_interval_ms = 250;
    // The run queue's jobs held (running or waiting), for the busy rule.
    static int queued_jobs();

private:
    void update();
    void run(int action);
    void stop(bool reset);
    // Stops timer 1, cancels the job, makes late results stale and closes a sign-in window.
    void end_wait();
    void start_auth(backend::ToneLaunch launch);
    void receive_native(std::uint64_t launch_id, ToneNativeReply reply);
    void apply(const backend::ToneView& result, std::optional<backend::ToneLaunch> launch, std::uint64_t job_generation,
               int action, bool rejected);
    void timerCallback(int id) override;

    // Direct mode: the tone actions through the in-process executor.
    void run_direct(std::int32_t action, std::string value);
    // `rejected`: the backend answered the in-process action 401 and the account dropped the sign-in.
    void apply_direct(std::int32_t action, const hosted_commerce::Reply& reply, std::optional<LibraryEffect> installed,
                      bool rejected);
    void build_variants(const hosted_commerce::Reply& reply);
    void update_direct();
    void stop_direct(bool clear);
    void resize_direct();
    void start_picker(backend::ToneLaunch launch);
    void wire_direct();
    void sign_in_host();
    void connect_service();

    // Variant previews and the artwork watch.
    struct PreviewSource {
        std::string image_key;
        std::string cover_url;
        std::string avatar_url;
    };
    void load_variant_previews();
    void stop_variant_previews();
    void store_preview(const std::string& image_key, bool cover, juce::Image image, const backend::CancelFlag& flag);
    void observe_discover_artwork(const LibraryEffect& effect, const std::string& artwork_hash);

    ToneNativeLauncher native_launcher;
    std::function<void()> native_cancel;
    TonePickerFactory picker_factory;
    std::shared_ptr<backend::CustomerAccount> account;
    std::shared_ptr<backend::Tone3000Workflow> workflow;
    backend::ToneView view;
    backend::CancelFlag cancel;
    backend::CancelFlag artwork_cancel;
    backend::CancelFlag preview_cancel;
    std::map<std::string, PreviewSource> preview_sources;
    std::map<std::string, ModelThumbnails> preview_cache;
    std::set<std::string> preview_loads;
    std::string browser_partition;
    std::uint64_t generation = 0;
    juce::Rectangle<float> steps_card;
    juce::Rectangle<float> header_band;

    juce::Label title_label, intro_label, status_label, privacy_label, steps_label;
    juce::TextButton back_button, account_button, check_button, link_button, browse_button, import_button,
        library_button, stop_button;

    std::shared_ptr<hosted_commerce::Client> client;
    std::shared_ptr<hosted_commerce::detail::ToneScope> tone_scope;
    std::optional<LocalEffectLibrary> library;
    std::unique_ptr<juce::Component> picker;
    std::optional<LibraryEffect> downloaded;
    std::set<std::string> unusable_variants;
    juce::TextEditor email_editor;
    SecretTextEditor password_editor;
    juce::TextButton discover_button, secure_sign_in_button, download_button, host_sign_in_button;
    juce::Label variants_label;
    ModelChoiceList variants;
    bool direct = false;
    bool use_native_session = false;
    bool offer_native = false;
    bool host_sign_in_shown = false;
    bool service_start_tried = false;
    bool variants_shown = false;
    bool sign_in_action_pending = false;
};

}  // namespace orvex::plugin
