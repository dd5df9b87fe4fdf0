#include "app/fx_builder/prompt_review.hpp"

#include <algorithm>
#include <stdexcept>

#include "app/backend/settings.hpp"
#include "app/fx_builder/builder_text.hpp"
#include "engine/json/json.hpp"

namespace orvex::plugin::backend {
namespace {

constexpr std::size_t kPromptBytes = 4096;
constexpr std::size_t kReviewBytes = 65536;

bool blank(std::string const& text) {
    // Decoded and trimmed: the text is well-formed here, so any byte that is not ASCII
    // white space belongs to a character that survives trimming (juce's trim is ASCII too).
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

std::vector<std::string> texts(json::Object const& root, char const* key) {
    std::vector<std::string> out;
    auto const found = root.find(key);
    if (found == root.end() || found->second.isNull()) return out;
    json::Array const& items = found->second.asArray();
    if (items.size() > 16) throw std::runtime_error(kPromptReviewRefused);
    for (json::Value const& item : items) {
        std::string const& text = item.asString();
        if (!fx_text::bounded(text, 1024, true)) throw std::runtime_error(kPromptReviewRefused);
        out.push_back(text);
    }
    return out;
}

PromptReview read_review(std::string const& reply) {
    if (reply.size() > kReviewBytes) throw std::runtime_error(kPromptReviewRefused);
    json::Value const root = json::parse(reply, 8);
    json::Object const& members = root.asObject();
    PromptReview review;
    if (auto const warn = members.find("shouldWarn"); warn != members.end() && !warn->second.isNull())
        review.should_warn = warn->second.asBool();
    review.complexity = members.at("complexity").asString();
    if (!fx_text::bounded(review.complexity, 64, false)) throw std::runtime_error(kPromptReviewRefused);
    review.warnings = texts(members, "warnings");
    review.suggestions = texts(members, "suggestions");
    if (auto const simple = members.find("simplifiedPrompt"); simple != members.end() && !simple->second.isNull()) {
        review.simplified_prompt = simple->second.asString();
        if (!fx_text::bounded(review.simplified_prompt, kPromptBytes, true)) throw std::runtime_error(kPromptReviewRefused);
        if (!review.simplified_prompt.empty()) (void)prompt_analysis_body(review.simplified_prompt);
    }
    return review;
}

}  // namespace

std::string prompt_analysis_body(std::string const& description) {
    if (!fx_text::bounded(description, kPromptBytes, true) || blank(description)) throw std::runtime_error(kPromptRefused);
    try {
        return json::stringify(json::Value(json::Object{{"isRefinement", json::Value(false)}, {"prompt", json::Value(description)}}));
    } catch (...) {
        throw std::runtime_error(kPromptRefused);
    }
}

PromptReview review_prompt(std::string const& description, CustomerSession const& session, FetchFunction const& fetch,
                           std::shared_ptr<std::atomic<bool>> cancel) {
    Request request;
    request.resource = Resource::fx_analyze_prompt;
    request.url = cloud_settings()->api_base + "/ai/analyze-prompt";
    request.max_bytes = kReviewBytes;
    request.cancel = std::move(cancel);
    request.body = prompt_analysis_body(description);
    request.bearer = session.access_token;
    std::vector<std::uint8_t> bytes;
    try {
        bytes = fetch_checked(fetch, request);
    } catch (...) {
        clear_secret(request.bearer);
        clear_secret(request.body);
        throw;
    }
    clear_secret(request.bearer);
    clear_secret(request.body);
    std::string reply(bytes.begin(), bytes.end());
    std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
    return parse_prompt_review(reply);
}

PromptReview parse_prompt_review(std::string const& reply) {
    try {
        return read_review(reply);
    } catch (...) {
        throw std::runtime_error(kPromptReviewRefused);
    }
}

}  // namespace orvex::plugin::backend
