// One owned-effects page over the companion socket, as a plug-in asks for it: connect,
// the peer check (program digest cached after the first connection), decode, the listing
// fetched from the loopback TLS stand-in of the cloud, encode, reply. The first, cold
// request is reported on its own before the steady-state runs.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "app/companion/effects_service.hpp"
#include "json/json.hpp"
#include "support/cloud_server.hpp"

namespace {

using namespace orvex::plugin;
using namespace orvex::plugin::hosted_commerce;
namespace json = orvex::json;

// The saved login lives only in memory here: the benchmark measures the link, not the keyring.
class MemoryStore : public backend::CredentialStore {
public:
    std::optional<std::string> load() override { return record; }
    void save(const std::string& value) override { record = value; }
    void erase() override { record.reset(); }
    std::optional<std::string> record;
};

sockaddr_un where{};

std::string page_request(std::uint32_t offset) {
    Request request;
    request.action = Action::OwnedPage;
    request.ownedOffset = offset;
    return detail::encode_request("0123456789abcdef0123456789abcdef", request);
}

void one_page(std::uint32_t offset = 0) {
    Socket connection = connect_to(where);
    timeout(connection.get(), client_receive_seconds);
    write_message(connection.get(), page_request(offset), request_frame_limit);
    const Reply reply = detail::decode_reply(read_message(connection.get(), reply_frame_limit));
    if (reply.outcome != Outcome::done || !reply.ownedEffects || reply.ownedEffects->size() != 48)
        throw std::runtime_error("unexpected reply");
}

// The first page: the service fetches the listing from the cloud stand-in.
void owned_first_page_over_the_socket(benchmark::State& state) {
    for (auto _ : state) one_page();
}
BENCHMARK(owned_first_page_over_the_socket)->Unit(benchmark::kMillisecond);

// A following page: served from the listing scope, the link alone.
void owned_next_page_over_the_socket(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        one_page(0);
        state.ResumeTiming();
        one_page(48);
    }
}
BENCHMARK(owned_next_page_over_the_socket)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    backend::testing::CloudServer server;
    server.install_settings();
    server.on("/Users/auth/email", [](const httplib::Request&, httplib::Response& r) {
        r.set_content(R"({"data":{"authenticationData":{"id":"7","accessToken":{"value":"access-1","expirationTime":4000000000},"refreshToken":{"value":"refresh-1","expirationTime":4000000000}},"authenticatedUser":{"id":7,"email":"ann@example.com"}}})",
                      "application/json");
    });
    json::Array data;
    for (std::uint32_t id = 1; id <= 100; ++id) {
        orvex::catalog::Effect effect;
        effect.id = id;
        effect.guid = "11111111-2222-3333-4444-" + std::string(12 - std::to_string(id).size(), '0') + std::to_string(id);
        effect.name = "Effect " + std::to_string(id);
        effect.version = "1.0.0";
        data.push_back(json::Object{{"purchasedEffect", json::Object{{"item", json::parse(effect.to_json(), 64)}}}});
    }
    const std::string listing = json::stringify(json::Value(json::Object{{"data", data}, {"count", 100}}));
    server.on("/Purchases/desktop/effects", [&](const httplib::Request&, httplib::Response& r) {
        r.set_content(listing, "application/json");
    });
    auto account = std::make_shared<backend::CustomerAccount>(std::make_shared<MemoryStore>(), backend::https_get);
    account->sign_in("ann@example.com", "pw", false, nullptr, true);

    char folder[] = "/tmp/orvex-owned-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return 1;
    where = address_in(folder, false);
    Socket listener = open_listener(where);
    EffectsService service(account, LocalEffectLibrary{std::filesystem::path(folder) / "Effects"});
    std::thread([&service, fd = listener.release()] { service.run(Socket(fd)); }).detach();

    const auto start = std::chrono::steady_clock::now();
    one_page();
    const auto cold = std::chrono::steady_clock::now() - start;
    std::printf("cold first request: %.3f ms\n", std::chrono::duration<double, std::milli>(cold).count());

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::fflush(stdout);
    std::_Exit(0);  // the service thread runs for the life of the process
}
