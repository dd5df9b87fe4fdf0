#pragma once
// Every failure text of the native ARM route, in one place.

namespace orvex::service::native_arm::text {

// The stream.
inline constexpr const char* timed_out = "Native ARM worker timed out";
inline constexpr const char* standard_scheduling =
    "Native ARM worker using standard scheduling. Q128 SCHED_FIFO policy unavailable.";
inline constexpr const char* read_failed = "Could not read native ARM worker response";
inline constexpr const char* write_failed = "Could not write native ARM worker request";
inline constexpr const char* connection_closed = "Native ARM worker connection closed";
inline constexpr const char* invalid_envelope = "Invalid native ARM worker envelope";
inline constexpr const char* oversized_response = "Oversized native ARM worker response";
inline constexpr const char* invalid_readiness_envelope = "Invalid native ARM worker readiness envelope";
inline constexpr const char* invalid_readiness_status = "Invalid native ARM worker readiness status";
inline constexpr const char* capabilities_diverged = "Native ARM worker capabilities diverged";
inline constexpr const char* invalid_timeline = "Invalid native ARM process timeline or audio";
inline constexpr const char* memory_bound = "Native ARM worker exceeded its observed memory bound or exited";
inline constexpr const char* invalid_process_response = "Invalid native ARM worker process response";
inline constexpr const char* nonfinite_pcm = "Native ARM worker returned nonfinite PCM";
inline constexpr const char* invalid_stop_response = "Invalid native ARM worker stop response";
inline constexpr const char* invalid_knob_index = "Invalid native ARM knob index";
inline constexpr const char* invalid_switch = "Invalid native ARM switch";
inline constexpr const char* invalid_stomp = "Invalid native ARM stomp state";

// The worker process.
inline constexpr const char* cannot_create_directory = "Cannot create private native ARM worker directory";
inline constexpr const char* unsupported_profile = "Unsupported native ARM worker profile";
inline constexpr const char* invalid_input_size = "Invalid native ARM input size";
inline constexpr const char* unexpected_input = "Native ARM input is not its expected file";
inline constexpr const char* truncated_input = "Truncated native ARM input";
inline constexpr const char* effect_digest_changed = "Native ARM effect plaintext digest changed";
inline constexpr const char* invalid_sandbox_path = "Invalid native ARM sandbox path";
inline constexpr const char* cannot_encode_control = "Cannot encode native ARM control";
inline constexpr const char* asset_digest_changed = "Native ARM asset digest changed";
inline constexpr const char* cannot_create_connection = "Cannot create native ARM worker connection";
inline constexpr const char* cannot_isolate_connection = "Cannot isolate native ARM worker connection";
inline constexpr const char* cannot_protect_connection = "Cannot protect native ARM worker connection";
inline constexpr const char* cannot_prepare_descriptors = "Cannot prepare native ARM worker descriptors";
inline constexpr const char* cannot_bind_descriptors = "Cannot bind native ARM worker descriptors";
inline constexpr const char* cannot_prepare_process = "Cannot prepare native ARM worker process";
inline constexpr const char* cannot_isolate_process = "Cannot isolate native ARM worker process";
inline constexpr const char* cannot_launch = "Could not launch sandboxed native ARM worker";
inline constexpr const char* unsupported_abi = "Native ARM worker reported an unsupported effect ABI";
inline constexpr const char* nam_asset_rejected = "Native ARM NAM renderer rejected its model asset";
inline constexpr const char* rejected_initialization = "Native ARM worker rejected effect initialization";
inline constexpr const char* wrong_abi = "Native ARM worker detected the wrong effect ABI";
inline constexpr const char* cannot_remove_effect = "Cannot remove staged native ARM effect";
inline constexpr const char* nam_refusal_message =
    "effect initialization threw an exception: Veltrix NAM requires a compatible A2 Nano asset";

// Helper verification and the runtime.
inline constexpr const char* invalid_helper = "Invalid signed native ARM helper path or digest";
inline constexpr const char* unsafe_ancestor = "Unsafe signed native ARM helper ancestor";
inline constexpr const char* unsafe_helper_file = "Unsafe signed native ARM helper file";
inline constexpr const char* helper_digest_changed = "Native ARM helper digest changed";
inline constexpr const char* cannot_resolve_signature = "Cannot resolve native ARM signature";
inline constexpr const char* cannot_open_signature = "Cannot open native ARM helper signature";
inline constexpr const char* publisher_requirement = "Native ARM helper failed the Orvex Audio publisher requirement";
inline constexpr const char* requires_budget = "Native ARM runtime requires a worker budget";
inline constexpr const char* capacity_unavailable = "Native ARM worker capacity or profile unavailable";
inline constexpr const char* worker_absent = "Native ARM worker is absent";
inline constexpr const char* invalid_pairing = "Native ARM pairing requires two independent and matching mono turns";
inline constexpr const char* invalid_control_timeline = "Invalid native ARM control timeline";

}  // namespace orvex::service::native_arm::text
