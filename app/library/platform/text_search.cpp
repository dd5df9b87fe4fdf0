#include "app/library/platform/text_search.hpp"

#include <cstring>
#include <string>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace orvex::plugin::platform {
namespace {

bool folded(const juce::String& text, icu::UnicodeString& out) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status) || nfd == nullptr) return false;
    const char* utf8 = text.toRawUTF8();
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8, static_cast<int32_t>(std::strlen(utf8))));
    source.foldCase();
    out = nfd->normalize(source, status);
    if (U_FAILURE(status)) return false;
    // Folding may compose differently than it decomposed; normalise once more.
    out.foldCase();
    out = nfd->normalize(icu::UnicodeString(out), status);
    return U_SUCCESS(status);
}

}  // namespace

bool contains_canonical_ignoring_case(const juce::String& haystack, const juce::String& needle) {
    icu::UnicodeString h, n;
    if (!folded(haystack, h) || !folded(needle, n)) return false;
    return h.indexOf(n) >= 0;
}

bool canonical_fold(const juce::String& text, juce::String& folded_text) {
    icu::UnicodeString out;
    if (!folded(text, out)) return false;
    std::string utf8;
    out.toUTF8String(utf8);
    folded_text = juce::String::fromUTF8(utf8.data(), static_cast<int>(utf8.size()));
    return true;
}

}  // namespace orvex::plugin::platform
