// The board page's editor operations: board commands and queued pedal actions, the chain
// rebuild and its scrolling, the selected-pedal binding, the timer's board texts, the
// hardware budget badge and the model replacement of a pedal slot.

#include "app/editor/editor.hpp"
#include "app/juce/module_pools.hpp"

#include <algorithm>

#include "app/backend/files.hpp"
#include "app/backend/settings.hpp"
#include "app/backend/transport.hpp"
#include "app/editor/board/local_model_picker.hpp"
#include "app/editor/editor_detail.hpp"
#include "app/editor/editor_status.hpp"
#include "app/model/preset.hpp"
#include "app/plugin/processor.hpp"
#include "catalog/asset_catalog.hpp"
#include "pedalboard/model_renderers.hpp"

namespace orvex::plugin {

namespace {

using editor_detail::utf8;

// The editor's status line: the text and, as its tooltip, the same text.
void say(juce::Label& status, juce::String const& text) {
    status.setText(text, juce::dontSendNotification);
    status.setTooltip(status.getText());
}

}  // namespace

// ---- commands ----------------------------------------------------------------------------------

bool Editor::command(std::function<bool()> edit) {
    // The edit runs synchronously, so callers may capture locals by reference. True clears the
    // notice; false shows the model's last_error, or a general text when that is empty. An
    // exception from the edit or from the refresh becomes the notice, and the result is then
    // false.
    try {
        bool const ok = edit();
        say(notice_label, ok                                   ? juce::String()
                          : board_model.last_error.isNotEmpty() ? board_model.last_error
                                                                : juce::String("Could not apply that edit."));
        // Also runs after a refused edit, so the cards always show what the model holds once the
        // edit has returned.
        refresh_board();
        return ok;
    } catch (std::exception const& e) {
        notice_label.setText(utf8(e.what()), juce::dontSendNotification);
        return false;
    }
}

// The stored insertion point is taken and cleared before the edit runs, so it serves a single add
// even when that add fails. The result is the new pedal's id, or empty when nothing was appended.
std::string Editor::add_effect(LibraryEffect const& effect) {
    auto const before = std::exchange(insertion_node, std::string());
    std::string id;
    command([&] {
        id = board_model.append(new_effect_node(effect), before);
        // Selected inside the edit, because command refreshes the board right after it and that
        // refresh binds whichever pedal is selected by then.
        if (!id.empty()) selected_node = id;
        return !id.empty();
    });
    return id;
}

// The order matters: reveal_new_pedal gives up while the chain viewport is hidden, so the board
// page has to be shown before it is called. A failed add returns early and leaves the current page
// open.
bool Editor::add_effect_and_show_board(LibraryEffect const& effect, bool refresh_library_first) {
    auto const id = add_effect(effect);
    if (id.empty()) return false;
    if (refresh_library_first) refresh_library();
    show_page(EditorPage::board, true);
    reveal_new_pedal(id);
    return true;
}

void Editor::duplicate_pedal(std::string const& node_id) {
    std::string id;
    command([&] {
        id = board_model.duplicate(node_id);
        if (!id.empty()) selected_node = id;
        return !id.empty();
    });
    // A refused duplicate leaves id empty, which reveal_new_pedal ignores, so no separate check is
    // needed here.
    reveal_new_pedal(id);
}

void Editor::open_node(std::string node_id) {
    // Going to another pedal drops a model replacement still in progress for the old one; opening
    // the same pedal again leaves it running.
    if (node_id != selected_node) cancel_local_model_replacement();
    selected_node = std::move(node_id);
    // Has to come before the page is chosen: bind_selected enables expand_pedal_button when the
    // pedal has a usable face image, and the next line reads that state to pick the detail page or
    // the raw controls.
    bind_selected();
    show_page(expand_pedal_button.isEnabled() ? EditorPage::pedal_detail : EditorPage::raw_controls, true);
    center_selected_pedal();
}

// Pedal actions start in a card's own callback, and the edit's refresh destroys all cards. Posting
// the edit to the message loop lets that callback finish first. The ids are moved into the lambda,
// and the SafePointer covers an editor that is closed in the meantime.
void Editor::queue_node_edit(std::uint64_t revision, std::string node_id, int action, std::string target_id) {
    juce::Component::SafePointer<Editor> self(this);
    juce::MessageManager::callAsync(
        [self, revision, node_id = std::move(node_id), action, target_id = std::move(target_id)] {
            if (self == nullptr || !self->chain_viewport.isVisible()) return;
            // The revision is the one the card was built for. If the board has changed since, the
            // action may no longer mean what the user saw, so it is dropped with a notice.
            if (self->processor.pedalboard_selection().revision != revision) {
                self->notice_label.setText("The Pedalboard changed. Open pedal actions again.",
                                           juce::dontSendNotification);
                return;
            }
            // Selecting the pedal first keeps the selection on it after a move. After a removal
            // the id matches no pedal, and refresh_board falls back to the first one.
            self->selected_node = node_id;
            // Handled apart from the rest because duplicate_pedal runs its own command and also
            // scrolls to the copy.
            if (action == pedal_action::duplicate) {
                self->duplicate_pedal(node_id);
                return;
            }
            auto& model = self->board_model;
            self->command([&] {
                if (action == pedal_action::move_before) return model.move_before(node_id, target_id);
                // Any code other than move_before, remove and duplicate is handed to the model as
                // it is, as a move.
                if (action != pedal_action::remove) return model.move(node_id, action);
                return model.remove(node_id);
            });
        });
}

// ---- the chain -------------------------------------------------------------------------------------

std::vector<LibraryEffect const*> Editor::matching_effects(pedalboard::Node const& node) const {
    // The pointers refer to elements of library_effects, so they must not be kept past
    // set_library_effects, which replaces that list. The order is the library's own, and callers
    // rely on it when the last match decides.
    std::vector<LibraryEffect const*> out;
    for (auto const& e : library_effects)
        if (matches_node(e, node)) out.push_back(&e);
    return out;
}

// Both copies of the list are replaced together, so the card matching and the missing-file lookup
// in library_scan work from the same entries. The finished flag reaches the readiness texts
// through feeds.report_current.
void Editor::set_library_effects(std::vector<LibraryEffect> effects, bool finished) {
    library_effects = std::move(effects);
    library_scan.effects = library_effects;
    feeds.report_current = finished;
    ++feeds.library_generation;  // a scan that started before this list no longer applies
    // Comes last, since the rebuild reads the lists set above for names, colours and missing
    // files.
    refresh_board();
}

namespace {

// The category an installed effect is shown under (models by their kind, else the catalog
// record's or the descriptor's), or empty.
juce::String library_category(LibraryEffect const& entry) {
    // An asset decides the category by itself, even if the entry also has a binding or descriptor.
    // Any kind other than "ir" falls under the NAM heading.
    if (entry.asset) return entry.asset->kind == "ir" ? "Impulse Responses" : "NAM AMP MODELS";
    if (entry.binding) return juce::String::fromUTF8(entry.binding->effect.category.c_str());
    if (entry.descriptor) return juce::String::fromUTF8(entry.descriptor->category.c_str());
    return {};
}

}  // namespace

void Editor::set_board_artwork(std::string identity, std::shared_ptr<backend::PreparedArtwork const> artwork) {
    // A null artwork still leaves its key in the map. scan_for_missing_model_faces looks for the
    // key, so an identity recorded this way does not start another scan.
    board_artwork[std::move(identity)] = std::move(artwork);
    refresh_board();
}

// An empty result means one more pedal fits; otherwise the text is the reason it does not. Three
// limits are tried in turn: the pedal count, the automation slots in use, and the processor's own
// capacity.
juce::String Editor::board_capacity_text(pedalboard::Preset const* preset, std::size_t pedals) const {
    juce::String const all_assigned =
        "All automation slots are assigned. Save this board and load another preset to start with a fresh map.";
    if (pedals >= 64) return all_assigned;
    int named = 0;
    if (preset != nullptr)
        for (auto const& s : preset->automation_slots())
            if (!s.empty()) ++named;
    // Slots are counted apart from pedals, so a board of 10 pedals whose 64 slots are all named is
    // full. With 10 pedals and 12 named slots the processor is asked about 11 pedals. Without a
    // preset the count stays 0 and the processor decides.
    return named >= 64 ? all_assigned : processor.editor_capacity_error(pedals + 1);
}

namespace {

// The files the board's renderer pedals play: a model renderer's "nam" and "namb" assets,
// an impulse-response renderer's "ir" assets, in board order.
std::vector<appliance::AssetReference> renderer_assets(std::vector<pedalboard::Node> const& nodes) {
    namespace renderers = appliance::model_renderers;
    // Nodes that are neither kind of renderer add nothing, and a renderer's assets of other kinds
    // are left out. The order is part of the result, because refresh_board compares whole lists.
    std::vector<appliance::AssetReference> out;
    for (auto const& node : nodes) {
        bool const nam = renderers::is_nam_renderer(node.effectSha256);
        bool const ir = renderers::is_ir_renderer(node.effectSha256);
        for (auto const& asset : node.assets)
            if ((nam && (asset.kind == "nam" || asset.kind == "namb")) || (ir && asset.kind == "ir")) out.push_back(asset);
    }
    return out;
}

}  // namespace

// Rebuilds all that the board page shows from one reading of the board: cards, insert points,
// selection, compatibility badge, control bindings, layout and keyboard focus. The later steps use
// what the earlier ones set, so their order matters.
void Editor::refresh_board() {
    // The board and its preset text, read as one: a board that changed in between is built
    // on the next tick.
    auto const selection = processor.pedalboard_selection();
    std::string const json = processor.pedalboard_preset_json();
    // Returning here leaves board_generation_seen at its old value, so the new revision still
    // counts as not shown.
    if (processor.pedalboard_selection().revision != selection.revision) return;
    auto const* preset = current_preset(json);
    // The cards are about to be destroyed, so keyboard focus is remembered by pedal id and given
    // back at the end.
    juce::String focused_id;
    for (auto const& c : pedal_cards)
        if (c->hasKeyboardFocus(true)) focused_id = utf8(c->node.id);
    std::vector<pedalboard::Node> nodes;
    if (selection.snapshot) nodes = selection.snapshot->nodes();
    // A board with other model or impulse-response files (a restored session, an undo, a
    // program change, a project recall) has the library scanned again for missing files,
    // unless the scan under way already looks for exactly these.
    if (auto assets = renderer_assets(nodes); assets != board_asset_list) {
        // A running scan counts only when no further one is pending and its own list includes each
        // file needed here. A board without such files is covered by any running scan, since
        // all_of is true for an empty list.
        bool const covered =
            feeds.library_busy && !library_scan_pending &&
            std::all_of(assets.begin(), assets.end(), [this](auto const& a) {
                return std::find(feeds.board_assets.begin(), feeds.board_assets.end(), a) != feeds.board_assets.end();
            });
        // Moves the list away, so covered has to be worked out before this line. Storing it also
        // keeps the next refresh of the same board from asking for another scan.
        board_asset_list = std::move(assets);
        if (!covered) refresh_library();
        // That scan prepares this board's faces too.
        model_faces_scanned_revision = selection.revision;
    }
    // reveal_new_pedal compares this with the processor's revision to tell whether the cards on
    // screen belong to the current board.
    board_generation_seen = selection.revision;
    board_name_label.setText(board_name(), juce::dontSendNotification);
    // Destroys every card and insert point together with their callbacks. A handler that leads
    // here synchronously must not touch its captures afterwards.
    pedal_cards.clear();
    insert_points.clear();
    // Worked out once for all cards, as the answer depends on the board and not on the pedal.
    // tick_cards keeps the flag up to date later.
    bool const can_grow = board_capacity_text(preset, nodes.size()).isEmpty();
    auto const revision = selection.revision;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        auto const& node = nodes[i];
        auto card = std::make_unique<PedalCard>(node, board_model.slot(node.id));
        card->can_duplicate = can_grow;
        // Bypass, knobs and switches start from the stored node; from then on tick_cards follows
        // the live parameters.
        card->bypassed = node.bypass;
        card->visual_state.knobs = node.knobs;
        card->visual_state.switches = node.switches;
        // Set before the library matches are applied, so a matching entry replaces this text with
        // its own name.
        if (auto missing = library_scan.missing_model_name(node); missing.isNotEmpty()) {
            card->setButtonText(missing + " (missing file)");
            card->setTooltip("Import the original file to restore " + missing + ".");
        }
        // Every matching entry in listing order, so the last one wins, as in bind_selected.
        for (auto const* entry : matching_effects(node)) {
            card->setButtonText(entry->name);
            card->setTooltip("Edit " + entry->name + ". Option and the arrow keys move this pedal.");
            // An entry without prepared artwork leaves the picture set by an earlier match, while
            // name and colour are overwritten each time.
            if (auto art = board_artwork.find(library_identity(*entry)); art != board_artwork.end())
                card->artwork = art->second;
            card->face_colour = DesktopTheme::category_colour(library_category(*entry));
        }
        // With three pedals the first cannot go left and the third cannot go right. Dragging needs
        // at least two pedals.
        card->left_button.setEnabled(i > 0);
        card->right_button.setEnabled(i + 1 < nodes.size());
        card->handle.setEnabled(nodes.size() >= 2);
        card->set_accessible_position(i);
        // The callbacks below outlive the local node list, so they hold a copy of the id. With it
        // they hold the revision, and a card left from an older board does nothing when used.
        auto const id = node.id;
        card->onClick = [this, id, revision] {
            if (processor.pedalboard_selection().revision == revision) open_node(id);
        };
        card->on_action = [this, id, revision](int code) { queue_node_edit(revision, id, code, {}); };
        // A pedal dropped on the pedal right after it is already in place.
        auto const previous = i > 0 ? nodes[i - 1].id : std::string();
        card->on_drop = [this, id, previous, revision](std::string const& dragged) {
            // In the order A, B, C the card for C ignores drops of C itself and of B, which
            // already stands before it. Dropping A there queues a move of A before C.
            if (dragged == id || dragged == previous) return;
            queue_node_edit(revision, dragged, pedal_action::move_before, id);
        };
        card->on_bypass = [this, id, revision] {
            if (processor.pedalboard_selection().revision != revision) return;
            int const slot = board_model.slot(id);
            if (slot < 0) return;
            // Entry 16 of a slot's parameter ids is its bypass. The slot is looked up at click
            // time, and a negative one means the pedal has no parameters to change.
            auto const pid = Processor::node_parameter_ids(static_cast<unsigned>(slot))[16];
            if (auto* parameter = processor.parameter_state().getParameter(pid)) {
                // The begin and end calls mark the change as one gesture for the host, which needs
                // them to record automation properly. The new value is the opposite end of the
                // range: 1.0 becomes 0.0, and anything below 0.5 becomes 1.0.
                parameter->beginChangeGesture();
                parameter->setValueNotifyingHost(parameter->getValue() >= 0.5f ? 0.0f : 1.0f);
                parameter->endChangeGesture();
            }
            // Runs the tick's work now, so the result shows without waiting for the timer. It
            // stands last because a tick can rebuild the cards, and this callback belongs to one
            // of them.
            timerCallback();
        };
        chain_content.addAndMakeVisible(*card);
        // Insert point i belongs to pedal i and adds in front of it, so there are as many points
        // as pedals and none behind the last.
        auto point = std::make_unique<InsertPoint>(static_cast<int>(i));
        point->onClick = [this, id, revision] {
            if (processor.pedalboard_selection().revision != revision) return;
            auto target = id;  // the add-effect flow may rebuild the chain and this point with it
            if (add_effect_button.onClick) add_effect_button.onClick();
            // Kept here until add_effect takes it, so the effect chosen next lands before this
            // pedal.
            insertion_node = std::move(target);
        };
        chain_content.addAndMakeVisible(*point);
        pedal_cards.push_back(std::move(card));
        insert_points.push_back(std::move(point));
    }
    // Done after the loop, because each card is added above the points created before it and would
    // otherwise cover them.
    for (auto const& p : insert_points) p->toFront(false);
    // A board with pedals always has one selected (the first when the selected one is gone),
    // so the raw controls show their first-steps texts only for an empty board.
    if (nodes.empty())
        selected_node.clear();
    else if (std::none_of(nodes.begin(), nodes.end(), [this](auto const& n) { return n.id == selected_node; }))
        selected_node = nodes.front().id;
    if (selection.snapshot) {
        // The badge is first worked out with the weights known now; the fetch that follows updates
        // it again if missing weights arrive.
        refresh_veltrix_compatibility(*selection.snapshot);
        fetch_veltrix_weights(*selection.snapshot);
    } else {
        // Without a snapshot the badge is worked out for an empty board, so it does not keep the
        // figures of the previous one.
        refresh_veltrix_compatibility(pedalboard::Snapshot({}, 1, 256));
    }
    // Needs the finished cards and the settled selection: it marks the selected card and takes its
    // title from the card's text.
    bind_selected();
    resized();
    repaint();
    scan_for_missing_model_faces(revision);
    // Focus returns to the new card with the remembered id. If that pedal is gone or not showing,
    // the add button takes it, so keyboard users keep a place on the page. Nothing is focused when
    // no card had focus before.
    juce::Component* focus = nullptr;
    for (auto const& c : pedal_cards)
        if (focused_id.isNotEmpty() && utf8(c->node.id) == focused_id) focus = c.get();
    if (focus != nullptr && focus->isShowing())
        focus->grabKeyboardFocus();
    else if (focused_id.isNotEmpty() && add_effect_button.isShowing())
        add_effect_button.grabKeyboardFocus();
}

// A board that arrived after the last library scan (the session restored at start-up, a
// loaded preset) holds catalog or model pedals whose faces that scan did not prepare, as it
// prepares only the board's: scan again, once for each board.
void Editor::scan_for_missing_model_faces(std::uint64_t revision) {
    // While a scan is running this returns without recording the revision, so a later refresh of
    // the same board can still ask for one.
    if (feeds.library_busy || revision == model_faces_scanned_revision) return;
    for (auto const& card : pedal_cards) {
        if (card->artwork != nullptr) continue;
        // Entries known by a local descriptor alone do not count here. One asset or catalog entry
        // without a key in board_artwork is enough, and one scan serves the whole board.
        for (auto const* entry : matching_effects(card->node))
            if ((entry->asset || entry->binding) && !board_artwork.contains(library_identity(*entry))) {
                // Recorded before the scan starts, because the scan's results refresh the board
                // and come back to this method.
                model_faces_scanned_revision = revision;
                refresh_library();
                return;
            }
    }
}

void Editor::center_selected_pedal() {
    if (!chain_viewport.isVisible()) return;
    for (auto const& card : pedal_cards)
        if (card->node.id == selected_node) {
            // Puts the card's middle at the middle of the view. A card at 900 with width 200 in a
            // view 600 wide gives 900 + 100 - 300 = 700. Near the left end the result would be
            // negative and is held at 0.
            int const x = card->getX() + card->getWidth() / 2 - chain_viewport.getWidth() / 2;
            chain_viewport.setViewPosition(std::max(0, x), 0);
            return;
        }
}

// Scrolls by the least amount that shows the pedal, unlike center_selected_pedal, and leaves the
// view alone when the card already fits in it.
void Editor::reveal_new_pedal(std::string const& node_id) {
    if (node_id.empty() || node_id != selected_node) return;
    // Card positions mean something only if the cards were built for the board the processor holds
    // now.
    if (processor.pedalboard_selection().revision != board_generation_seen) return;
    // isShowing is false for an editor that is not on a window yet, so it is asked only when there
    // is a peer. Without one the visible flags decide.
    if (!isVisible() || !chain_viewport.isVisible() || (getPeer() != nullptr && !chain_viewport.isShowing())) return;
    for (auto const& card : pedal_cards) {
        if (card->node.id != node_id) continue;
        auto const area = chain_viewport.getViewArea();
        if (area.getWidth() < 1 || area.getHeight() < 1) return;
        // With the view at 300 and 600 wide, a card at 850 with width 200 ends at 1050, past 900,
        // so the view moves to 1050 - 600 = 450. A card at 200 lies left of the view, which then
        // moves to 200.
        int const V = area.getX(), W = area.getWidth(), X = card->getX(), C = card->getWidth();
        if (X < V)
            chain_viewport.setViewPosition(X, area.getY());
        else if (X + C > V + W)
            chain_viewport.setViewPosition(X + C - W, area.getY());
        return;
    }
}

// Ties the one set of raw controls, the bypass toggle and the pedal page to the selected pedal's
// automation slot. It can be called again at any time, since it first undoes the previous binding.
void Editor::bind_selected() {
    expand_pedal_button.setEnabled(false);
    // The old attachments go before any control is changed, so relabelling or resetting a control
    // cannot write to the previous pedal's parameters.
    knob_attachments = {};
    switch_attachments = {};
    pedal_bypass_attachment.reset();
    // A slot of -1 stands for no selection. Everything below that needs a pedal is disabled
    // through bound.
    int const slot = selected_node.empty() ? -1 : board_model.slot(selected_node);
    bool const bound = slot >= 0;
    for (auto& k : raw_knobs) k.setEnabled(bound);
    for (auto& s : raw_switches) s.setEnabled(bound);
    // A single pedal is first and last at once, which turns off both move buttons.
    bool const first = !pedal_cards.empty() && pedal_cards.front()->node.id == selected_node;
    bool const last = !pedal_cards.empty() && pedal_cards.back()->node.id == selected_node;
    pedal_bypass_toggle.setEnabled(bound && processor.has_pedalboard());
    duplicate_button.setEnabled(bound);
    remove_button.setEnabled(bound);
    move_left_button.setEnabled(bound && !pedal_cards.empty() && !first);
    move_right_button.setEnabled(bound && !pedal_cards.empty() && !last);
    selected_title_label.setText(bound ? "Selected pedal" : "Build your Pedalboard", juce::dontSendNotification);
    selected_detail_label.setText(bound ? juce::String() : "Load a board or add a local effect to begin. No hardware is required.",
                                  juce::dontSendNotification);
    PedalCard* chosen = nullptr;
    for (auto const& card : pedal_cards) {
        // The loop goes through all cards, also after the match, because the previously selected
        // card has to lose its mark.
        card->selected = card->node.id == selected_node;
        card->update_actions();
        if (card->selected) {
            chosen = card.get();
            selected_title_label.setText(card->getButtonText(), juce::dontSendNotification);
            // Slots count from 0 inside the program and from 1 on screen, so slot 0 reads
            // "Automation slot 1". The first 16 characters of the hash are enough to tell effects
            // apart by eye.
            selected_detail_label.setText("Automation slot " + juce::String(slot + 1) + " - " + utf8(card->node.abi) +
                                              " - " + utf8(card->node.effectSha256.substr(0, 16)),
                                          juce::dontSendNotification);
        }
    }
    // The pedal page is emptied here and bound again further down only if the pedal has a face
    // image. Otherwise it keeps just the title.
    pedal_detail.clear(bound ? selected_title_label.getText() : juce::String());
    // The model can know a slot for a pedal that has no card yet, so both conditions are needed
    // before the card is used.
    if (!bound || chosen == nullptr) return;
    // The layout of a slot's ids as used here: 0 to 9 are the knobs, 10 to 15 the switches and 16
    // the bypass.
    auto const ids = Processor::node_parameter_ids(static_cast<unsigned>(slot));
    auto& state = processor.parameter_state();
    pedal_bypass_attachment =
        std::make_unique<juce::AudioProcessorValueTreeState::ButtonAttachment>(state, ids[16], pedal_bypass_toggle);
    // Either of the two may be missing. For labels the descriptor comes first, then the catalog
    // presentation, then a numbered name such as "Knob 1".
    auto const [presentation, descriptor] = card_presentation(*chosen);
    for (auto const* entry : matching_effects(chosen->node)) {
        if (chosen->artwork) {
            auto const& art = *chosen->artwork;
            // The record must name a pedal image and that image must be among the loaded ones; a
            // name without the picture does not enable the pedal page.
            if (art.effect.pedal_image && art.images.count(art.effect.pedal_image->image_url) != 0) {
                pedal_detail.bind(processor, static_cast<std::uint32_t>(slot), chosen->artwork);
                // Changing the model is offered for entries that are a model file. The canvas is
                // repainted only when that availability differs from what the page shows.
                if (pedal_detail.model_choice() != entry->asset.has_value()) {
                    pedal_detail.set_model_choice_available(entry->asset.has_value());
                    pedal_detail.pedal_canvas().repaint();
                }
                pedal_detail.resized();
                expand_pedal_button.setEnabled(true);
            }
        }
    }
    auto describe = [&](int index) {
        juce::String name;
        // The tooltip uses the parameter's own name, the one offered to the host, so the user can
        // find it in the automation list. It is cut at 80 characters.
        if (auto* p = state.getParameter(ids[index])) name = p->getName(80);
        return "In your DAW, choose " + name + " for automation.";
    };
    // A catalog pedal with three knobs attaches the first three controls and leaves the others
    // unattached. Without a presentation all ten are attached. The limit of 10 keeps the index
    // inside the control and id arrays.
    std::size_t const knobs = presentation ? std::min<std::size_t>(presentation->knobs.size(), 10) : 10;
    for (std::size_t k = 0; k < knobs; ++k) {
        juce::String name;
        if (descriptor && !descriptor->knob_labels[k].empty()) name = utf8(descriptor->knob_labels[k]);
        else if (presentation && !presentation->knobs[k].label.empty()) name = utf8(presentation->knobs[k].label);
        else name = "Knob " + juce::String(static_cast<int>(k) + 1);
        auto& slider = raw_knobs[k];
        slider.setTitle(name);
        raw_knob_labels[k].setText(name, juce::dontSendNotification);
        slider.setTooltip(name + ". Normalized 0 to 1. " + describe(static_cast<int>(k)));
        knob_attachments[k] =
            std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment>(state, ids[static_cast<int>(k)], slider);
        // After the attachment, which installs the parameter's own reader: typed text is a
        // normalised value, and text that is not a number keeps the knob where it is.
        slider.valueFromTextFunction = [&slider](juce::String const& text) {
            // The current slider value is passed as the fallback for text that cannot be read. The
            // slider is an element of raw_knobs and owns this function, so the reference stays
            // valid as long as the function does.
            return parse_normalized_knob_text(text, 0.0, 1.0, {}, slider.getValue());
        };
    }
    auto const& choices = Processor::latching_switch_choices();
    // At most five switches are labelled from a descriptor or presentation. The sixth control is
    // attached separately below, for pedals without a presentation.
    std::size_t const switches = presentation ? std::min<std::size_t>(presentation->switches.size(), 5) : 5;
    for (std::size_t s = 0; s < switches; ++s) {
        juce::String name;
        bool from_descriptor = false;
        if (descriptor && !descriptor->switch_labels[s].empty()) {
            name = utf8(descriptor->switch_labels[s]);
            // Remembered because position names are taken from the descriptor only when it also
            // named the switch; otherwise the general choices are used.
            from_descriptor = true;
        } else if (presentation && !presentation->switches[s].label.empty()) {
            name = utf8(presentation->switches[s].label);
        } else {
            name = "Switch " + juce::String(static_cast<int>(s) + 1);
        }
        auto& box = raw_switches[s];
        box.setTitle(name);
        box.setTooltip(name + ". " + describe(10 + static_cast<int>(s)));
        raw_switch_labels[s].setText(name, juce::dontSendNotification);
        // Item ids of a combo box start at 1, so position 0 is item 1. Changing the texts in place
        // keeps the items and their order, which the attachment relies on to map a parameter value
        // to an item.
        for (int item = 0; item < 3; ++item)
            box.changeItemText(item + 1, from_descriptor ? utf8(descriptor->switch_position_labels[s][static_cast<std::size_t>(item)])
                                                         : choices[item]);
        // Item 3 is the third position. A presentation without a picture for it is taken as a
        // two-position switch; with no presentation the item stays available.
        box.setItemEnabled(3, presentation == nullptr || presentation->switches[s].images[2].has_value());
        switch_attachments[s] =
            std::make_unique<juce::AudioProcessorValueTreeState::ComboBoxAttachment>(state, ids[10 + static_cast<int>(s)], box);
    }
    if (presentation == nullptr)
        switch_attachments[5] = std::make_unique<juce::AudioProcessorValueTreeState::ComboBoxAttachment>(state, ids[15], raw_switches[5]);
    // Tells the user where the names come from. The presentation is mentioned first here, although
    // single labels prefer the descriptor.
    selected_title_label.setTooltip(
        presentation ? "Associated catalog presentation (not binary certification): " + utf8(presentation->name)
        : descriptor ? "Local presentation metadata (not certified): " + utf8(descriptor->name)
                     : juce::String("Generic controls: no hash-matched local descriptor."));
}

// ---- the timer's board texts -----------------------------------------------------------------------

void Editor::tick_board() {
    // The undo state and the texts have separate try blocks, so a failure in the first does not
    // keep the second from running.
    try {
        undo_button.setEnabled(board_model.can_undo());
        redo_button.setEnabled(board_model.can_redo());
    } catch (std::exception const&) {
        // An unreadable board offers no undo; the next tick tries again.
        undo_button.setEnabled(false);
        redo_button.setEnabled(false);
    }
    try {
        // The board as the tick parsed it (once per change of its text).
        auto const* board = current_preset(processor.pedalboard_preset_json());
        // Without a parsed preset there is nothing to inspect, and the labels keep their last
        // texts.
        if (board == nullptr) return;
        auto const readiness = BoardReadiness::inspect(*board, library_scan, feeds.report_current);
        // Telemetry, profile and statistics are read once into locals, so the label, the details
        // and the report of one tick describe the same moment.
        auto const telemetry = processor.graph_telemetry();
        auto const profile = processor.audio_profile();
        auto const stats = processor.editor_realtime_stats();
        auto const details = processor.prepared_audio_details();
        // Before audio has been prepared there are no details, and default frame figures stand in
        // for them.
        HostCallbackFrames const frames = details ? details->frames : HostCallbackFrames{};
        auto const mode = processor.selected_processing_mode();
        bool const connected = processor.engine_connected();
        capacity_label.setText(readiness.capacity_summary(telemetry, standalone_audio_off), juce::dontSendNotification);
        capacity_label.setTooltip("Last advertised worker maximum, shared by all boards. Bypassed pedals still use "
                                  "workers. This number does not measure available CPU headroom.");
        capacity_label.setColour(juce::Label::textColourId,
                                 juce::Colour(telemetry.capacity_state != 0 ? 0xffffbd79 : 0xffa9a3cc));
        auto const summary = readiness.summary(mode);
        engine_detail_label.setText(summary, juce::dontSendNotification);
        readiness_link.setTooltip(summary);
        // The audio note: settings the processor refused, else a host block too large.
        juce::String audio_note, mode_note;
        // With the standalone audio off both notes stay empty, as they concern audio settings and
        // a processing mode that are not in use then.
        if (!standalone_audio_off) {
            audio_note = audio_settings_note(details);
            if (audio_note.isEmpty()) audio_note = processor.host_block_notice();
            mode_note = processor.pending_mode_notice();
        }
        readiness_panel.set_details(readiness_details_text(
            standalone() ? device_note_for(standalone_audio_status) : juce::String(), telemetry.raw_effect_unsupported,
            readiness.details(profile, telemetry, stats, connected, standalone_audio_off, mode, audio_note, mode_note,
                              frames)));
        // Built from the same values as the details above, so a copied report agrees with what the
        // panel shows.
        readiness_panel.redacted_report =
            readiness.redacted_json(profile, telemetry, stats, mode, connected, standalone_audio_off, frames);
    } catch (std::exception const&) {
        // An unreadable board leaves the last texts; the board page reports the board itself.
    }
}

// Brings the existing cards up to date from the live parameters without rebuilding them, so it is
// cheap enough for each tick and does not disturb focus or scrolling.
void Editor::tick_cards() {
    auto& state = processor.parameter_state();
    for (auto const& card : pedal_cards) {
        card->can_duplicate = capacity_text.isEmpty();
        // A card without a slot has no parameters to follow; its growth flag above is still
        // updated.
        if (card->automation_slot < 0) continue;
        auto const ids = Processor::node_parameter_ids(static_cast<unsigned>(card->automation_slot));
        bool changed = false;
        // The raw value is an atomic that the audio side may change at any time, so it is loaded
        // once and that copy is used. An unknown id gives a null pointer, which is skipped.
        if (auto* value = state.getRawParameterValue(ids[16])) {
            bool const bypassed = value->load() >= 0.5f;
            if (bypassed != card->bypassed) {
                card->bypassed = bypassed;
                changed = true;
            }
        }
        // A card drawing the effect's face follows its knobs and switches wherever they
        // move (the host's automation, MIDI control, the pedal page).
        if (card->artwork != nullptr) {
            for (int k = 0; k < 10; ++k)
                if (auto* value = state.getRawParameterValue(ids[k])) {
                    float const v = value->load();
                    auto& held = card->visual_state.knobs[static_cast<std::size_t>(k)];
                    // An exact comparison is enough, since the held value is a copy of an earlier
                    // reading. An unmoved knob compares equal and causes no repaint.
                    if (v != held) {
                        held = v;
                        changed = true;
                    }
                }
            for (int s = 0; s < 5; ++s)
                if (auto* value = state.getRawParameterValue(ids[10 + s])) {
                    // The parameter is a float and the card holds a byte, so the value is rounded,
                    // not cut: 1.9999 becomes 2. The clamp keeps the conversion within 0 to 255.
                    auto const v = static_cast<std::uint8_t>(std::clamp(std::lround(value->load()), 0L, 255L));
                    auto& held = card->visual_state.switches[static_cast<std::size_t>(s)];
                    if (v != held) {
                        held = v;
                        changed = true;
                    }
                }
        }
        // One repaint covers all changes of the tick, and a card with no change is not drawn
        // again.
        if (changed) card->repaint();
    }
}

// ---- hardware budget ---------------------------------------------------------------------------------

void Editor::refresh_veltrix_compatibility(pedalboard::Snapshot const& board) {
    // The result is kept in veltrix_fit, because the dialog is opened later from the same figures.
    // Weights that were fetched are passed along with those in the library entries.
    veltrix_fit = VeltrixCompatibility::inspect(board, library_effects, VeltrixCompatibility::model_weight, veltrix_weights);
    auto const text = veltrix_fit.badge_text();
    // The title is the plain text; the button adds an exclamation mark when the budget is
    // exceeded.
    compatibility_badge.setTitle(text);
    compatibility_badge.setButtonText(veltrix_fit.exceeded() ? text + " !" : text);
    compatibility_badge.setTooltip("Physical Veltrix preset compatibility");
}

void Editor::show_veltrix_compatibility() {
    // Shows the stored result without working it out again, so the dialog agrees with the badge.
    present_message_box(juce::MessageBoxOptions()
                            .withIconType(juce::MessageBoxIconType::InfoIcon)
                            .withTitle("Veltrix compatibility")
                            .withMessage(veltrix_fit.dialog_message())
                            .withButton("Done")
                            .withAssociatedComponent(this),
                        {});
}

// Asks the catalog for weights that the board's catalog pedals lack. The requests are gathered
// here on the message thread, fetched in a pool job, and the results are posted back.
void Editor::fetch_veltrix_weights(pedalboard::Snapshot const& board) {
    // A function-local static, so all editors in the process share this pool and its queue.
    static orvex::ModulePool weight_pool(1);
    juce::ThreadPool& pool = weight_pool.get();
    // With eight jobs waiting nothing new is queued. Nothing has been marked as requested at this
    // point, so a later refresh can ask again.
    if (pool.getNumJobs() > 7) return;
    auto const now = std::chrono::steady_clock::now();
    // A request is remembered for 300 seconds. Until then a failed one is not repeated at each
    // board refresh; afterwards it may be tried again.
    std::erase_if(veltrix_requested, [&](auto const& e) { return now - e.second > std::chrono::seconds(300); });
    std::map<std::string, catalog::Effect> requests;
    for (auto const& node : board.nodes())
        for (auto const& entry : library_effects) {
            // Skipped are entries without a catalog binding, with a weight already, without a
            // version (the reply is checked against it), or not on this board.
            if (!entry.binding || entry.binding->effect.cpu_weight || entry.binding->effect.version.empty() ||
                !matches_node(entry, node))
                continue;
            auto const id = library_identity(entry);
            // Known and requested weights together are limited: a sum of 255 lets one more in and
            // 256 stops it. The requested check also covers a board with the same effect twice,
            // which is asked for once.
            if (veltrix_weights.size() + veltrix_requested.size() > 255 || veltrix_weights.count(id) != 0 ||
                veltrix_requested.count(id) != 0)
                continue;
            requests.emplace(id, entry.binding->effect);
            veltrix_requested[id] = now;
        }
    if (requests.empty()) return;
    // A fetch function set on the editor takes the place of the real network call.
    backend::FetchFunction get = fetch ? backend::FetchFunction(fetch) : backend::FetchFunction(backend::https_get);
    juce::Component::SafePointer<Editor> self(this);
    // The job owns its copies of the records and the stop flag. It only carries the SafePointer
    // along; that is dereferenced later on the message thread.
    pool.addJob([self, requests = std::move(requests), stop = shutdown, get = std::move(get)] {
        std::map<std::string, double> results;
        for (auto const& [id, record] : requests) {
            if (stop->load(std::memory_order_acquire)) return;
            try {
                backend::Request request;
                request.resource = backend::Resource::public_catalog;
                request.url = backend::cloud_settings()->api_base + "/Effects/v2/" + std::to_string(record.id) +
                              "?withPedals=true";
                // 262144 bytes are 256 KiB, the most that is accepted for one effect record.
                request.max_bytes = 262144;
                request.cancel = stop;
                auto const bytes = backend::fetch_checked(get, request);
                auto const effect =
                    catalog::parse_single_effect(std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()));
                // A weight counts only for the exact record asked about. If the catalog has moved
                // on to another release of the effect, its figure is not used for the installed
                // one.
                if (effect.id == record.id && effect.guid == record.guid && effect.version == record.version &&
                    effect.cpu_weight)
                    results[id] = *effect.cpu_weight;
            } catch (...) {
                // One failed weight leaves that pedal unweighted; the others go on.
            }
        }
        // Nothing is posted when no weight came back or the editor is shutting down.
        if (results.empty() || stop->load(std::memory_order_acquire)) return;
        juce::MessageManager::callAsync([self, results = std::move(results)] {
            if (self == nullptr) return;
            // The map is changed on the message thread alone, which is why the job collects into
            // its own results. emplace keeps a weight that is already there.
            for (auto const& [id, weight] : results) self->veltrix_weights.emplace(id, weight);
            try {
                // The board is read afresh, since it may have changed while the requests ran. If
                // it cannot be read, the badge keeps its text and the new weights wait for the
                // next refresh.
                auto const board = self->board_model.current();
                self->refresh_veltrix_compatibility(*board.graph());
                self->resized();
            } catch (std::exception const&) {
            }
        });
    });
}

// ---- model replacement -------------------------------------------------------------------------------

juce::ThreadPool& Editor::model_file_checks() {
    // One pool for all editors; its job count is what verify_local_model_replacement checks before
    // adding work.
    static orvex::ModulePool pool(1);
    return pool.get();
}

// Raising the generation makes all earlier requests stale, wherever they are: in the picker, the
// confirmation or the file check. No job has to be stopped.
void Editor::cancel_local_model_replacement() {
    ++model_replacement_generation;
    // Only the progress text is removed, so another notice stays readable. The string has to match
    // the one set in verify_local_model_replacement exactly.
    if (notice_label.getText() == "Checking the selected model file...")
        notice_label.setText({}, juce::dontSendNotification);
}

namespace {

// What a replacement carries from the picker to the confirmation: a copy of the pedal as it was at
// the start, and the two counters replacement_freshness compares. It is copied into each callback,
// and the SafePointer lets those callbacks outlive the editor.
struct ReplacementRequest {
    juce::Component::SafePointer<Editor> editor;
    pedalboard::Node node;
    std::uint64_t revision = 0;
    std::uint64_t generation = 0;
};

}  // namespace

// 0 fresh, 1 stale (silently dropped), 2 the board or the selected pedal changed.
int Editor::replacement_freshness(std::uint64_t revision, std::uint64_t generation, std::string const& node_id) const {
    // The generation is tested first, so a superseded request ends quietly even when the board has
    // changed too. A message about it would only confuse the newer request.
    if (model_replacement_generation != generation) return 1;
    if (processor.pedalboard_selection().revision != revision || selected_node != node_id) return 2;
    return 0;
}

// First step of the replacement: it lists the fitting models and shows the picker. The choice then
// goes through a confirmation and a file check before the board is edited, with the freshness
// tested after each wait.
void Editor::choose_local_model() {
    // When another overlay is closed first, this method is called again afterwards, so the current
    // call ends here.
    if (after_closing_overlay([this] { choose_local_model(); })) return;
    if (overlay || file_chooser) return;
    cancel_local_model_replacement();
    // Read after the cancel, which raises it. Taken earlier, the number would already be out of
    // date and this request would count as stale.
    auto const generation = model_replacement_generation;
    auto const selection = processor.pedalboard_selection();
    if (!selection.snapshot) return;
    auto const& nodes = selection.snapshot->nodes();
    auto it = std::find_if(nodes.begin(), nodes.end(), [this](auto const& n) { return n.id == selected_node; });
    // The replacement swaps a single file, so a pedal with no asset or with several is left alone.
    if (it == nodes.end() || it->assets.size() != 1) return;
    std::vector<LibraryEffect> candidates;
    // Candidates are installed files played by the same renderer as this pedal, without the model
    // it already uses.
    for (auto const& entry : library_effects)
        if (entry.asset && entry.id == it->effectSha256 && !matches_node(entry, *it)) candidates.push_back(entry);
    if (candidates.empty()) {
        notice_label.setText("Download or import another model of the same type first. The current model is unchanged.",
                             juce::dontSendNotification);
        return;
    }
    ReplacementRequest request{this, *it, selection.revision, generation};
    auto const images = backend::files::file(library.data_root() / "ModelImages");
    auto picker = std::make_unique<LocalModelPicker>(
        std::move(candidates),
        [request](LibraryEffect entry) {
            if (request.editor == nullptr) return;
            // The confirmation is shown from the dismissal's callback, so the picker is gone
            // before the message box appears.
            request.editor->dismiss_overlay([request, entry = std::move(entry)] {
                auto* self = request.editor.getComponent();
                if (self == nullptr) return;
                // The board may have changed while the picker was open, and then the stored node
                // no longer describes the slot.
                int const fresh = self->replacement_freshness(request.revision, request.generation, request.node.id);
                if (fresh == 1) return;
                if (fresh == 2) {
                    self->notice_label.setText("Board changed. Choose the model again.", juce::dontSendNotification);
                    return;
                }
                self->present_message_box(
                    juce::MessageBoxOptions()
                        .withIconType(juce::MessageBoxIconType::QuestionIcon)
                        .withTitle("Replace this model?")
                        .withMessage("Use " + entry.name +
                                     " in this slot? Your control and automation assignments are kept.")
                        .withButton("Replace model")
                        .withButton("Cancel")
                        .withAssociatedComponent(self),
                    [request, entry](int result) {
                        // Result 1 is the first button, "Replace model"; cancelling or closing the
                        // box changes nothing.
                        if (result != 1) return;
                        auto* editor = request.editor.getComponent();
                        if (editor == nullptr) return;
                        // Tested again, because time passes while the confirmation is open.
                        int const again =
                            editor->replacement_freshness(request.revision, request.generation, request.node.id);
                        if (again == 1) return;
                        if (again == 2) {
                            editor->notice_label.setText("Board changed during confirmation. Nothing replaced.",
                                                         juce::dontSendNotification);
                            return;
                        }
                        editor->verify_local_model_replacement(request.node, entry, request.revision,
                                                               request.generation);
                    });
            });
        },
        [self = juce::Component::SafePointer<Editor>(this)] {
            if (self != nullptr) self->dismiss_overlay({});
        },
        images);
    present_overlay(std::move(picker), [this] { dismiss_overlay({}); });
}

void Editor::verify_local_model_replacement(pedalboard::Node node, LibraryEffect entry, std::uint64_t revision,
                                            std::uint64_t generation) {
    juce::ThreadPool& file_checks = model_file_checks();
    // Refused before the progress text is set, so that text does not stay behind for a check that
    // was not queued.
    if (file_checks.getNumJobs() >= 8) {
        notice_label.setText("File checks are busy. Try again shortly. Nothing replaced.", juce::dontSendNotification);
        return;
    }
    notice_label.setText("Checking the selected model file...", juce::dontSendNotification);
    auto const assets = library.data_root() / "Assets";
    juce::Component::SafePointer<Editor> self(this);
    // The check may have to read a large file, so it runs away from the message thread. It uses
    // copies only and does not touch the editor.
    file_checks.addJob([self, assets, node = std::move(node), entry = std::move(entry), revision, generation]() mutable {
        // An entry without an asset fails at once. Otherwise the catalog has to resolve the file,
        // and any exception from that counts as missing or changed.
        bool ok = entry.asset.has_value();
        if (ok) {
            try {
                appliance::ContentAddressedAssetCatalog catalog(assets);
                (void)catalog.resolve(*entry.asset);
            } catch (...) {
                ok = false;
            }
        }
        juce::MessageManager::callAsync([self, node = std::move(node), entry = std::move(entry), revision, generation, ok] {
            auto* editor = self.getComponent();
            if (editor == nullptr) return;
            int const fresh = editor->replacement_freshness(revision, generation, node.id);
            // Silence is right here: the cancel that made this request stale has already removed
            // the progress text.
            if (fresh == 1) return;
            if (fresh == 2) {
                editor->notice_label.setText("Board changed during the file check. Nothing replaced.",
                                             juce::dontSendNotification);
                return;
            }
            if (!ok) {
                // The library is scanned again so its list can catch up with the file on disk, and
                // the board is left as it was.
                editor->refresh_library();
                editor->notice_label.setText(
                    "Model file missing or changed. Nothing replaced. Import it again or choose another model.",
                    juce::dontSendNotification);
                return;
            }
            // The starting revision goes to the model too, along with the node as it was chosen.
            // On success command clears the progress text and rebuilds the cards; on refusal it
            // shows the reason.
            editor->command([&] {
                return editor->board_model.replace_model(node, new_effect_node(entry), revision);
            });
        });
    });
}

}  // namespace orvex::plugin
