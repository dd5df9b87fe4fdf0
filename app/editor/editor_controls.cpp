// The editor's own controls: the board page (name, undo and redo, pedal buttons, retry,
// budget badge, preset steps, processing mode, the footer's level buttons, the audio drawer,
// the chain's insert-point glow), the header buttons and tabs, the settings rows, and the
// styling pass over the text fields.

#include <cmath>

#include "app/editor/editor.hpp"
#include "app/plugin/processor.hpp"

namespace orvex::plugin {

void Editor::install_control_callbacks() {
    auto toggle_drawer = [this](juce::Component* anchor) { set_audio_drawer_open(!audio_drawer->isVisible(), anchor); };
    auto close_drawer = [this] { set_audio_drawer_open(false, nullptr); };

    // ---- the board page ----
    board_name_label.onTextChange = [this] { rename_board_from_label(); };
    undo_button.onClick = [this] { command([this] { return board_model.undo(); }); };
    redo_button.onClick = [this] { command([this] { return board_model.redo(); }); };
    board_actions_button.onClick = [this] { open_board_actions(); };
    retry_engine_button.onClick = [this] { retry_engine(); };
    compatibility_badge.onClick = [this] { show_veltrix_compatibility(); };
    previous_preset_button.onClick = [this] { step_preset(-1); };
    next_preset_button.onClick = [this] { step_preset(1); };
    move_left_button.onClick = [this] { command([this] { return board_model.move(selected_node, -1); }); };
    move_right_button.onClick = [this] { command([this] { return board_model.move(selected_node, 1); }); };
    duplicate_button.onClick = [this] { duplicate_pedal(selected_node); };
    remove_button.onClick = [this] { command([this] { return board_model.remove(selected_node); }); };
    edit_board_button.onClick = [this] { command([this] { return board_model.promote(); }); };
    processing_mode_box.onChange = [this] {
        processor.select_processing_mode(processing_mode_box.getSelectedId() == 1 ? ProcessingMode::Live
                                                                                 : ProcessingMode::Mixing);
    };
    audio_button.onClick = [toggle_drawer] { toggle_drawer(nullptr); };
    input_glance.onClick = [toggle_drawer, button = &input_glance] { toggle_drawer(button); };
    output_glance.onClick = [toggle_drawer, button = &output_glance] { toggle_drawer(button); };
    board_power_button.onClick = [this] {
        board_bypass_toggle.setToggleState(!board_bypass_toggle.getToggleState(), juce::sendNotificationSync);
        timerCallback();
    };
    tuner_button.onClick = [this, close_drawer] {
        close_drawer();
        open_tuner();
    };
    audio_details_button.onClick = [this, close_drawer] {
        close_drawer();
        show_page(EditorPage::readiness);
    };
    drawer_done_button.onClick = close_drawer;
    chain_viewport.on_visible_area_changed = [this](juce::Rectangle<int> const&) { repaint(board_rect); };
    master_io.keep_refreshing = [this] { return shown_in_window(input_glance); };
    master_io.on_levels = [this](LevelMeterSnapshot const& s, bool inactive, double elapsed) {
        feed_levels(s, inactive, elapsed);
    };

    // ---- header buttons and tabs ----
    add_effect_button.onClick = [this] { add_effect_clicked(); };
    settings_tab.onClick = [this] { show_page(EditorPage::settings); };
    fx_builder_button.onClick = [this] { open_builder(std::nullopt); };
    create_effects_link.onClick = [this] { open_builder(std::nullopt); };
    preset_builder_shortcut.onClick = [this] { open_preset_builder(); };
    expand_pedal_button.onClick = [this] { show_page(EditorPage::pedal_detail); };
    midi_button.onClick = [this, close_drawer] {
        close_drawer();
        show_page(EditorPage::midi);
    };
    raw_controls_button.onClick = [this] {
        if (current_page == EditorPage::raw_controls && expand_pedal_button.isEnabled())
            show_page(EditorPage::pedal_detail);
        else
            show_page(EditorPage::raw_controls);
    };
    raw_back_button.onClick = [this] { show_page(EditorPage::board); };
    board_tab.onClick = [this] { show_page(EditorPage::board); };
    presets_tab.onClick = [this] {
        show_page(EditorPage::my_presets);
        refresh_presets(false);
    };
    import_effect_button.onClick = [this] { choose_file(FilePurpose::import_effect_or_model); };
    open_board_button.onClick = [this] { choose_file(FilePurpose::open_preset); };
    save_board_button.onClick = [this] { choose_file(FilePurpose::export_board); };
    // The picker header's own buttons.
    add_back_button.onClick = [this] {
        if (current_page == EditorPage::add_effect) {
            show_page(EditorPage::board);
            return;
        }
        back_from(current_page, EditorPage::add_effect);
    };
    categories_button.onClick = [this] { show_page(EditorPage::categories); };

    // ---- settings rows ----
    account_link.onClick = [this] { sign_in_from(EditorPage::settings); };
    midi_settings_link.onClick = [this] { show_page(EditorPage::midi); };
    about_button.onClick = [this] { show_page(EditorPage::notices); };
    whats_new_link.onClick = [this] {
        show_page(EditorPage::whats_new);
        whats_new_panel.opened();
    };
    check_updates_button.onClick = [this] { check_updates_clicked(); };
    getting_started_link.onClick = [this] { show_page(EditorPage::welcome); };
    fx_builder_link.onClick = [this] { open_builder(std::nullopt); };
    labels_link.onClick = [this] { choose_file(FilePurpose::import_control_labels); };
    readiness_link.onClick = [this] { show_page(EditorPage::readiness); };
}

void Editor::rename_board_from_label() {
    auto const name = board_name_label.getText().trim();
    if (name.isNotEmpty() && name.getNumBytesAsUTF8() <= 128) {
        auto const utf8 = name.toStdString();
        command([this, utf8] { return board_model.rename(utf8); });
        return;
    }
    board_name_label.setText(board_name(), juce::dontSendNotification);
    set_notice(name.isNotEmpty() ? "This Pedalboard name is too long. Shorten it and try again."
                                 : "Enter a name for this Pedalboard.");
}

void Editor::retry_engine() {
    if (standalone_audio_off) return;
    if (processor.request_graph_retry(std::nullopt)) set_notice("Trying the engine again. Your board is unchanged.");
}

void Editor::add_effect_clicked() {
    discovery_revision = processor.pedalboard_selection().revision;
    insertion_node.clear();
    open_category({}, EditorPage::add_effect, {});
    refresh_library();
    refresh_favorites();
}

void Editor::check_updates_clicked() {
    if (!check_updates_button.isEnabled()) return;
    if (standalone()) {
        check_for_updates();
        return;
    }
    set_update_status({});
    check_updates_button.setEnabled(false);
    juce::Component::SafePointer<Editor> self(this);
    open_companion_for_update([self](CompanionOpenResult result) {
        if (self == nullptr) return;
        self->check_updates_button.setEnabled(true);
        self->set_update_status(result == CompanionOpenResult::Opened
                                    ? "Save your project and quit your DAW before installing the update."
                                : result == CompanionOpenResult::AlreadyOpening
                                    ? "Veltrix Native is already opening. Check for updates there when it opens."
                                    : "Open Veltrix Native from Applications to check for updates.");
    });
}

// The footer's level buttons, and the insert points' glow: a wave travelling along the chain
// (7 rad/s, 1.15 rad from one point to the next) whose height follows the input level from
// -54 dBFS up to -12 dBFS, falling by 2.4 per second.
void Editor::feed_levels(LevelMeterSnapshot const& s, bool inactive, double elapsed) {
    input_glance.update(s.input_peak, s.input_clipped, elapsed, inactive);
    output_glance.update(s.output_peak, s.output_clipped, elapsed, inactive);
    float const t = static_cast<float>(std::clamp(elapsed, 0.0, 1.0));
    if (inactive) {
        insert_pulse = 0.0f;
    } else {
        float const v = std::max(s.input_peak[0], s.input_peak[1]);
        float target = 0.0f;
        if (std::isfinite(v) && v > 0.002f) target = std::clamp((20.0f * std::log10(v) + 54.0f) / 42.0f, 0.0f, 1.0f);
        insert_pulse = std::max(target, insert_pulse - 2.4f * t);
    }
    insert_pulse_phase = std::fmod(insert_pulse_phase + 7.0f * t, 6.2831855f);
    for (std::size_t i = 0; i < insert_points.size(); ++i) {
        auto* point = dynamic_cast<InsertPoint*>(insert_points[i].get());
        if (point == nullptr) continue;
        float glow = 0.0f;
        if (insert_pulse > 0.02f)
            glow = insert_pulse * (0.62f + 0.38f * std::sin(insert_pulse_phase - 1.15f * static_cast<float>(i)));
        if (point->set_glow(std::clamp(glow, 0.0f, 1.0f))) ++insert_point_repaints;
    }
}

// Once, after every child exists: multi-line fields get a 12/10 indent unless plain; single-line
// ones read from the left with a 12 indent, or 36 beside the magnifier of a search field.
void Editor::style_text_fields(juce::Component& root) {
    for (auto* child : root.getChildren()) {
        if (auto* field = dynamic_cast<juce::TextEditor*>(child)) {
            if (field->isMultiLine()) {
                if (!static_cast<bool>(field->getProperties()["orvex-plain"])) field->setIndents(12, 10);
            } else {
                field->setJustification(juce::Justification::centredLeft);
                bool const search = field->getTitle().containsIgnoreCase("search");
                if (search) field->getProperties().set("orvex-search", true);
                field->setIndents(search ? 36 : 12, 0);
            }
        }
        style_text_fields(*child);
    }
}

}  // namespace orvex::plugin
