// tqplay: plays network camera streams through the filter into files.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string_view>
#include <vector>

#include "Console.h"
#include "Options.h"
#include "Player.h"
#include "PrivateRegistry.h"
#include "SignalWatcher.h"
#include "TerminalPrompt.h"
#include "platform/credui/CredUI.h"
#include "platform/win/DebugOutput.h"

namespace {

constexpr int kInterrupted = 130;
constexpr uint32_t kDefaultNetworkTimeoutMs = 15000;

// The private registry names the module and carries what the options set; false with a line
// on stderr.
bool PrepareRegistry(tqplay::PrivateRegistry& registry, const tqplay::Options& options) {
  std::string error;
  const std::string registered = registry.RegisteredModule();
  const std::string module = tqplay::ResolveModule(options.modulePath, std::getenv(tqplay::kModuleEnvironment),
                                                   registered, tqplay::ProgramDirectory(), error);
  bool ok = !module.empty() && registry.RegisterModule(module, error);
  // Registration writes the default time-out; a class key without one costs the filter an error.
  if (ok && (options.timeoutMs || registered.empty())) {
    ok = registry.SetNetworkTimeout(options.timeoutMs.value_or(kDefaultNetworkTimeoutMs), error);
  }
  if (ok && options.verbose) ok = registry.EnableDebuggerLog(error);
  if (!ok) std::cerr << "tqplay: " << error << "\n";
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // Takes the passwords out of argv before anything else reads it.
  tqplay::ParseResult parsed = tqplay::ParseCommandLine(argc, argv);
  for (const std::string& warning : parsed.warnings) std::cerr << warning << "\n";
  if (parsed.exitCode) {
    (*parsed.exitCode == 0 ? std::cout : std::cerr) << parsed.message << "\n";
    return *parsed.exitCode;
  }
  const tqplay::Options& options = parsed.options;

  // A closed stdout (--json | head) must not kill the process before the files are complete.
  ::signal(SIGPIPE, SIG_IGN);

  // The environment is set before any thread starts: the filter's threads read it.
  if (options.verbose) ::setenv("TQ_DEBUG_OUTPUT", "stderr", 1);
  std::string error;
  std::vector<std::string> ignoredHives;
  const std::unique_ptr<tqplay::PrivateRegistry> registry = tqplay::PrivateRegistry::Create(error, &ignoredHives);
  for (const std::string& line : ignoredHives) std::cerr << "tqplay: warning: " << line << "\n";
  if (!registry) {
    std::cerr << "tqplay: " << error << "\n";
    return 1;
  }
  if (!PrepareRegistry(*registry, options)) return 1;

  tqplay::Console console(STDERR_FILENO, ::isatty(STDERR_FILENO) == 1);
  // The module keeps its own debugger output; this one carries what tqplay's own copy of the
  // platform says (the registry's complaints).
  SetDebugOutputSink([&console, verbose = options.verbose](const char* text) {
    if (!verbose) return;
    std::string_view line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    console.Line(line);
  });

  tqplay::Player player(options, console);
  // The player holds what it needs (the same bytes, never a copy of them).
  parsed.options.password.reset();
  parsed.options.addressPasswords.clear();
  auto exitNow = [&] {
    tqplay::RestoreTerminal();
    console.EndStatus();
    console.Line("tqplay: interrupted");
    registry->Remove();
    ::_exit(kInterrupted);
  };
  const tqplay::SignalWatcher signals(
      [&] {
        if (player.Prompting()) exitNow();
        console.Line("tqplay: stopping (Ctrl-C again to quit at once)");
        player.RequestStop();
      },
      exitNow);
  if (!signals.Ok()) console.Line("tqplay: warning: Ctrl-C will not stop cleanly");

  const int code = player.Run();
  SetDebugOutputSink({});
  return code;
}
