/*
 * Maps failure enums and HTTP statuses to fixed texts: a short code word that becomes the
 * exception's what(), and a sentence for the user picked from the failure and, for connection
 * failures, its cause. The texts are string literals, so the returned pointers stay valid and the
 * noexcept functions allocate nothing.
 */
#include "app/backend/errors.hpp"

namespace orvex::plugin::backend {

const char* failure_code(TransferFailure failure) noexcept {
    switch (failure) {
        case TransferFailure::connection: return "connection";
        case TransferFailure::timeout: return "timeout";
        case TransferFailure::incomplete: return "incomplete";
        case TransferFailure::empty: return "empty";
        case TransferFailure::size_limit: return "size-limit";
        case TransferFailure::read: return "read";
        case TransferFailure::cancelled: return "cancelled";
    }
    // Reached by a value cast from outside the enumerators. With no default in the switch, a
    // compiler can warn about an enumerator that has no case.
    return "unknown";
}

TransferError::TransferError(TransferFailure failure, ConnectionCause cause)
    : std::runtime_error(failure_code(failure)), failure_(failure), cause_(cause) {}

const char* transfer_failure_text(const TransferError& error) noexcept {
    switch (error.failure()) {
        case TransferFailure::connection:
            // The unreachable and unknown causes share the general text below.
            if (error.cause() == ConnectionCause::tls) {
                return "Secure connection failed: the cloud service's TLS certificate could not be verified";
            }
            return "Could not connect to the cloud service; check the connection";
        case TransferFailure::timeout: return "The cloud service did not answer in time";
        case TransferFailure::incomplete:
        case TransferFailure::read: return "The cloud service's answer was cut short; retry later";
        case TransferFailure::empty: return "The cloud service sent an empty answer";
        case TransferFailure::size_limit: return "The cloud service's answer was larger than allowed";
        case TransferFailure::cancelled: return "Cancelled";
    }
    return "Cloud request failed";
}

namespace {
const char* http_message(int status) {
    if (status == 401) return "Customer sign-in expired or was rejected";
    if (status == 403) return "This account cannot access the requested effect";
    return "Customer request failed; check connection or retry later";
}
}  // namespace

// Inside the initialisers the names mean the parameters, not the members: a 500 passed with
// conflict true and daily_request_limit stores false and none.
HttpFailure::HttpFailure(int status, bool conflict, PresetRequestLimit limit)
    : std::runtime_error(http_message(status)),
      status(status),
      conflict(status == 409 && conflict),
      limit(status == 429 ? limit : PresetRequestLimit::none) {}

}  // namespace orvex::plugin::backend
