// A plug-in's whole owned-effects listing from the running standalone application: 4,096
// owned effects, 86 pages of the link, each a connection with the peer check, through the
// effects service of the app driver signed in to the loopback cloud. Run as an ordinary
// user in a keyring session (one command line):
//   app/companion/tests/as_test_user.sh app/backend/tests/with_keyring.sh
//     <this program> <orvex_app_driver>
#include <benchmark/benchmark.h>

#include <cstdio>

#include "app/plugin/hosted_commerce.hpp"
#include "running_app.hpp"

namespace {

using namespace orvex::plugin::hosted_commerce;

testing::RunningApplication* application = nullptr;

void fetch_every_owned_effect(benchmark::State& state) {
    Client client(application->requirement);
    const auto cancel = std::make_shared<std::atomic<bool>>(false);
    for (auto _ : state) {
        const Reply reply = client.fetch_owned_effects(cancel);
        if (reply.outcome != Outcome::done || !reply.ownedEffects || reply.ownedEffects->size() != 4096) {
            state.SkipWithError("the listing did not arrive whole");
            return;
        }
        benchmark::DoNotOptimize(reply.ownedEffects->data());
    }
}
BENCHMARK(fetch_every_owned_effect)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    testing::RunningApplication running(4096);
    application = &running;
    if (!running.ready) {
        std::fprintf(stderr, "the application did not start\n");
        return 1;
    }
    Client client(running.requirement);
    const auto flag = std::make_shared<std::atomic<bool>>(false);
    Request status;
    status.action = Action::AccountStatus;
    bool up = orvex::plugin::app_test::eventually(
        [&] { return client.request_effects(status, flag).outcome != Outcome::unavailable; }, std::chrono::seconds(120));
    Reply signed_in;
    if (up)
        orvex::plugin::app_test::eventually(
            [&] {
                signed_in = client.sign_in_effects("ann@example.com", testing::password, flag);
                return signed_in.outcome != Outcome::sign_in || signed_in.signInIssue != SignInIssue::too_fast;
            },
            std::chrono::seconds(30));
    if (signed_in.outcome != Outcome::done) {
        std::fprintf(stderr, "could not sign in through the link\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
