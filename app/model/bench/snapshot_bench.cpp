// Reads a generated 4096-record catalog snapshot close to the 16 MiB limit and reports
// the throughput of parse_snapshot (and of the JSON parse alone) next to Python's json
// module loading the same file, timed from here as a subprocess, in one run.
//
//   orvex_catalog_snapshot_bench [iterations]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/model/catalog_page.hpp"
#include "app/model/tests/support/generate.hpp"
#include "engine/json/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// 4096 records of 4070 bytes come to 16,670,720 bytes, which leaves 106,496 below snapshot_limit
// for whatever surrounds them.
constexpr std::size_t records = 4096;
constexpr std::size_t record_bytes = 4070;
constexpr std::size_t snapshot_limit = 16777216;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Timing {
  double best = 0;
  double median = 0;
};

// Takes its own copy of the samples because sorting reorders them, and needs at least one. The
// median is the element at size / 2: index 3 of 7 samples, and index 2 of 4, the upper of the
// middle two.
Timing summarise(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples.front(), samples[samples.size() / 2]};
}

// Megabytes are decimal here: 16,000,000 bytes in 0.1 s give 160.
double megabytes_per_second(std::size_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, and max lifts that to 1, so summarise has a sample to
  // work on.
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;

  const std::string text = orvex::catalog::serialize_page(orvex::model::testing::generate_snapshot(0xca7a109, records, record_bytes));
  if (text.size() > snapshot_limit) {
    std::fprintf(stderr, "generated snapshot of %zu bytes exceeds the limit\n", text.size());
    return 1;
  }
  // mkstemp writes the final name over the six X characters, so this must be a writable array.
  char path[] = "/tmp/orvex-snapshot-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    std::perror("mkstemp");
    return 1;
  }
  close(fd);
  // The temporary stream is closed at the end of this statement, so its buffer is flushed before
  // Python opens the file.
  std::ofstream(path, std::ios::binary) << text;

  std::vector<double> ours, json_only, python_wall, python_load;
  std::size_t checked = 0;
  for (int i = 0; i < iterations; ++i) {
    Clock::time_point start = Clock::now();
    // page lives until the end of the iteration, so the time to free it is not part of the sample.
    const orvex::catalog::Page page = orvex::catalog::parse_snapshot(text);
    ours.push_back(seconds_since(start));
    checked += page.effects.size();

    start = Clock::now();
    const orvex::json::Value value = orvex::json::parse(text, 16);
    json_only.push_back(seconds_since(start));

    // Interpreter start-up, reading and json.load, as a caller of the script would see it.
    const std::string command = std::string("python3 -c 'import json,sys,time; t=time.perf_counter(); "
                                            "d=json.load(open(sys.argv[1],\"rb\")); "
                                            "print(time.perf_counter()-t, len(d[\"data\"]))' ") + path;
    start = Clock::now();
    FILE* python = popen(command.c_str(), "r");
    double load = 0;
    std::size_t python_records = 0;
    if (python == nullptr || std::fscanf(python, "%lf %zu", &load, &python_records) != 2) {
      std::fprintf(stderr, "python3 did not report its load time\n");
      if (python != nullptr) pclose(python);
      unlink(path);
      return 1;
    }
    // pclose waits for the interpreter to exit, so the wall time taken after it covers the whole
    // run.
    const int status = pclose(python);
    python_wall.push_back(seconds_since(start));
    python_load.push_back(load);
    if (status != 0 || python_records != records) {
      std::fprintf(stderr, "python3 failed to load the snapshot\n");
      unlink(path);
      return 1;
    }
  }
  unlink(path);
  // Compares the effects counted over all iterations, 28,672 for the default 7, so a parse that
  // returns too few or too many fails the run.
  if (checked != records * static_cast<std::size_t>(iterations)) return 1;

  const Timing o = summarise(ours), j = summarise(json_only), w = summarise(python_wall), l = summarise(python_load);
  std::printf("catalog snapshot: %zu records, %zu bytes (limit %zu), %d iterations\n", records, text.size(),
              snapshot_limit, iterations);
  std::printf("%-44s %10s %10s %10s\n", "", "best ms", "median ms", "MB/s best");
  const auto row = [&](const char* what, const Timing& t) {
    std::printf("%-44s %10.1f %10.1f %10.1f\n", what, t.best * 1e3, t.median * 1e3, megabytes_per_second(text.size(), t.best));
  };
  row("parse_snapshot (parse + validate records)", o);
  row("orvex::json::parse alone", j);
  row("python3 json.load, whole subprocess", w);
  row("python3 json.load, inside the interpreter", l);
  // A ratio above 1 means parse_snapshot was faster: 120 ms for Python against 60 ms prints 2.00x.
  std::printf("parse_snapshot vs python3 subprocess: %.2fx, vs json.load alone: %.2fx\n", w.best / o.best, l.best / o.best);
  return 0;
}
