#pragma once
// The local check of an effect description and the cloud's review of it.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/backend/account.hpp"
#include "app/backend/transport.hpp"

namespace orvex::plugin::backend {

inline constexpr char const* kPromptRefused = "Describe your effect using at most 4096 UTF-8 bytes";
inline constexpr char const* kPromptReviewRefused = "Prompt review response is unavailable or unsupported";

struct PromptReview {
    bool should_warn = false;
    std::string complexity;
    std::vector<std::string> warnings;
    std::vector<std::string> suggestions;
    std::string simplified_prompt;
};

// The review request body {"isRefinement": false, "prompt": description}; also the check
// every build action runs on a description. Throws kPromptRefused for a description over
// 4,096 bytes, not well-formed UTF-8, with a control byte other than tab, LF or CR, or blank.
std::string prompt_analysis_body(std::string const& description);

// Blocking: asks the cloud to review the description. Transport and HTTP failures pass
// through; the bearer copy and the body are wiped whatever happens.
PromptReview review_prompt(std::string const& description, CustomerSession const& session, FetchFunction const& fetch,
                           std::shared_ptr<std::atomic<bool>> cancel);

// Throws kPromptReviewRefused for any reply that breaks a rule.
PromptReview parse_prompt_review(std::string const& reply);

}  // namespace orvex::plugin::backend
