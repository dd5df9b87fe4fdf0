// Fetches and parses a catalog page of 100 records through the real HTTPS transport
// from the loopback TLS stand-in of the cloud, with and without connection reuse, and
// reports requests per second and the 99th-percentile latency.
//
//   orvex_backend_catalog_fetch_bench [requests per mode]
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/backend/catalog_requests.hpp"
#include "app/backend/settings.hpp"
#include "app/model/tests/support/generate.hpp"
#include "support/cloud_server.hpp"

using namespace orvex::plugin::backend;
using Steady = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const int requests = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    const std::string page = orvex::catalog::serialize_page(orvex::model::testing::generate_snapshot(11, 100, 2000));
    testing::CloudServer server;
    server.on("/Effects/v2", [&](const httplib::Request&, httplib::Response& r) { r.set_content(page, "application/json"); });
    std::printf("catalog page: %zu records, %zu bytes\n", std::size_t{100}, page.size());

    {
        const auto t = Steady::now();
        for (int i = 0; i < 50; ++i) {
            if (orvex::catalog::parse_public_page(page).effects.size() != 100) return 1;
        }
        std::printf("%-22s %8.2f ms per page\n", "parse alone", std::chrono::duration<double, std::milli>(Steady::now() - t).count() / 50);
    }
    for (const bool reuse : {true, false}) {
        server.install_settings(reuse);
        catalog_page(1, https_get, nullptr);  // warm up (and open the first connection)
        std::vector<double> latencies;
        latencies.reserve(static_cast<std::size_t>(requests));
        const auto start = Steady::now();
        for (int i = 0; i < requests; ++i) {
            const auto t = Steady::now();
            const auto parsed = catalog_page(1 + static_cast<std::uint32_t>(i % 41), https_get, nullptr);
            latencies.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t).count());
            if (parsed.effects.size() != 100) return 1;
        }
        const double total = std::chrono::duration<double>(Steady::now() - start).count();
        std::sort(latencies.begin(), latencies.end());
        const double p50 = latencies[latencies.size() / 2];
        const double p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
        std::printf("%-22s %8.1f requests/s   p50 %6.2f ms   p99 %6.2f ms\n",
                    reuse ? "with connection reuse" : "new connection each", requests / total, p50, p99);
    }
    return 0;
}
