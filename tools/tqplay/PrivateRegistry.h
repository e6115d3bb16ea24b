#pragma once
// tqplay's own registry: a temporary directory for this process, holding a copy of the hives
// of the registry in effect, in which the filter's class names the module to load and the
// class key and log key carry what the options ask for. The user's registry is read, never
// written; the directory goes when the object does.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tqplay {

// The module file's name, as the build puts it next to tqplay.
inline constexpr const char* kModuleFileName = "TarqRTPSrcFilter.ax";
inline constexpr const char* kModuleEnvironment = "TQPLAY_MODULE";

class PrivateRegistry {
 public:
  // Copies the hives of RegistryDirectory() that the registry takes into a new directory and
  // points TQ_REGISTRY_DIR at it; `ignored` (may be null) gets a line for each hive left out,
  // naming the file and why. Changes the environment: call before any other thread starts.
  static std::unique_ptr<PrivateRegistry> Create(std::string& error, std::vector<std::string>* ignored = nullptr);
  ~PrivateRegistry();
  PrivateRegistry(const PrivateRegistry&) = delete;
  PrivateRegistry& operator=(const PrivateRegistry&) = delete;

  const std::string& Directory() const { return dir_; }
  // Removes the directory; safe to call from any thread, once.
  void Remove();

  // The module that the copied registry names for the filter's class; empty when none.
  std::string RegisteredModule() const;
  bool RegisterModule(const std::string& path, std::string& error);
  // "net_timeout" of the filter's class key.
  bool SetNetworkTimeout(uint32_t ms, std::string& error);
  // The filter's log writes every line to the debugger output.
  bool EnableDebuggerLog(std::string& error);

 private:
  explicit PrivateRegistry(std::string dir) : dir_(std::move(dir)) {}
  std::mutex lock_;
  std::string dir_;
};

// The module to load: the option, else the environment's TQPLAY_MODULE, else the registered
// one, else kModuleFileName in programDir. Made absolute; empty with `error` when that file
// does not exist.
std::string ResolveModule(const std::string& option, const char* environment, const std::string& registered,
                          const std::string& programDir, std::string& error);

// The directory of the running program.
std::string ProgramDirectory();

}  // namespace tqplay
