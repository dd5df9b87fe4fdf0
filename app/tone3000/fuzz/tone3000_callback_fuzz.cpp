// A callback address from outside bytes, read against one fixed request: a result that
// keeps its rules, or the one refusal. The inline recogniser and the approval check never
// throw on the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "app/tone3000/tone3000_select.hpp"

using namespace orvex::plugin::backend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ToneSelectRequest request;
    request.redirect_uri = tone3000_web_callback();
    request.code_challenge = std::string(43, 'c');
    request.state = "oad1_" + std::string(43, 's');
    request.auth_only = size % 2 == 0;
    for (const std::string& url : {text, std::string(tone3000_app_callback) + "?" + text}) {
        try {
            const ToneCallback callback = tone3000_callback(url, request);
            const bool kept = callback.canceled
                                  ? callback.code.empty() && callback.tone_id.empty()
                                  : !callback.code.empty() && callback.code.size() <= 2048 &&
                                        (request.auth_only ? callback.tone_id.empty()
                                                           : !callback.tone_id.empty() && callback.tone_id.size() <= 128);
            if (!kept) {
                std::fprintf(stderr, "a callback broke its rules\n");
                std::abort();
            }
        } catch (const std::runtime_error& error) {
            if (std::string(error.what()) != tone3000_unverified) std::abort();
        }
        (void)tone3000_inline_callback(tone3000_web_callback() + "?" + text, request);
        (void)tone3000_authorize_url_approved(url, request);
    }
    return 0;
}
