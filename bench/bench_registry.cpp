// What the registry stand-in costs with large hives: parsing a file of 10 000 keys and one of
// keys nested 2000 deep, and a value query through the API on such a file (which parses it, or
// finds it parsed).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/registry/RegFile.h"
#include "platform/registry/Registry.h"

namespace {

// 10 000 keys, 100 under each of 100 parents, each with one value.
std::string FlatHive(int keys) {
  std::string text = "REGEDIT4\n";
  for (int i = 0; i < keys; ++i) {
    char header[128];
    std::snprintf(header, sizeof header, "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench\\group%03d\\key%05d]\n", i / 100, i);
    text += header;
    text += "\"value\"=dword:0000000a\n";
  }
  return text;
}

// One chain of keys, each a level deeper than the one before, each with one value.
std::string NestedHive(int depth) {
  std::string text = "REGEDIT4\n";
  std::string path = "HKEY_LOCAL_MACHINE";
  for (int i = 0; i < depth; ++i) {
    path += "\\k";
    text += "\n[" + path + "]\n\"value\"=dword:0000000a\n";
  }
  return text;
}

void BM_ParseFlat(benchmark::State& state) {
  const std::string text = FlatHive(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ParseRegFile(text));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_ParseFlat)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ParseNested(benchmark::State& state) {
  const std::string text = NestedHive(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ParseRegFile(text));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_ParseNested)->Arg(512)->Arg(2000)->Unit(benchmark::kMillisecond);

// A registry directory holding one machine hive, old enough to be trusted as unchanged.
class Store {
 public:
  explicit Store(const std::string& text) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tq-bench-reg-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    std::ofstream(dir_ + "/machine.reg", std::ios::binary) << text;
    chmod((dir_ + "/machine.reg").c_str(), 0600);
    setenv("TQ_REGISTRY_DIR", dir_.c_str(), 1);
    // A file written a moment ago may still change within its clock tick: let it age.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  }
  ~Store() {
    unsetenv("TQ_REGISTRY_DIR");
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

 private:
  std::string dir_;
};

void Query(benchmark::State& state, const std::string& text, const std::string& key) {
  const Store store(text);
  for (auto _ : state) {
    HKEY handle = nullptr;
    DWORD value = 0;
    DWORD size = sizeof value;
    LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle);
    if (rc == ERROR_SUCCESS) {
      rc = RegQueryValueEx(handle, "value", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
      RegCloseKey(handle);
    }
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(value);
  }
}

// Two registry calls (open, query) on the last key of a 10 000-key hive.
void BM_QueryFlat(benchmark::State& state) { Query(state, FlatHive(10000), "SOFTWARE\\Bench\\group099\\key09999"); }
BENCHMARK(BM_QueryFlat)->Unit(benchmark::kMicrosecond);

// The same on the deepest key of a 512-deep hive.
void BM_QueryNested512(benchmark::State& state) {
  std::string key = "k";
  for (int i = 1; i < 512; ++i) key += "\\k";
  Query(state, NestedHive(512), key);
}
BENCHMARK(BM_QueryNested512)->Unit(benchmark::kMicrosecond);

}  // namespace
