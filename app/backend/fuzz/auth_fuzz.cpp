// Sign-in replies, saved-login records and account acknowledgements from outside bytes:
// every refusal is the reader's own text, and an accepted reply saves and reads back equal.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "app/backend/auth.hpp"

using namespace orvex::plugin::backend;

namespace {
[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "reader invariant broken: %s\n", what);
    std::abort();
}
template <typename F>
void expect_refusal_text(F&& f, std::string_view text) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        if (std::string_view(e.what()) != text) broken(e.what());
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    expect_refusal_text(
        [&] {
            const AuthData auth = parse_auth_response(text);
            if (parse_stored_auth(serialize_stored_auth(auth)) != auth) broken("saved record reads back different");
        },
        "Invalid customer authentication response");
    expect_refusal_text([&] { parse_stored_auth(text); }, "Saved customer session is invalid");
    expect_refusal_text([&] { validate_account_acknowledgement(text); },
                        "Account request could not be confirmed; check your email before retrying");
    return 0;
}
