// What the editor does for each request a page reports: the pickers, the account page and
// account changes, My models and the Preset Builder, TONE3000 and the FX Builder, the
// auxiliary pages and the announcement banner, the local effects, category and pedal pages.
// Every slot forwards to an editor operation; pages never switch pages or touch the board.

#include <algorithm>

#include "app/editor/editor.hpp"
#include "app/plugin/processor.hpp"

namespace orvex::plugin {

// ---- helpers of the callbacks ------------------------------------------------------------

void Editor::sign_in_from(int page) {
    sign_in_return_page = page;
    show_page(EditorPage::account);
}

void Editor::back_from(int page, int fallback) {
    int const target = back_page(page);
    show_page(target < 0 || target == page ? fallback : target);
}

void Editor::add_and_reveal(LibraryEffect const& effect) {
    auto const id = add_effect(effect);
    if (id.empty()) return;
    show_page(EditorPage::board);
    reveal_new_pedal(id);
}

void Editor::link_artwork(catalog::Effect const& record, LibraryEffect const& local) {
    auto const message = "Link " + juce::String::fromUTF8(record.name.c_str()) +
                         " artwork, labels and control ranges to local " + local.name + " (" +
                         juce::String::fromUTF8(local.id.substr(0, 16).c_str()) + ")?\n\n" +
                         "New additions of this file will use the selected effect's artwork and controls.";
    present_message_box(juce::MessageBoxOptions()
                            .withIconType(juce::MessageBoxIconType::QuestionIcon)
                            .withTitle("Link artwork and controls?")
                            .withMessage(message)
                            .withButton("Link artwork and controls")
                            .withButton("Cancel")
                            .withAssociatedComponent(this),
                        [self = juce::Component::SafePointer<Editor>(this), record, local](int reply) {
                            if (self == nullptr || reply != 1) return;
                            // A sign-out meanwhile empties the owned list: nothing is linked then.
                            if (self->catalog_browser.selected_owned(record)) self->associate_catalog(record, local);
                        });
}

// A catalog effect without a local copy: My effects with that effect selected (inside a DAW
// the hand-off page to the application's effect library; an owned effect there is installed
// and added through the application instead).
void Editor::find_owned(catalog::Effect const& effect) {
    if (catalog_browser.selected_owned(effect) && !standalone()) {
        show_hosted_checkout(effect);
        return;
    }
    show_page(EditorPage::my_effects);
    account_panel.focus_effect(effect);
}

void Editor::account_changed() {
    invalidate_picker_owned();
    invalidate_board_model_artwork();
    preset_import_cancel->store(true, std::memory_order_release);
    cancel_builder_plan();
    fx_builder_panel.suspend_account();
    cloud_preset_panel.invalidate_account();
    owned_model_panel.invalidate_account();
    preset_builder_panel.invalidate_account();
    tone3000_panel.invalidate_account();
}

void Editor::account_ready() {
    fx_builder_panel.account_ready(account_panel.view.account_id);
    refresh_picker_owned(true, 0);
    rehydrate_board_model_artwork();
    if (current_page != EditorPage::account) {
        page_opened(current_page);
        return;
    }
    if (account_panel.for_update_check) {  // the update check sent a signed-out user here
        show_page(EditorPage::settings);
        set_update_status("Signed in. Choose Check for Updates when you're ready.");
        return;
    }
    int const p = sign_in_return_page;
    if (account_as_destination || p == EditorPage::account || p == EditorPage::settings)
        page_opened(EditorPage::account);
    else if (p == EditorPage::tone3000 && tone3000_back_page == EditorPage::add_effect)
        discover_model();
    else
        show_page(p);
}

void Editor::set_update_status(juce::String const& text) {
    update_status_label.setText(text, juce::dontSendNotification);
    if (update_status_label.isVisible() != text.isNotEmpty()) {
        update_status_label.setVisible(text.isNotEmpty());
        resized();
    }
}

bool Editor::add_from_tone3000(LibraryEffect const& effect) {
    bool added = false;
    if (discovery_revision && *discovery_revision == processor.pedalboard_selection().revision) {
        auto const id = add_effect(effect);
        if (!id.empty()) {
            added = true;
            show_page(EditorPage::board);
            reveal_new_pedal(id);
        }
    }
    refresh_library();
    return added;
}

void Editor::refresh_announcement() {
    whats_new_banner.set_announcement(whats_new_panel.announcement_title());
    juce::String const text =
        whats_new_panel.unread() ? "Unread announcement" : "News and updates from Orvex Audio";
    whats_new_link.set_link_description(text);  // stored, described and repainted only on a change
    update_announcement_banner();
}

void Editor::companion_secondary() {
    if (standalone()) return;
    int const destination = companion_panel.destination_code();
    if (destination == 1) {
        show_page(EditorPage::board);
    } else if (destination == 4 || destination == 7) {
        show_page(EditorPage::my_presets);
        refresh_presets(false);
    } else {
        invalidate_picker_owned();
        open_category(destination == 2 ? "My Created FX" : "", EditorPage::add_effect, {});
        refresh_library();
    }
}

// ---- the wiring ---------------------------------------------------------------------------

void Editor::install_picker_callbacks() {
    auto add = [this](LibraryEffect const& e) { add_and_reveal(e); };
    auto favorite = [this](std::string key, bool on) { refresh_favorites(std::make_pair(std::move(key), on)); };

    catalog_browser.on_close = [this] { show_page(EditorPage::board); };
    catalog_browser.on_refresh_online = [this] {
        refresh_library();
        refresh_catalog();
        invalidate_picker_owned();
        refresh_picker_owned(false, 0);
    };
    catalog_browser.on_discover_models = [this] { discover_model(); };
    catalog_browser.on_import_file = [this] { choose_file(FilePurpose::import_effect_or_model); };
    // Inside a DAW My models is the hand-off page for models and IRs (show_page turns it into that).
    catalog_browser.on_my_models = [this] { show_page(EditorPage::my_models); };
    catalog_browser.on_sign_in = [this] { sign_in_from_picker(); };
    catalog_browser.on_retry_owned = [this] { refresh_picker_owned(false, 0); };
    catalog_browser.on_link_artwork = [this](catalog::Effect const& e, LibraryEffect const& l) { link_artwork(e, l); };
    catalog_browser.on_find_owned = [this](catalog::Effect const& e) { find_owned(e); };
    catalog_browser.on_add_local = add;
    catalog_browser.on_toggle_favorite = favorite;

    effect_browser.on_add = add;
    effect_browser.on_back = [this] { show_page(EditorPage::categories); };
    effect_browser.on_refresh = [this] { refresh_library(); };
    effect_browser.on_import_file = [this] { choose_file(FilePurpose::import_effect_or_model); };
    effect_browser.on_import_labels = [this] { choose_file(FilePurpose::import_control_labels); };
    effect_browser.on_browse_catalog = [this] { show_page(EditorPage::add_effect); };
    effect_browser.on_favorite = favorite;

    category_picker.on_category = [this](juce::String const& c) { open_category(c, EditorPage::add_effect, {}); };
    category_picker.on_search = [this](juce::String const& s) { open_category({}, EditorPage::add_effect, s); };
    category_picker.on_back = [this] { show_page(EditorPage::add_effect); };

}

void Editor::install_callbacks() {
    auto add = [this](LibraryEffect const& e) { add_and_reveal(e); };
    auto add_and_rescan = [this](LibraryEffect const& e) { add_effect_and_show_board(e, true); };
    auto rejected = [this] { account_panel.session_rejected(); };
    auto confirm = [this](juce::MessageBoxOptions o, std::function<void(int)> r) {
        present_message_box(std::move(o), std::move(r));
    };

    install_picker_callbacks();

    account_panel.on_back = [this] {
        if (current_page != EditorPage::account) {
            show_page(EditorPage::categories);
            return;
        }
        int const p = sign_in_return_page;
        show_page(p);
        if (p == EditorPage::tone3000) tone3000_panel.restore_standalone_sign_in_action();
    };
    account_panel.on_library_changed = [this] { refresh_library(); };
    account_panel.on_add_to_board = add_and_rescan;
    account_panel.on_open_library = [this] {
        if (current_category.isEmpty())
            show_page(EditorPage::my_effects);
        else
            open_category({}, EditorPage::my_effects, {});
    };
    account_panel.on_explore_store = [this] { open_category({}, EditorPage::add_effect, {}); };
    account_panel.owned.on_favorite = [this](std::string const& key, bool on) {
        refresh_favorites(std::make_pair(key, on));
    };
    account_panel.on_account_changed = [this] { account_changed(); };
    account_panel.on_account_ready = [this] { account_ready(); };

    owned_model_panel.on_account = [this] { sign_in_from(EditorPage::my_models); };
    owned_model_panel.on_session_rejected = rejected;
    owned_model_panel.on_library_changed = [this] { refresh_library(); };
    owned_model_panel.on_discover = [this] { open_tone3000(EditorPage::my_models); };
    owned_model_panel.on_add_model = add;

    preset_builder_panel.on_back = [this] { show_page(preset_builder_back_page); };
    preset_builder_panel.on_account = [this] { sign_in_from(EditorPage::preset_builder); };
    preset_builder_panel.on_session_rejected = rejected;
    preset_builder_panel.on_connect_tone3000 = [this] { open_tone3000(EditorPage::preset_builder); };
    preset_builder_panel.on_stop_waiting = [this] { cancel_builder_plan(); };
    preset_builder_panel.on_try = [this](backend::PresetBuilderSelection const& s) { request_builder_plan(s, false, true); };
    preset_builder_panel.on_save = [this](backend::PresetBuilderSelection const& s) { request_builder_plan(s, true, true); };
    preset_builder_panel.on_open_fx_builder = [this](backend::PresetFxHandoffOffer offer) { open_builder(std::move(offer)); };
    preset_builder_panel.on_confirm = confirm;

    tone3000_panel.on_back = [this] { show_page(tone3000_back_page); };
    tone3000_panel.on_account = [this] { sign_in_from(EditorPage::tone3000); };
    tone3000_panel.on_session_rejected = rejected;
    tone3000_panel.on_my_models = [this] { show_page(EditorPage::my_models); };
    tone3000_panel.on_pack_imported = [this](backend::ModelPack const& pack) { owned_model_panel.notify_imported(pack); };
    tone3000_panel.on_library_changed = [this] { refresh_library(); };
    tone3000_panel.on_add_to_board = [this](LibraryEffect const& e) { return add_from_tone3000(e); };

    fx_builder_panel.on_back = [this] { show_page(fx_builder_back_page); };
    fx_builder_panel.on_account = [this] { sign_in_from(EditorPage::fx_builder); };
    fx_builder_panel.on_session_rejected = rejected;
    fx_builder_panel.on_preset_handoff_claimed = [this] { preset_builder_panel.reload_on_next_open = true; };
    fx_builder_panel.board_revision = [this] { return processor.pedalboard_selection().revision; };
    fx_builder_panel.on_add_effect = add_and_rescan;
    fx_builder_panel.show_dialog = confirm;

    cloud_preset_panel.on_back = [this] { show_page(EditorPage::board); };
    cloud_preset_panel.on_my_presets = [this] {
        show_page(EditorPage::my_presets);
        refresh_presets(false);
    };
    cloud_preset_panel.on_account = [this] { sign_in_from(EditorPage::cloud_presets); };
    cloud_preset_panel.on_session_rejected = rejected;
    cloud_preset_panel.on_presets_changed = [this] { refresh_presets(false); };
    cloud_preset_panel.preset_loader = [this] { return begin_board_json_load(); };

    readiness_panel.on_back = [this] { back_from(EditorPage::readiness, EditorPage::settings); };
    midi_panel.on_back = [this] { back_from(EditorPage::midi, EditorPage::settings); };
    midi_panel.board_pedals = [this] { return midi_board(); };
    notices_panel.on_back = [this] { show_page(EditorPage::settings); };
    whats_new_panel.on_close = [this] { back_from(EditorPage::whats_new, EditorPage::settings); };
    whats_new_panel.on_changed = [this] { refresh_announcement(); };
    whats_new_banner.on_read = [this] { show_page(EditorPage::whats_new); };
    whats_new_banner.on_dismiss = [this] { whats_new_panel.dismiss(); };

    welcome_panel.on_back = [this] { back_from(EditorPage::welcome, EditorPage::board); };
    welcome_panel.on_add_effects = [this] { add_effect_clicked(); };
    welcome_panel.on_account = [this] { sign_in_from(EditorPage::welcome); };
    welcome_panel.on_builder = [this] { open_builder(std::nullopt); };

    companion_panel.on_open_app = [this] { open_companion(); };
    companion_panel.on_my_builds = [this] { show_hosted_my_builds(); };
    companion_panel.on_back = [this] { show_page(companion_back_page); };
    companion_panel.on_secondary = [this] { companion_secondary(); };

    pedal_detail.on_back = [this] { show_page(EditorPage::board); };
    pedal_detail.on_choose_model = [this] { choose_local_model(); };
    pedal_detail.on_midi_settings = [this] { show_page(EditorPage::midi); };

    install_preset_callbacks();
}

}  // namespace orvex::plugin
