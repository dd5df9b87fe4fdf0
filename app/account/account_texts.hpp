#pragma once
// The account page's own messages, in one place.

namespace orvex::plugin::texts {

inline constexpr const char* initial =
    "Sign in or create a Orvex Audio account. You do not need a pedal to download effects and build a Pedalboard.";
inline constexpr const char* subtitle_daw = "Manage your account in the Veltrix Native standalone app.";
inline constexpr const char* subtitle_signed_in = "Manage your Orvex Audio account on this Mac.";
inline constexpr const char* subtitle_update_check = "Sign in to check for Veltrix Native updates.";
inline constexpr const char* subtitle_signed_out = "Sign in to Orvex Audio. Your local Pedalboard works offline.";
inline constexpr const char* daw_status =
    "Your DAW project never stores your customer credentials. Open the standalone app to manage your account and local "
    "effect library.";
inline constexpr const char* password_too_long = "Password is too long. The limit is 1024 UTF-8 bytes.";
inline constexpr const char* report_copied =
    "Safe report copied. Paste it into your support message; no account identity, credential or signed link is "
    "included.";
inline constexpr const char* session_rejected = "Customer session rejected. Sign in again.";
inline constexpr const char* setup_cancelled = "Account setup cancelled. Sign in or request a fresh email code when ready.";
inline constexpr const char* cancellation_requested =
    "Cancellation requested; queued selections cancelled. An active OS read may take its timeout to finish. Already "
    "imported binaries are retained.";
inline constexpr const char* working = "Working securely in the background. Local audio is unchanged.";
inline constexpr const char* queue_full = "Account queue is full. Try again shortly.";
inline constexpr const char* sign_out_not_queued =
    "Current operation cancelled, but forgetting the login could not be queued. Retry Sign out / forget saved login "
    "shortly.";
inline constexpr const char* operation_failed = "Account operation failed or was cancelled. ";
inline constexpr const char* try_again = "Try again; local audio is unchanged.";
inline constexpr const char* sign_in_cancelled_signed_in = "Sign-in cancelled. This Mac already has a signed-in account.";
inline constexpr const char* sign_in_cancelled = "Sign-in cancelled. Try again when you're ready.";
inline constexpr const char* cancelling_sign_in = "Cancelling sign-in.";

// Forms.
inline constexpr const char* form_create = "Create your Orvex Audio account with an email code, then choose a password.";
inline constexpr const char* form_reset = "Enter your account email to request a password reset code.";
inline constexpr const char* form_sign_in = "Sign in to browse your effects and build your Pedalboard.";
inline constexpr const char* bad_registration = "Enter your first name, last name and email, then accept the terms.";
inline constexpr const char* bad_email = "Enter a valid email address.";
inline constexpr const char* code_request_failed =
    "Your code request could not be confirmed. Enter a received code below, or choose Send a new code.";
inline constexpr const char* code_not_five = "Enter the five-digit code from your email.";
inline constexpr const char* code_rejected = "The email code could not be verified. Check the code or request a new one.";
inline constexpr const char* bad_new_password = "Use at least eight characters and enter the same password twice.";
inline constexpr const char* bad_login = "Enter a valid email and password.";
inline constexpr const char* password_setup_failed =
    "Password setup could not be confirmed. Try signing in with your new password, or request a fresh code.";
inline constexpr const char* email_changed = "Email changed. Start again to request a code for this address.";
inline constexpr const char* terms_opened = "Review the terms in your browser, then check the box if you agree.";

// My effects.
inline constexpr const char* focus_unavailable = "That effect is unavailable in My effects. Check it in Sonovault.";
inline constexpr const char* already_queued =
    "Already queued/active, or the queue has 16 pending effects. Wait or cancel before adding more.";
inline constexpr const char* invalid_selection = "This selected effect metadata is invalid. Sync and select again.";

}  // namespace orvex::plugin::texts
