#pragma once
// tqplay's command line: the options, the addresses the filter loads, and the credentials.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/credui/Secret.h"

namespace tqplay {

// How an rtsp:// address is carried; a tq address names its own transport.
enum class Transport { kTcp, kUdp, kMulticast, kHttp, kHttps };

struct Options {
  // As given, but a password shows as "xxxx": ParseCommandLine took it out into addressPasswords.
  std::vector<std::string> addresses;
  // The password of each address as written (percent-encoded); none when it carries none. An
  // address without an entry here keeps the password it shows.
  std::vector<std::optional<credui::Secret>> addressPasswords;
  std::optional<double> durationSeconds;
  std::string outputDir = "out";
  bool json = false;
  std::optional<uint32_t> timeoutMs;
  bool verbose = false;
  Transport transport = Transport::kTcp;
  std::optional<std::string> user;
  std::optional<credui::Secret> password;  // from -p or read from --password-file
  std::string passwordFile;
  std::string modulePath;
  std::optional<uint64_t> maxFileBytes;  // --max-size
  // The filter's "loss_policy" ("conceal" or "skip_to_key") and "rtp_reorder_max", when given.
  std::optional<std::string> lossPolicy;
  std::optional<uint32_t> reorderMaxMs;
  // The tunnels' proxy ("host:port"; empty: the system's), its login, and CA certificates
  // trusted as well as the system's.
  std::string proxyName;
  std::optional<std::string> proxyUser;
  std::optional<credui::Secret> proxyPassword;
  std::string caFile;
};

struct ParseResult {
  // Set when tqplay should stop at once: 0 after --help, 2 for a usage error.
  std::optional<int> exitCode;
  std::string message;  // the help text, or the error
  std::vector<std::string> warnings;
  Options options;
};

// Parses argv and reads the password file. Never puts a password into message or warnings.
// The passwords (of -p, --password and of every address) are taken out of argv first, in place,
// so that neither the command line other users see nor the parser's copies keep one: each shows
// as up to four "x", the rest of its argument moves up and the bytes freed become zeros.
ParseResult ParseCommandLine(int argc, char** argv);
// For an argv that is not the process's (tests): parses a copy.
ParseResult ParseCommandLine(int argc, const char* const* argv);

// "4096", "64k", "10M", "2G" (k, M, G: KiB, MiB, GiB); none for 0, an overflow or anything else.
std::optional<uint64_t> ParseSize(std::string_view text);

// The passwords ParseCommandLine takes out of argv, as the option parser reads the arguments.
struct ArgumentSecrets {
  std::optional<credui::Secret> password;  // of the last -p or --password with a value
  std::optional<credui::Secret> proxyPassword;  // of the last --proxy that carries one
  struct Address {
    int index;  // in argv
    std::optional<credui::Secret> password;
  };
  std::vector<Address> addresses;  // every address argument, in order
};
ArgumentSecrets TakePasswordArguments(int argc, char** argv);

// The tq scheme of an rtsp:// address for a transport.
std::string_view SchemeFor(Transport transport);

// The address the filter loads: an rtsp:// address gets the scheme of the transport, a tq
// address keeps its own (scheme lower-cased). nullopt with `error` set for anything else.
std::optional<std::string> MapAddress(std::string_view address, Transport transport, std::string& error);

// The comma-separated text the filter loads, for all addresses, as a Secret. Each address gets
// "user[:password]@": -u and the password of -p or --password-file, percent-encoded so that any
// character travels, replace those the address carries; what they do not give, the address
// keeps. A password without any user name is an error; an error names the address without its
// password.
std::optional<credui::Secret> BuildLoadText(const Options& options, std::string& error);

// The first line of the file ("-": standard input), without its line end. A warning when others
// may read the file.
// Read into secret memory, at most 4096 bytes.
bool ReadPasswordFile(const std::string& path, credui::Secret& password, std::string& error, std::string& warning);

// RFC 3986 percent-encoding of everything but the unreserved characters.
std::string PercentEncode(std::string_view text);

// Whether the address carries "user@" or "user:password@"; and whether it has the password.
bool HasUserInfo(std::string_view address);
bool HasPassword(std::string_view address);

}  // namespace tqplay
