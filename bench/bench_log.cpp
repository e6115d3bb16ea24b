// What a log call costs: a disabled message (the common case on the packet path) and a message
// written to the rotating file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "log/Log.h"

static void BM_LogDisabled(benchmark::State& state) {
  Log log;
  log.SetIdentity("TarqRTPSrcFilterEmb", 0);
  log.SetFile("", 0, 10000, 1);
  int n = 0;
  for (auto _ : state) {
    if (auto g = log.Check(2, LOG_MARK_INFO, 3, "RTPBuffer::Insert")) g.Write("packet %d", n);
    benchmark::DoNotOptimize(++n);
  }
}
BENCHMARK(BM_LogDisabled);

static void BM_LogToFile(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("tq-bench-log-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "bench.log").string();
  {
    Log log;
    log.SetIdentity("TarqRTPSrcFilterEmb", 0);
    log.SetFile(path.c_str(), 2, 100000, 2);  // rotates every ~100 MB
    int n = 0;
    for (auto _ : state) {
      if (auto g = log.Check(2, LOG_MARK_INFO, 3, "RTSPHandler::Play"))
        g.Write("Sent PLAY, CSeq %d, range %s", ++n, "npt=0.000-");
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LogToFile);
