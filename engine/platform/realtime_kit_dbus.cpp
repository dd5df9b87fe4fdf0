// RealtimeKit through libdbus-1: a private connection (never the process's shared one),
// the daemon's two limits read as properties, RLIMIT_RTTIME lowered to its limit, then
// MakeThreadRealtime(thread id, priority), or MakeThreadRealtimeWithPID(process id, thread
// id, priority) for a thread of another process of the user.
#include "realtime_kit.hpp"

#include <dbus/dbus.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace orvex::platform {
namespace {

constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kPath = "/org/freedesktop/RealtimeKit1";
constexpr const char* kInterface = "org.freedesktop.RealtimeKit1";
// Every question is asked off the audio path (by a helper thread), so a slow daemon is
// waited for: an answer given after a short time-out would still have acted on the thread.
constexpr int kReplyTimeoutMs = 10000;

DBusConnection* as_connection(void* connection) noexcept { return static_cast<DBusConnection*>(connection); }

void say(std::string* reason, const std::string& text) noexcept {
    try {
        if (reason != nullptr) *reason = text;
    } catch (...) {
    }
}

std::string error_text(const DBusError& error, const char* fallback) {
    if (!dbus_error_is_set(&error)) return fallback;
    std::string text = error.name != nullptr ? error.name : "";
    if (error.message != nullptr && *error.message != '\0') text += std::string(text.empty() ? "" : ": ") + error.message;
    return text.empty() ? fallback : text;
}

DBusConnection* open_bus(std::string& failure) noexcept {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = nullptr;
    if (const char* address = std::getenv("ORVEX_REALTIMEKIT_BUS"); address != nullptr && *address != '\0') {
        connection = dbus_connection_open_private(address, &error);
        if (connection != nullptr && !dbus_bus_register(connection, &error)) {
            dbus_connection_close(connection);
            dbus_connection_unref(connection);
            connection = nullptr;
        }
    } else {
        connection = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
    }
    if (connection == nullptr) {
        try {
            failure = "the bus is unreachable (" + error_text(error, "no connection") + ")";
        } catch (...) {
        }
    }
    dbus_error_free(&error);
    if (connection != nullptr) dbus_connection_set_exit_on_disconnect(connection, FALSE);
    return connection;
}

// Sends `message` (consumed) and returns the reply, or null on an error reply or none
// (then `failure`, when given, holds the error's name and text).
DBusMessage* call(DBusConnection* connection, DBusMessage* message, std::string* failure = nullptr) noexcept {
    if (message == nullptr) return nullptr;
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, message, kReplyTimeoutMs, &error);
    dbus_message_unref(message);
    if (reply == nullptr) say(failure, error_text(error, "no answer"));
    dbus_error_free(&error);
    return reply;
}

// A property of the daemon as a 64-bit integer (it publishes int32 and int64 ones).
bool integer_property(DBusConnection* connection, const char* name, std::int64_t& value,
                      std::string* failure) noexcept {
    DBusMessage* message = dbus_message_new_method_call(kService, kPath, "org.freedesktop.DBus.Properties", "Get");
    if (message == nullptr) return false;
    const char* interface = kInterface;
    if (!dbus_message_append_args(message, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
        dbus_message_unref(message);
        return false;
    }
    DBusMessage* reply = call(connection, message, failure);
    if (reply == nullptr) return false;
    bool found = false;
    DBusMessageIter top;
    DBusMessageIter variant;
    if (dbus_message_iter_init(reply, &top) && dbus_message_iter_get_arg_type(&top) == DBUS_TYPE_VARIANT) {
        dbus_message_iter_recurse(&top, &variant);
        // The daemon answers in 32 or 64 bits, by version.
        const auto take = [&](auto v) {
            dbus_message_iter_get_basic(&variant, &v);
            value = v;
            found = true;
        };
        switch (dbus_message_iter_get_arg_type(&variant)) {
            case DBUS_TYPE_INT32:
                take(dbus_int32_t{0});
                break;
            case DBUS_TYPE_INT64:
                take(dbus_int64_t{0});
                break;
            default:
                break;
        }
    }
    dbus_message_unref(reply);
    if (!found) say(failure, "its answer is not an integer");
    return found;
}

}  // namespace

RealtimeKit RealtimeKit::connect() noexcept {
    RealtimeKit kit;
    kit.connection_ = open_bus(kit.connect_error_);
    return kit;
}

RealtimeKit::RealtimeKit(RealtimeKit&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), connect_error_(std::move(other.connect_error_)) {}

RealtimeKit& RealtimeKit::operator=(RealtimeKit&& other) noexcept {
    if (this != &other) {
        RealtimeKit old(std::move(*this));
        connection_ = std::exchange(other.connection_, nullptr);
        connect_error_ = std::move(other.connect_error_);
    }
    return *this;
}

RealtimeKit::~RealtimeKit() {
    if (connection_ == nullptr) return;
    dbus_connection_close(as_connection(connection_));
    dbus_connection_unref(as_connection(connection_));
}

bool RealtimeKit::make_thread_realtime(std::uint32_t thread_id, int priority, std::string* reason) noexcept {
    return request(0, thread_id, priority, reason);
}

bool RealtimeKit::make_process_thread_realtime(std::int32_t process, std::uint32_t thread_id, int priority,
                                               std::string* reason) noexcept {
    if (process <= 0) {
        say(reason, "no such process");
        return false;
    }
    return request(process, thread_id, priority, reason);
}

bool RealtimeKit::request(std::int32_t process, std::uint32_t thread_id, int priority, std::string* reason) noexcept try {
    if (connection_ == nullptr) {
        say(reason, connect_error_.empty() ? "the bus is unreachable" : connect_error_);
        return false;
    }
    if (thread_id == 0 || priority < 1) {
        say(reason, "no thread or priority to ask for");
        return false;
    }
    DBusConnection* connection = as_connection(connection_);
    std::int64_t highest = 0;
    std::int64_t rttime_limit = 0;
    std::string failure;
    if (!integer_property(connection, "MaxRealtimePriority", highest, &failure)) {
        say(reason, "its MaxRealtimePriority cannot be read (" + failure + ")");
        return false;
    }
    if (highest < 1) {
        say(reason, "it grants no real-time priority (MaxRealtimePriority " + std::to_string(highest) + ")");
        return false;
    }
    if (!integer_property(connection, "RTTimeUSecMax", rttime_limit, &failure) || rttime_limit < 1) {
        say(reason, "its RTTimeUSecMax cannot be read (" + (failure.empty() ? std::string("not positive") : failure) + ")");
        return false;
    }
    // The daemon grants only a process that the kernel would stop after RTTimeUSecMax of
    // real-time work without a blocking call.
    rlimit limit{};
    if (::prlimit(process, RLIMIT_RTTIME, nullptr, &limit) != 0) {
        say(reason, std::string("RLIMIT_RTTIME cannot be read (") + std::strerror(errno) + ")");
        return false;
    }
    const auto wanted = static_cast<rlim_t>(rttime_limit);
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted) limit.rlim_max = wanted;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > limit.rlim_max) limit.rlim_cur = limit.rlim_max;
    if (::prlimit(process, RLIMIT_RTTIME, &limit, nullptr) != 0) {
        say(reason, std::string("RLIMIT_RTTIME cannot be set (") + std::strerror(errno) + ")");
        return false;
    }

    DBusMessage* message = dbus_message_new_method_call(
        kService, kPath, kInterface, process == 0 ? "MakeThreadRealtime" : "MakeThreadRealtimeWithPID");
    if (message == nullptr) return false;
    const dbus_uint64_t pid = static_cast<dbus_uint64_t>(process);
    const dbus_uint64_t thread = thread_id;
    const dbus_uint32_t granted = static_cast<dbus_uint32_t>(priority < highest ? priority : highest);
    const bool appended =
        process == 0 ? dbus_message_append_args(message, DBUS_TYPE_UINT64, &thread, DBUS_TYPE_UINT32, &granted,
                                                DBUS_TYPE_INVALID)
                     : dbus_message_append_args(message, DBUS_TYPE_UINT64, &pid, DBUS_TYPE_UINT64, &thread,
                                                DBUS_TYPE_UINT32, &granted, DBUS_TYPE_INVALID);
    if (!appended) {
        dbus_message_unref(message);
        say(reason, "no memory for the request");
        return false;
    }
    DBusMessage* reply = call(connection, message, &failure);
    if (reply == nullptr) {
        say(reason, failure);
        return false;
    }
    dbus_message_unref(reply);
    return true;
} catch (...) {
    return false;  // no memory for a text
}

bool request_realtime_from_realtimekit(std::uint32_t thread_id, int priority, std::string* reason) noexcept {
    RealtimeKit kit = RealtimeKit::connect();
    return kit.make_thread_realtime(thread_id, priority, reason);
}

bool request_realtime_from_realtimekit(std::int32_t process, std::uint32_t thread_id, int priority,
                                       std::string* reason) noexcept {
    RealtimeKit kit = RealtimeKit::connect();
    return kit.make_process_thread_realtime(process, thread_id, priority, reason);
}

}  // namespace orvex::platform
