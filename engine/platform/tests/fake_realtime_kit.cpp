// A RealtimeKit of ours for tests, on the session bus it is started under: it owns
// org.freedesktop.RealtimeKit1, publishes MaxRealtimePriority and RTTimeUSecMax, and
// answers MakeThreadRealtime and MakeThreadRealtimeWithPID as the daemon does: the priority
// within its maximum, the process's RLIMIT_RTTIME set and within RTTimeUSecMax, then
// SCHED_RR for the thread (which needs CAP_SYS_NICE: tests run it as root). Each grant is
// printed as "granted PID THREAD PRIORITY"; "ready" once the name is owned. With "refuse"
// it answers every request as a daemon without authorisation does (AccessDenied,
// "Operation not permitted") and prints "refused PID THREAD". With "hold" it is a daemon that
// is slow to answer: it prints "asked PID THREAD" for each request and answers it only once
// a line arrives on its standard input.
//
//   fake_realtime_kit MAX_PRIORITY RTTIME_USEC_MAX [refuse|hold]
#include <dbus/dbus.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

// The bus name and the interface happen to be the same string; they are kept apart because one is
// requested from the bus and the other is matched against incoming calls.
constexpr const char* kName = "org.freedesktop.RealtimeKit1";
constexpr const char* kInterface = "org.freedesktop.RealtimeKit1";

// These four are set in main before the dispatch loop starts and are read afterwards by the
// handlers on the same thread, so they need no lock.
std::int32_t max_priority = 0;
std::int64_t rttime_max = 0;
bool refuse_all = false;
bool hold_answers = false;

// The soft and hard "Max realtime timeout" of /proc/PID/limits; nullopt when unlimited.
std::optional<std::pair<std::uint64_t, std::uint64_t>> rttime_of(std::uint64_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (line.rfind("Max realtime timeout", 0) != 0) continue;
        // The kernel pads the limit's name to 25 columns and adds a space, so the soft value
        // starts at offset 26. A row holding 200000, 200000 and "us" gives soft and hard 200000,
        // and the unit is left unread.
        std::istringstream fields(line.substr(26));
        std::string soft, hard;
        fields >> soft >> hard;
        if (soft == "unlimited" || hard == "unlimited") return std::nullopt;
        return std::make_pair(std::stoull(soft), std::stoull(hard));
    }
    // Reached when the file cannot be opened or has no such row, as for a process that has ended.
    // The caller then refuses, just as for an unlimited timeout.
    return std::nullopt;
}

// The new message belongs to the caller; handle sends it and drops the reference.
DBusMessage* error_reply(DBusMessage* call, const char* text) {
    return dbus_message_new_error(call, "org.freedesktop.DBus.Error.AccessDenied", text);
}

// Runs the checks in order and changes the thread's scheduling once they have passed. Every path
// returns a reply, which handle relies on since it sends the result without testing it.
DBusMessage* make_realtime(DBusMessage* call, std::uint64_t pid, std::uint64_t thread, std::uint32_t priority) {
    if (hold_answers) {
        std::printf("asked %llu %llu\n", static_cast<unsigned long long>(pid), static_cast<unsigned long long>(thread));
        std::fflush(stdout);
        char line[64];
        // Blocks the whole program, as there is one dispatch loop: further requests wait on the
        // connection meanwhile. A line written early stays in the pipe and releases the next
        // request. End of input gives an error reply instead of a grant.
        if (std::fgets(line, sizeof line, stdin) == nullptr) return error_reply(call, "stopped before answering");
    }
    if (refuse_all) {
        std::printf("refused %llu %llu\n", static_cast<unsigned long long>(pid), static_cast<unsigned long long>(thread));
        // Output to a pipe is fully buffered, so without the flush a test reading this line would
        // keep waiting.
        std::fflush(stdout);
        return error_reply(call, "Operation not permitted");
    }
    // Both sides are compared as 64-bit signed values, so a huge unsigned priority stays huge
    // instead of turning negative. With a maximum of 0 nothing passes: 1 is already above it.
    if (priority < 1 || static_cast<std::int64_t>(priority) > max_priority) return error_reply(call, "priority");
    const auto rttime = rttime_of(pid);
    // The hard limit is checked as well, because a process may raise its soft limit up to the hard
    // one by itself.
    if (!rttime || rttime->first > static_cast<std::uint64_t>(rttime_max) ||
        rttime->second > static_cast<std::uint64_t>(rttime_max)) {
        return error_reply(call, "RLIMIT_RTTIME not set within RTTimeUSecMax");
    }
    // The scheduler call below takes any thread id on the system, so this path check ties the
    // thread to the process whose time limit was just read.
    if (::access(("/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread)).c_str(), F_OK) != 0) {
        return error_reply(call, "no such thread of the process");
    }
    sched_param param{};
    param.sched_priority = static_cast<int>(priority);
    // On Linux this call accepts a thread id. The reset flag keeps children the thread forks later
    // from inheriting real-time scheduling.
    if (::sched_setscheduler(static_cast<pid_t>(thread), SCHED_RR | SCHED_RESET_ON_FORK, &param) != 0) {
        return error_reply(call, "sched_setscheduler");
    }
    // Printed after the change succeeded and before the reply goes out, so the line is already
    // there when the requester learns of its grant.
    std::printf("granted %llu %llu %u\n", static_cast<unsigned long long>(pid), static_cast<unsigned long long>(thread),
                priority);
    std::fflush(stdout);
    return dbus_message_new_method_return(call);
}

DBusMessage* property(DBusMessage* call) {
    const char* interface = nullptr;
    const char* name = nullptr;
    // The two strings point into the message and must not be freed; they stay valid while the call
    // does.
    if (!dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
        return dbus_message_new_error(call, DBUS_ERROR_INVALID_ARGS, "Get(interface, name)");
    }
    const std::string which = name;
    if (std::string(interface) != kInterface || (which != "MaxRealtimePriority" && which != "RTTimeUSecMax")) {
        return dbus_message_new_error(call, DBUS_ERROR_UNKNOWN_PROPERTY, name);
    }
    DBusMessage* reply = dbus_message_new_method_return(call);
    DBusMessageIter top;
    DBusMessageIter variant;
    dbus_message_iter_init_append(reply, &top);
    if (which == "MaxRealtimePriority") {
        // The signature given to the variant must match the value appended: a 32-bit integer for
        // the priority, a 64-bit one for the time limit.
        dbus_message_iter_open_container(&top, DBUS_TYPE_VARIANT, DBUS_TYPE_INT32_AS_STRING, &variant);
        const dbus_int32_t value = max_priority;
        dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT32, &value);
    } else {
        dbus_message_iter_open_container(&top, DBUS_TYPE_VARIANT, DBUS_TYPE_INT64_AS_STRING, &variant);
        const dbus_int64_t value = rttime_max;
        dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT64, &value);
    }
    dbus_message_iter_close_container(&top, &variant);
    return reply;
}

// Routes a call on the registered object path to its handler and sends one reply. An unknown
// method is passed back to libdbus, which answers with its own error.
DBusHandlerResult handle(DBusConnection* connection, DBusMessage* call, void*) {
    DBusMessage* reply = nullptr;
    if (dbus_message_is_method_call(call, "org.freedesktop.DBus.Properties", "Get")) {
        reply = property(call);
    } else if (dbus_message_is_method_call(call, kInterface, "MakeThreadRealtime")) {
        dbus_uint64_t thread = 0;
        dbus_uint32_t priority = 0;
        if (!dbus_message_get_args(call, nullptr, DBUS_TYPE_UINT64, &thread, DBUS_TYPE_UINT32, &priority, DBUS_TYPE_INVALID)) {
            reply = dbus_message_new_error(call, DBUS_ERROR_INVALID_ARGS, "MakeThreadRealtime(t, u)");
        } else {
            // The caller's process, as the bus knows it.
            DBusError error;
            dbus_error_init(&error);
            DBusMessage* ask = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                            "org.freedesktop.DBus", "GetConnectionUnixProcessID");
            const char* sender = dbus_message_get_sender(call);
            dbus_message_append_args(ask, DBUS_TYPE_STRING, &sender, DBUS_TYPE_INVALID);
            // This form of the request carries no process id, so the bus is asked for the
            // sender's, waiting up to 1000 ms. On a timeout or error the answer is null and the
            // request is refused.
            DBusMessage* answer = dbus_connection_send_with_reply_and_block(connection, ask, 1000, &error);
            dbus_message_unref(ask);
            dbus_uint32_t pid = 0;
            if (answer != nullptr && dbus_message_get_args(answer, nullptr, DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID)) {
                reply = make_realtime(call, pid, thread, priority);
            } else {
                reply = error_reply(call, "unknown caller");
            }
            if (answer != nullptr) dbus_message_unref(answer);
            dbus_error_free(&error);
        }
    } else if (dbus_message_is_method_call(call, kInterface, "MakeThreadRealtimeWithPID")) {
        dbus_uint64_t pid = 0;
        dbus_uint64_t thread = 0;
        dbus_uint32_t priority = 0;
        if (!dbus_message_get_args(call, nullptr, DBUS_TYPE_UINT64, &pid, DBUS_TYPE_UINT64, &thread, DBUS_TYPE_UINT32,
                                   &priority, DBUS_TYPE_INVALID)) {
            reply = dbus_message_new_error(call, DBUS_ERROR_INVALID_ARGS, "MakeThreadRealtimeWithPID(t, t, u)");
        } else {
            // Here the process id comes from the request, so one process can ask on behalf of
            // another's thread.
            reply = make_realtime(call, pid, thread, priority);
        }
    } else {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    // Sending queues the message under a reference of its own, so ours can be dropped at once. The
    // loop in main writes it out.
    dbus_connection_send(connection, reply, nullptr);
    dbus_message_unref(reply);
    return DBUS_HANDLER_RESULT_HANDLED;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 4 && (std::string(argv[3]) == "refuse" || std::string(argv[3]) == "hold"))) {
        std::fprintf(stderr, "usage: fake_realtime_kit MAX_PRIORITY RTTIME_USEC_MAX [refuse|hold]\n");
        return 2;
    }
    refuse_all = argc == 4 && std::string(argv[3]) == "refuse";
    hold_answers = argc == 4 && std::string(argv[3]) == "hold";
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Text that is not a number parses as 0, which as a maximum refuses every priority.
    max_priority = static_cast<std::int32_t>(std::strtol(argv[1], nullptr, 10));
    rttime_max = std::strtoll(argv[2], nullptr, 10);
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_bus_get(DBUS_BUS_SESSION, &error);
    if (connection == nullptr) {
        std::fprintf(stderr, "fake_realtime_kit: no session bus: %s\n", error.message);
        return 1;
    }
    // Without queueing, a name that is already taken fails here at once; "ready" therefore means
    // this process is the owner.
    if (dbus_bus_request_name(connection, kName, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
        DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        std::fprintf(stderr, "fake_realtime_kit: cannot own %s\n", kName);
        return 1;
    }
    const DBusObjectPathVTable table{nullptr, handle, nullptr, nullptr, nullptr, nullptr};
    // Calls that arrive between owning the name and this registration are not lost, since they are
    // dispatched first in the loop below.
    dbus_connection_register_object_path(connection, "/org/freedesktop/RealtimeKit1", &table, nullptr);
    std::printf("ready\n");
    std::fflush(stdout);
    // A timeout of -1 waits without limit for traffic, so the process idles between requests until
    // it is killed or the bus goes away.
    while (dbus_connection_read_write_dispatch(connection, -1)) {
    }
    return 0;
}
