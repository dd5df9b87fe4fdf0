// The Veltrix budget sum and its texts.

#include "app/editor/board/veltrix_compatibility.hpp"

#include <cmath>

#include "pedalboard/model_renderers.hpp"

namespace orvex::plugin {

// Walks the board once. A node either adds its weight to total or raises unweighted by one, so
// total holds the known weights only. The node's bypass state is not looked at.
VeltrixCompatibility VeltrixCompatibility::inspect(pedalboard::Snapshot const& board,
                                                   std::span<LibraryEffect const> library,
                                                   std::optional<double> model_weight,
                                                   std::map<std::string, double> const& weights) {
    VeltrixCompatibility r;
    for (auto const& node : board.nodes()) {
        // A neural model or IR is recognised by exactly one asset whose kind matches the effect's
        // renderer hash. A node with no asset, two assets or another effect goes to the library
        // lookup below.
        if (node.assets.size() == 1 && appliance::model_renderers::matches(node.effectSha256, node.assets.front().kind)) {
            if (node.assets.front().kind == "ir") {
                r.has_ir = true;
                r.total += impulse_response_weight;
            } else {
                r.has_model = true;
                // The parameter hides the class constant of the same name, so 21.5 counts only if
                // the caller passes it. Testing for a finite value keeps NaN out of total, where
                // it would make exceeded() answer false.
                if (model_weight && std::isfinite(*model_weight) && *model_weight > 0.0)
                    r.total += *model_weight;
                else
                    ++r.unweighted;
            }
            continue;
        }
        // The first matching entry wins. Entries without a binding are skipped, which is what
        // allows entry->binding to be dereferenced below.
        LibraryEffect const* entry = nullptr;
        for (auto const& e : library)
            if (e.binding && matches_node(e, node)) {
                entry = &e;
                break;
            }
        if (entry == nullptr) {
            // The weight in the entry's binding goes before the weights map, which is asked by
            // library identity. Without either, the pedal counts as unweighted.
            ++r.unweighted;
        } else if (entry->binding->effect.cpu_weight) {
            r.total += *entry->binding->effect.cpu_weight;
        } else if (auto it = weights.find(library_identity(*entry)); it != weights.end()) {
            r.total += it->second;
        } else {
            ++r.unweighted;
        }
    }
    return r;
}

juce::String VeltrixCompatibility::weight_label(juce::String const& separator) const {
    juce::String const v(total, 2);
    // Rounding may hide on which side of the budget the sum lies: 70.004 prints as 70.00 although
    // exceeded() is true. Such a sum is given in words, without the separator; exactly 70 still
    // prints as a number.
    if (total != budget && v == juce::String(budget, 2)) return total > budget ? "just over 70" : "just under 70";
    return v + separator + "70";
}

juce::String VeltrixCompatibility::proposal_warning() const {
    // Over budget is tested before unknown weights, because the known weights alone already pass
    // the limit.
    if (exceeded()) return "This Pedalboard exceeds the physical Veltrix CPU budget. It can still be used in Veltrix Native.";
    if (unweighted > 0) return "Veltrix CPU fit is unknown for this Pedalboard. You can still use it in Veltrix Native.";
    return {};
}

juce::String VeltrixCompatibility::badge_text() const {
    if (exceeded()) return "Veltrix CPU limit exceeded";
    if (unweighted > 0) return "Veltrix fit unknown";
    // Reached only with all weights known and within budget: a total of 35.5 gives "Veltrix CPU
    // 35.50 / 70".
    return "Veltrix CPU " + weight_label(" / ");
}

juce::String VeltrixCompatibility::dialog_message() const {
    juce::String text;
    if (exceeded())
        text = "This Pedalboard exceeds the physical Veltrix CPU budget. You can keep using it in Veltrix Native.";
    else if (unweighted == 0)
        text = "This Pedalboard fits the physical Veltrix CPU budget.";
    if (unweighted > 0) {
        // The text is still empty here when the known sum fits but weights are missing, and then
        // the message must not open with blank lines. With total 21.5 and unweighted 2 it starts
        // with "2 pedals have" and goes on to "Known CPU weight: 21.50 of 70".
        if (text.isNotEmpty()) text << "\n\n";
        text << juce::String(static_cast<juce::int64>(unweighted)) << (unweighted == 1 ? " pedal has" : " pedals have")
             << " no verified Veltrix CPU weight.";
    }
    text << "\n\n" << (unweighted > 0 ? "Known CPU weight: " : "CPU weight: ") << weight_label(" of ")
         << ". Veltrix runs in mono. Each pedal counts once, even when bypassed.";
    if (has_model || has_ir) {
        text << "\n\n";
        if (has_model) text << "NAM uses 21.5 per model for the reference Veltrix firmware. ";
        if (has_ir) text << "IR uses 14 per cabinet on Veltrix firmware with IR support. ";
        text << "The pedal must support the model and file format.";
    }
    return text;
}

}  // namespace orvex::plugin
