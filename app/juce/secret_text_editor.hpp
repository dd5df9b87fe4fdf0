#pragma once
// A text field for a secret the user types: a password, an e-mailed code.
//
// A juce::TextEditor copies its whole text into its text `Value` whenever it loses the
// keyboard focus (the user moves to the next field or clicks a button), and keeps that copy
// after the field is cleared, until the next focus loss. This field's text `Value` refers to
// a source that keeps nothing, so no such copy is ever made; clearing the field (`clear`,
// which also drops the undo steps) then leaves no copy of what was typed. The text `Value`
// of a secret field cannot be bound to anything.

#include <juce_gui_basics/juce_gui_basics.h>

namespace orvex {

class SecretTextEditor : public juce::TextEditor {
public:
    explicit SecretTextEditor(const juce::String& name = {}, juce::juce_wchar password_character = 0)
        : juce::TextEditor(name, password_character) {
        getTextValue().referTo(juce::Value(new KeepsNothing()));
    }

private:
    // A value that is always empty: what it is given is not kept.
    struct KeepsNothing final : juce::Value::ValueSource {
        juce::var getValue() const override { return {}; }
        void setValue(const juce::var&) override {}
    };
};

}  // namespace orvex
