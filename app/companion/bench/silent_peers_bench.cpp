// A client's request while 64 peers hold connections to the effects service without
// sending a whole request (half of them silent, half having sent half a frame): how long
// the 64 take to be held, how long the client's first request takes, and how many requests
// it has answered, and the slowest of them, while the 64 are still within their deadlines.
// The goal: each answered within 50 ms.
//
//   orvex_companion_silent_peers_bench [PEERS]
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "app/companion/effects_service.hpp"
#include "app/companion/platform/code_check.hpp"

namespace {

using namespace orvex::plugin;
using namespace orvex::plugin::hosted_commerce;
using Clock = std::chrono::steady_clock;

// The saved login lives only in memory: nobody is signed in, and the request measured is
// answered by the service itself.
class MemoryStore : public backend::CredentialStore {
public:
    std::optional<std::string> load() override { return record; }
    void save(const std::string& value) override { record = value; }
    void erase() override { record.reset(); }
    std::optional<std::string> record;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void one_request(const sockaddr_un& where, const std::string& request) {
    Socket connection = connect_to(where, client_receive_seconds);
    write_message(connection.get(), request, request_frame_limit);
    detail::decode_reply(read_message(connection.get(), reply_frame_limit));
}

}  // namespace

int main(int argc, char** argv) {
    const int peers = argc > 1 ? std::max(0, std::atoi(argv[1])) : 64;
    char folder[] = "/tmp/orvex-silent-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return 1;
    const std::filesystem::path base(folder);
    // This program is the host: a list of admitted hosts that names it.
    const std::filesystem::path admitted = base / "admitted-hosts";
    std::ofstream(admitted) << std::filesystem::read_symlink("/proc/self/exe").string() << "\n";
    std::filesystem::permissions(admitted, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    platform::set_admitted_hosts_file(admitted);
    const sockaddr_un where = address_in(folder, false);
    Socket listener = open_listener(where);
    auto account = std::make_shared<backend::CustomerAccount>(std::make_shared<MemoryStore>(), backend::https_get);
    EffectsService service(account, LocalEffectLibrary{base / "Effects"});
    std::thread([&service, fd = listener.release()] { service.run(Socket(fd)); }).detach();

    Request status;
    status.action = Action::AccountStatus;
    const std::string request = detail::encode_request("0123456789abcdef0123456789abcdef", status);
    one_request(where, request);  // the peer check of this program is cached from here on

    const std::string half = std::string("\0\0\0\x64", 4) + std::string(48, 'h');
    const auto start = Clock::now();
    std::vector<Socket> held;
    for (int i = 0; i < peers; ++i) {
        held.push_back(open_stream_socket());  // no time-outs: a full backlog makes it wait
        if (::connect(held.back().get(), reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) return 1;
        if (i % 2 == 1) write_bytes(held.back().get(), half.data(), half.size());
    }
    const auto all_held = Clock::now();

    int answered = 0;
    Clock::duration first{}, slowest{};
    while (answered == 0 || Clock::now() - all_held < std::chrono::milliseconds(1500)) {
        const auto asked = Clock::now();
        one_request(where, request);
        const auto took = Clock::now() - asked;
        if (answered++ == 0) first = took;
        slowest = std::max(slowest, took);
    }
    std::printf("%d peers held in %.1f ms; first request %.2f ms; %d requests in the next 1.5 s, slowest %.2f ms\n",
                peers, ms(all_held - start), ms(first), answered, ms(slowest));
    std::printf("goal: every request within 50 ms: %s\n", ms(slowest) <= 50.0 ? "met" : "missed");
    std::fflush(stdout);
    std::filesystem::remove_all(base);
    std::_Exit(0);  // the service thread runs for the life of the process
}
