// The account page's layout: the header, the card and, inside it, the signed-in face or the
// forms.

#include "app/account/account_panel.hpp"
#include "app/account/page_cells.hpp"

namespace orvex::plugin {
namespace {

using page_cells::place;

}  // namespace

void AccountPanel::resized() {
    int const margin = compact ? 4 : 18;
    auto content = getLocalBounds().reduced(margin);
    brand_bounds = {};
    if (!compact) {
        auto header = content.removeFromTop(44);
        place(back_button, header.removeFromRight(150));
        heading.setBounds(header);
        subtitle.setBounds(content.removeFromTop(getHeight() < 540 ? 26 : 40));
        content.removeFromTop(8);
    }
    bool const wide = view.signed_in || report_shown;
    int const card_width = wide ? content.getWidth() : std::min(content.getWidth(), 480);
    card_bounds = content.withSizeKeepingCentre(card_width, content.getHeight()).withY(content.getY());
    auto inner = card_bounds.reduced(compact ? 8 : 24, compact ? 4 : 18);

    if (standalone && wide) {
        status.setBounds(inner.removeFromTop(compact ? 54 : 72));
        auto bottom = inner.removeFromBottom(42);
        place(sign_out_button, bottom.removeFromLeft(260));
        place(cancel_button, bottom.removeFromRight(std::min(150, bottom.getWidth())));
        place(report_button, bottom.removeFromLeft(155));
        place(copy_report, bottom);
        owned.setBounds(inner);
        report.setBounds(inner.reduced(8, 0));
        place(hub_button, inner.removeFromTop(48).removeFromLeft(230));
        return;
    }
    if (standalone) layout_forms(inner);
    else layout_status(inner, false);
}

void AccountPanel::layout_forms(juce::Rectangle<int> inner) {
    bool const sign_in_form = form == 0;
    bool const failure_note = sign_in_form && view.outcome != 0;
    // The rows follow the card's inner height, brand block included.
    bool const small = inner.getHeight() < 480;
    if (!compact && inner.getHeight() >= 400) {
        brand_bounds = inner.removeFromTop(failure_note ? 74 : 104);
        inner.removeFromTop(8);
    }
    int const label_h = small ? 18 : 23, editor_h = small ? 32 : 36, gap = small ? 6 : 10;
    auto field = [&](juce::Label& label, juce::TextEditor& editor) {
        label.setBounds(inner.removeFromTop(label_h));
        editor.setBounds(inner.removeFromTop(editor_h));
        inner.removeFromTop(gap);
    };
    if (form == 1 && step == 0) {
        auto labels = inner.removeFromTop(label_h);
        auto editors = inner.removeFromTop(editor_h);
        int const half = inner.getWidth() / 2;
        first_name_label.setBounds(labels.removeFromLeft(half).reduced(3, 0));
        last_name_label.setBounds(labels.reduced(3, 0));
        first_name.setBounds(editors.removeFromLeft(half).reduced(3, 0));
        last_name.setBounds(editors.reduced(3, 0));
        inner.removeFromTop(gap);
    }
    field(email_label, email);
    if (sign_in_form || step == 2) {
        field(password_label, password);
        if (step == 2) field(confirm_label, confirm);
        remember.setBounds(inner.removeFromTop(28));
    }
    if (form != 0 && step == 1) field(code_label, email_code);
    if (form == 1 && step == 0) {
        agreement.setBounds(inner.removeFromTop(small ? 28 : 30));
        place(terms_button, inner.removeFromTop(small ? 30 : 32).removeFromLeft(240));
        inner.removeFromTop(small ? 6 : 8);
    }
    auto row = inner.removeFromTop(small ? 38 : 42);
    if (sign_in_form) {
        place(submit, row.removeFromLeft(row.getWidth() / 2));
        place(restore_button, row);
    } else {
        place(submit, row);
    }
    auto links = inner.removeFromTop(small ? 34 : 38);
    if (sign_in_form) {
        place(create_button, links.removeFromLeft(links.getWidth() / 2));
        place(forgot_button, links);
    } else {
        place(back_to_sign_in, links.removeFromLeft(180));
        place(resend_button, links);
    }
    layout_status(inner, failure_note);
}

// Below the forms, and the whole inner area in a DAW: the sign-out and cancel row at the
// bottom, the status above it, set in from the rows above unless the page is short or a
// failure note takes the brand block's room.
void AccountPanel::layout_status(juce::Rectangle<int> rest, bool failure_note) {
    bool const bottom_row = sign_out_button.isVisible() || cancel_button.isVisible();
    auto bottom = rest.removeFromBottom(bottom_row ? 42 : 0);
    place(sign_out_button, bottom.removeFromLeft(300));
    place(cancel_button, bottom);
    auto label = rest;
    if (!(getHeight() < 540 || failure_note)) label = label.withTrimmedTop(10).withTrimmedBottom(10);
    status.setBounds(label);
    if (report_button.isVisible()) report_button.setBounds(label.removeFromBottom(std::min(34, label.getHeight())));
}

}  // namespace orvex::plugin
