/*
 * The constructor forks a child that listens on a Unix socket in a private temporary folder, and
 * returns once that child can be reached. The child takes one connection at a time through the
 * handshake, then answers one lifecycle inspection or plays one graph until its destroy. After the
 * fork the test shares no memory with the serving processes, so counts and the successor's process
 * id travel through files in the folder, which the accessors read back. The destructor ends both
 * processes before it removes the folder.
 */
#pragma once
// A stand-in engine service of ours, only to inject a restart: a process of its own answers
// the lifecycle inspection with the installed identity and its own process id (the socket
// peer's, as the real service does) and plays a graph by handing every block back as it
// came. When that graph is destroyed another process takes the endpoint over before the
// reply goes out, so the next inspection meets a new owner: the engine restarted while a
// proposal was prepared. What it played and answered is kept in files for the test.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/handshake.hpp"
#include "client/link.hpp"
#include "client/location.hpp"
#include "client/messages.hpp"
#include "json/json.hpp"
#include "service/lifecycle/lifecycle_control.hpp"

namespace orvex::plugin::preset_builder::testing {

class RestartingEngine {
public:
    explicit RestartingEngine(service::LifecycleIdentity identity) : identity_(std::move(identity)) {
        std::string pattern = "/tmp/orvex-restarting-engine-XXXXXX";
        // mkdtemp replaces the X's in place, so it needs the string's own writable buffer;
        // afterwards pattern holds the real folder name, unique to this instance.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
        ::chmod(folder_.c_str(), 0700);
        // The location and the token file must be ready before the fork: the child works on its
        // own copy of this object and sees no later change to it.
        location_ = service::Location{folder_ / "kova.sock", folder_ / "auth-token"};
        service::create_private_token_file(location_.token_file);
        // The listening process is the socket's peer: it listens itself.
        int ready[2];
        // The pipe is the readiness signal. The child writes one byte only after listen has
        // succeeded, so a client that connects once the constructor has returned finds a listening
        // socket.
        if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
        first_ = ::fork();
        if (first_ == 0) {
            int const listener = listen_at(location_.endpoint);
            char const byte = 1;
            (void)!::write(ready[1], &byte, 1);
            // When serve returns, the child must end through _exit. Unwinding into the test
            // program would run this object's destructor in the child, where first_ is 0, and
            // kill(0, SIGKILL) hits the whole process group.
            serve(listener, true);
            ::_exit(0);
        }
        // Blocks until the child's byte arrives; its value carries no meaning.
        char byte = 0;
        (void)!::read(ready[0], &byte, 1);
        ::close(ready[0]);
        ::close(ready[1]);
    }
    // The first process may already have ended after a hand-over; until waitpid collects it, its
    // process id stays reserved, so the kill cannot hit a stranger. The second is a child of the
    // first, not of the test, so it is killed here but cannot be waited for.
    ~RestartingEngine() {
        ::kill(first_, SIGKILL);
        ::waitpid(first_, nullptr, 0);
        // second() gives 0 when no hand-over took place, and kill with 0 would signal the test's
        // own process group. The id must also be read before the folder, and second.pid with it,
        // is removed.
        if (pid_t const pid = second(); pid > 0) ::kill(pid, SIGKILL);
        // The error_code overload reports a failed removal without throwing, which a destructor
        // must not do.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    // A copy would kill the same processes and remove the same folder a second time.
    RestartingEngine(RestartingEngine const&) = delete;
    RestartingEngine& operator=(RestartingEngine const&) = delete;

    service::Location const& location() const noexcept { return location_; }
    // How many blocks the last graph played; how many inspections each owner answered.
    int blocks_played() const {
        std::ifstream in(folder_ / "blocks");
        // Stays -1 while no graph has been destroyed, because a failed open leaves n untouched; 0
        // means a graph was destroyed without playing a block.
        int n = -1;
        in >> n;
        return n;
    }
    std::vector<int> inspections() const {
        std::vector<int> list;
        // The list has two entries, first owner first. Before a hand-over second() is 0, no file
        // "inspected-by-0" exists, and the second entry is 0. One inspection before the destroy
        // and one after it give {1, 1}.
        for (pid_t pid : {first_, second()}) {
            std::ifstream in(folder_ / ("inspected-by-" + std::to_string(pid)));
            int n = 0;
            for (std::string line; std::getline(in, line);) ++n;
            list.push_back(n);
        }
        return list;
    }

private:
    // Gives 0 when the file is missing or holds no number, which the callers take as no second
    // process.
    pid_t second() const {
        std::ifstream in(folder_ / "second.pid");
        pid_t pid = 0;
        return in >> pid ? pid : 0;
    }
    static int listen_at(std::filesystem::path const& path) {
        ::unlink(path.c_str());
        // The caller has just removed whatever stood at the path, since bind refuses an existing
        // name. That lets the successor claim the endpoint while the old listener is still open:
        // unlinking takes away the name, not the connections already made.
        int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        service::link::unix_address(path, address);
        // The order matters: bind creates the path that chmod restricts, and connections are
        // refused until listen, so no client gets in before the mode is 0600.
        if (::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
            ::listen(fd, 4) != 0)
            throw std::runtime_error("the stand-in engine cannot listen");
        return fd;
    }
    static ::orvex::engine::protocol::FrameHeader response_to(::orvex::engine::protocol::FrameHeader const& request,
                                                     ::orvex::engine::protocol::MessageType type) {
        ::orvex::engine::protocol::FrameHeader header;
        // The reply reuses the request's message id and also names it as correlation id: a request
        // with message id 7 is answered with 7 in both fields, under the same session and
        // sequence.
        header.type = type;
        header.flags = ::orvex::engine::protocol::FrameFlag::response;
        header.session_id = request.session_id;
        header.message_id = request.message_id;
        header.correlation_id = request.message_id;
        header.sequence = request.sequence;
        return header;
    }
    static void send(int fd, ::orvex::engine::protocol::FrameHeader const& header, std::string const& json, bool large = false) {
        service::link::write_frame(fd, header, std::vector<std::uint8_t>(json.begin(), json.end()), large);
    }

    // Serves connections until the listener closes; with `hand_over`, the destroy of a graph
    // passes the endpoint to a new process and this one ends after the reply.
    void serve(int listener, bool hand_over) {
        using ::orvex::engine::protocol::MessageType;
        for (;;) {
            int const fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            // Anything thrown during the handshake or the graph ends only this connection: the
            // catch below swallows it, the descriptor is closed and the loop accepts the next
            // client.
            try {
                std::uint64_t const session = 0x4321;
                std::string token;
                service::link::parse_hello(service::link::read_frame(fd, nullptr, false), token);
                auto const ack = service::link::hello_ack_payload(session, true, std::string(64, 'a'), std::string(64, 'b'));
                service::link::write_frame(fd, service::link::hello_ack_header(session), ack, false);
                service::link::validate_ping(service::link::read_frame(fd, nullptr, false), session);
                service::link::write_frame(fd, service::link::pong_header(session), service::link::pong_payload(), false);
                // The first frame after the handshake decides the connection's use. Whatever is
                // not a lifecycle request is answered as a graph negotiation, without a check of
                // its type.
                auto const first = service::link::read_frame(fd, nullptr, false);
                if (first.header.type == MessageType::LIFECYCLE) {
                    // The file is named after the serving process, which keeps the owners' counts
                    // apart. The temporary stream is closed at the end of this statement, so the
                    // line is on file before the client gets its answer.
                    std::ofstream(folder_ / ("inspected-by-" + std::to_string(::getpid())), std::ios::app) << "inspect\n";
                    // identity_ was copied by each fork, so both owners report the same hashes;
                    // only ownerPid, asked of the running process, tells them apart.
                    send(fd, response_to(first.header, MessageType::LIFECYCLE_RESULT),
                         ::orvex::json::stringify(::orvex::json::Object{{"accepted", true},
                                                      {"activeClients", 0},
                                                      {"activeGraphs", 0},
                                                      {"admissionStopped", false},
                                                      {"capability", "orvex.lifecycle.v1"},
                                                      {"operation", "inspect"},
                                                      {"ownerPid", static_cast<std::uint64_t>(::getpid())},
                                                      {"runtimeActive", false},
                                                      {"runtimeManifestSha256", identity_.runtime_manifest_sha256},
                                                      {"schemaVersion", 1},
                                                      {"serviceSha256", identity_.service_sha256}}));
                } else {
                    send(fd, response_to(first.header, MessageType::GRAPH_NEGOTIATE_RESULT),
                         R"({"capacityGeneration":1,"capacityPolicy":"machine-scaled-v1","graphGatewayVersion":2,)"
                         R"("maximumNodes":64,"maximumWorkers":4,"perApplianceWorkers":16})");
                    int blocks = 0;
                    for (;;) {
                        auto frame = service::link::read_frame(fd, nullptr, true);
                        auto const type = frame.header.type;
                        if (type == MessageType::CONTROL_MAPPING_NEGOTIATE) {
                            send(fd, response_to(frame.header, MessageType::CONTROL_MAPPING_NEGOTIATE_RESULT),
                                 R"({"controlMappingVersion":1,"maximumKnobs":10})");
                        } else if (type == MessageType::GRAPH_CONTROLS_NEGOTIATE) {
                            send(fd, response_to(frame.header, MessageType::GRAPH_CONTROLS_NEGOTIATE_RESULT),
                                 R"({"graphControlVersion":1})");
                        } else if (type == MessageType::GRAPH_CREATE) {
                            // Only the channel count is taken from the graph: a create with 2
                            // channels is answered with "channels":2, the rest of the reply is
                            // fixed.
                            auto const graph = ::orvex::json::parse(std::string(frame.payload.begin(), frame.payload.end()), 64);
                            auto const channels = static_cast<std::uint64_t>(graph.asObject().at("channels").asNumber());
                            send(fd, response_to(frame.header, MessageType::GRAPH_CREATE_RESULT),
                                 R"({"blockFrames":256,"channels":)" + std::to_string(channels) +
                                     R"(,"generation":"0000000000000005","graphGatewayVersion":1,"instanceId":"0000000000000009"})");
                        } else if (type == MessageType::GRAPH_CONTROLS) {
                            auto const c = service::link::parse_graph_controls(frame.payload, false, true);
                            auto const reply = service::link::json_bytes(
                                service::link::graph_control_identity({c.instance_id, c.generation, c.client_revision, 1}), 65536);
                            service::link::write_frame(fd, response_to(frame.header, MessageType::GRAPH_CONTROLS_RESULT), reply,
                                                       false);
                        } else if (type == MessageType::GRAPH_PROCESS) {
                            ++blocks;
                            // Works on a copy of the request's payload, in which only
                            // set_process_result_fields makes changes.
                            auto bytes = frame.payload;
                            service::link::set_process_result_fields(bytes, 5, 1, false);
                            service::link::write_frame(fd, response_to(frame.header, MessageType::GRAPH_PROCESS_RESULT),
                                                       bytes, false);
                        } else if (type == MessageType::DESTROY) {
                            // Written before the reply, so a test that has its destroy answered
                            // can read the count. Opening without append replaces the count of an
                            // earlier graph.
                            std::ofstream(folder_ / "blocks") << blocks;
                            if (hand_over) restart(listener);
                            send(fd, response_to(frame.header, MessageType::DESTROY_RESULT),
                                 R"({"gatewayVersion":1,"instanceId":"0000000000000009","type":"destroyInstanceResult"})");
                            break;
                        } else {
                            // The client gets no reply to such a request; the throw closes its
                            // connection and the process goes on serving.
                            throw std::runtime_error("the stand-in engine does not play this request");
                        }
                    }
                    char byte;
                    // Waits until the client closes its end, discarding anything it still sends,
                    // so this process does not drop the connection or exit while the client is
                    // using it.
                    while (::recv(fd, &byte, 1, 0) > 0) {
                    }
                    ::close(fd);
                    // This branch has closed fd itself, so it must return or continue and not
                    // reach the close at the end of the loop.
                    if (hand_over) return;
                    continue;
                }
            } catch (std::exception const&) {
            }
            ::close(fd);
        }
    }
    // A new process listens at the endpoint (its pid kept for the destructor); this one's
    // listener closes.
    void restart(int listener) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_t const second = ::fork();
        if (second == 0) {
            ::close(listener);
            int const again = listen_at(location_.endpoint);
            char const byte = 1;
            (void)!::write(ready[1], &byte, 1);
            // The successor serves without hand-over, so there is at most one restart per
            // instance.
            serve(again, false);
            ::_exit(0);
        }
        // Stored before restart returns, and so before the destroy reply: once the client has that
        // reply, second() finds the id.
        std::ofstream(folder_ / "second.pid") << second;
        // Waits for the successor to listen, so the client's next connection cannot fall between
        // the two owners.
        char byte = 0;
        (void)!::read(ready[0], &byte, 1);
        ::close(ready[0]);
        ::close(ready[1]);
        ::close(listener);
    }

    service::LifecycleIdentity identity_;
    std::filesystem::path folder_;
    service::Location location_;
    // In the test process this is the constructor's child; in the forked processes it is 0.
    pid_t first_ = -1;
};

}  // namespace orvex::plugin::preset_builder::testing
