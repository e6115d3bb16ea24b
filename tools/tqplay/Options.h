#pragma once
// tqplay's command line: the options, the addresses the filter loads, and the credentials.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tqplay {

// How an rtsp:// address is carried; a tq address names its own transport.
enum class Transport { kTcp, kUdp, kMulticast, kHttp, kHttps };

struct Options {
  std::vector<std::string> addresses;  // as given: may carry credentials, never shown as they are
  std::optional<double> durationSeconds;
  std::string outputDir = "out";
  bool json = false;
  std::optional<uint32_t> timeoutMs;
  bool verbose = false;
  Transport transport = Transport::kTcp;
  std::optional<std::string> user;
  std::optional<std::string> password;  // from -p or read from --password-file
  std::string passwordFile;
  std::string modulePath;
  std::optional<uint64_t> maxFileBytes;  // --max-size
  // The filter's "loss_policy" ("conceal" or "skip_to_key") and "rtp_reorder_max", when given.
  std::optional<std::string> lossPolicy;
  std::optional<uint32_t> reorderMaxMs;
};

struct ParseResult {
  // Set when tqplay should stop at once: 0 after --help, 2 for a usage error.
  std::optional<int> exitCode;
  std::string message;  // the help text, or the error
  std::vector<std::string> warnings;
  Options options;
};

// Parses argv and reads the password file. Never puts a password into message or warnings.
ParseResult ParseCommandLine(int argc, const char* const* argv);

// "4096", "64k", "10M", "2G" (k, M, G: KiB, MiB, GiB); none for 0, an overflow or anything else.
std::optional<uint64_t> ParseSize(std::string_view text);

// The tq scheme of an rtsp:// address for a transport.
std::string_view SchemeFor(Transport transport);

// The address the filter loads: an rtsp:// address gets the scheme of the transport, a tq
// address keeps its own (scheme lower-cased). nullopt with `error` set for anything else.
std::optional<std::string> MapAddress(std::string_view address, Transport transport, std::string& error);

// Puts "user[:password]@" into the address, percent-encoded, so that any character travels.
// The user and password given replace those the address carries; what is not given, the
// address keeps. A password without any user name is an error.
bool InsertCredentials(std::string& address, const std::optional<std::string>& user,
                       const std::optional<std::string>& password, std::string& error);

// The comma-separated text the filter loads, for all addresses; an error names the address
// without its password.
std::optional<std::string> BuildLoadText(const Options& options, std::string& error);

// The first line of the file ("-": standard input), without its line end. A warning when others
// may read the file.
bool ReadPasswordFile(const std::string& path, std::string& password, std::string& error, std::string& warning);

// Blanks the password in argv (after -p, --password) so that other users' process listings do
// not show it. Best effort: the kernel may have shown it before.
void ScrubPasswordArguments(int argc, char** argv);

// RFC 3986 percent-encoding of everything but the unreserved characters.
std::string PercentEncode(std::string_view text);

// Whether the address carries "user@" or "user:password@"; and whether it has the password.
bool HasUserInfo(std::string_view address);
bool HasPassword(std::string_view address);

}  // namespace tqplay
