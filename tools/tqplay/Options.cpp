#include "Options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/credui/CredUI.h"
#include "session/Redact.h"

namespace tqplay {
namespace {

constexpr std::string_view kSchemeEnd = "://";
constexpr std::string_view kTqSchemes[] = {"tqrtsp", "tqrtpu", "tqrtpm", "tqrtsphttp", "tqrtsphttps", "tqsdp"};
// Bounds the read from a named file, so that a device or pipe without an end cannot fill memory. A
// longer first line is cut to this many bytes.
constexpr size_t kMaxPasswordFileBytes = 4096;

const char* const kDescription =
    "tqplay: plays network camera streams through the RTP source filter and writes each stream to a file.";

const char* const kFooter = R"(Addresses:
  rtsp://host[:port]/path is loaded with the scheme of --transport: udp tqrtpu://, tcp
  tqrtsp:// (the default: RTP inside the RTSP connection), multicast tqrtpm://, http
  tqrtsphttp://, https tqrtsphttps:// (RTSP tunnelled through HTTP or HTTPS). tqrtsp://,
  tqrtpu://, tqrtpm://, tqrtsphttp://, tqrtsphttps:// and tqsdp:// addresses keep their own.
  Several addresses play together. An address may carry user@ or user:password@, with any
  character percent-encoded (%40 for @, %3A for :, %25 for %); it is never printed with its
  password, and the password is taken out of tqplay's command line (see Credentials).

Files:
  One file a pin in the output directory, named after the pin: video.h264 (H.264 Annex B,
  beginning with the parameter sets), video.m4v (MPEG-4 Visual elementary stream, beginning
  with the configuration) or video.mjpeg (Motion JPEG: the JPEG images one after the other),
  a second video pin video-2.h264, audio pins audio.*,
  the metadata pin meta.xml. Existing files are replaced, but only a regular file of your own
  with one link: a symbolic link, a FIFO, another user's file or a file with several links in
  its place is refused (that pin stops with an error). With --max-size a file stops growing
  before it would pass SIZE: it ends with the last whole sample that fitted, its status says
  "size limit", and the other pins play on.

Credentials:
  -u and the password of -p or --password-file apply to every address and replace the user
  and the password an address carries; what they do not give, the address keeps. When a
  server asks for credentials and no password was given anywhere, tqplay asks on the
  terminal (the password is not echoed; Ctrl-D gives up). Credentials refused without a
  prompt end with "Wrong Username or Password". tqplay takes the password of -p and of every
  address out of its command line as it starts (other users' process listings then show xxxx
  in its place), but they may see it before that: prefer --password-file or the prompt.

Stopping:
  Without -t, tqplay plays until every stream has ended. Ctrl-C stops cleanly and writes the
  summary; a second Ctrl-C exits at once.

Status:
  While it plays, a status line on stderr shows per pin the frames, frames per second,
  kbit/s and discontinuities: redrawn in place on a terminal, else (and with -v) a line every
  5 s. Events of the filter are printed as "event 0xCODE: text".

The filter module:
  tqplay creates the filter by its class id, from a private copy of the registry: a temporary
  directory for this process only, removed at exit. The registry in effect (TQ_REGISTRY_DIR,
  else ~/.config/tarq) is copied, never written. In the copy the class names the module given
  by --module, else by the environment variable TQPLAY_MODULE, else the module the registry
  names already, else TarqRTPSrcFilter.ax next to the tqplay program. --timeout and -v are
  set in that copy as well. A registry file the filter would ignore (writable by others,
  another user's, a symbolic link, too large or too deep) is not copied: a warning names it
  and says why.

Exit status:
  0 for a clean end with samples written: the duration reached, every stream ended, or Ctrl-C;
  1 when the load failed, a connection was lost or timed out (the event's text is the last
  line), no sample arrived or a file could not be written; 2 for a usage error; 130 after a
  second Ctrl-C or a Ctrl-C before the streams started. --json names the reason in "end".)";

struct Raw {
  double duration = 0;
  uint32_t timeout = 0;
  std::string onLoss;
  uint32_t reorderMax = 0;
  std::string transport = "tcp";
  std::string user;
  std::string password;
  std::string maxSize;
  std::string proxy;
  std::string proxyUser;
  std::string proxyPasswordFile;
};

struct Handles {
  CLI::Option* duration = nullptr;
  CLI::Option* timeout = nullptr;
  CLI::Option* user = nullptr;
  CLI::Option* password = nullptr;
  CLI::Option* passwordFile = nullptr;
  CLI::Option* maxSize = nullptr;
  CLI::Option* onLoss = nullptr;
  CLI::Option* reorderMax = nullptr;
  CLI::Option* proxy = nullptr;
  CLI::Option* proxyUser = nullptr;
  CLI::Option* proxyPasswordFile = nullptr;
};

void Configure(CLI::App& app, Options& options, Raw& raw, Handles& handles) {
  app.description(kDescription);
  app.footer(kFooter);
  app.get_formatter()->column_width(34);
  app.add_option("ADDRESS", options.addresses, "stream address: rtsp://... or tqrtsp://... (see Addresses)")
      ->required()
      ->type_name("");
  handles.duration = app.add_option("-t,--duration", raw.duration,
                                    "stop after SECONDS of stream, counted from the first sample")
                         ->type_name("SECONDS")
                         ->check(CLI::PositiveNumber.description(""));
  app.add_option("-o,--output", options.outputDir, "directory for the files, made when missing (default: out)")
      ->type_name("DIR");
  app.add_flag("--json", options.json, "print the final statistics as one JSON object on stdout");
  handles.timeout = app.add_option("--timeout", raw.timeout,
                                   "network time-out of the filter, 1000 to 300000 (default: 15000)")
                        ->type_name("MS")
                        ->check(CLI::Range(1000u, 300000u).description(""));
  app.add_flag("-v,--verbose", options.verbose, "the filter's log lines on stderr");
  app.add_option("--transport", raw.transport, "how rtsp:// addresses are carried (default: tcp)")
      ->type_name("udp|tcp|multicast|http|https")
      ->transform(CLI::IsMember({"udp", "tcp", "multicast", "http", "https"}, CLI::ignore_case).description(""));
  handles.user = app.add_option("-u,--user", raw.user, "user name for the servers")->type_name("USER");
  handles.password =
      app.add_option("-p,--password", raw.password, "password, taken out of the command line at start: prefer --password-file")
          ->type_name("PASSWORD");
  handles.passwordFile = app.add_option("--password-file", options.passwordFile,
                                        "read the password from the first line of FILE (-: standard input)")
                             ->type_name("FILE");
  app.add_option("--module", options.modulePath, "the filter module to load (see The filter module)")
      ->type_name("PATH");
  handles.maxSize = app.add_option("--max-size", raw.maxSize,
                                   "largest size of each file: bytes, or with k, M, G (KiB, MiB, GiB); see Files")
                        ->type_name("SIZE");
  handles.onLoss = app.add_option("--on-loss", raw.onLoss,
                                  "a picture that lost packets: conceal (delivered with what arrived, the default) "
                                  "or skip-to-key (dropped, and what follows up to the next key frame)")
                       ->type_name("conceal|skip-to-key")
                       ->transform(CLI::IsMember({"conceal", "skip-to-key"}, CLI::ignore_case).description(""));
  handles.reorderMax = app.add_option("--reorder-max", raw.reorderMax,
                                      "longest wait for a reordered packet before it counts as lost, 0 to 10000 "
                                      "(default: 500)")
                           ->type_name("MS")
                           ->check(CLI::Range(0u, 10000u).description(""));
  handles.proxy = app.add_option("--proxy", raw.proxy,
                                 "HTTP proxy of the http and https transports: [http://][USER[:PASSWORD]@]HOST:PORT "
                                 "(a password is taken out of the command line at start: prefer "
                                 "--proxy-password-file)")
                      ->type_name("URL");
  handles.proxyUser = app.add_option("--proxy-user", raw.proxyUser, "user name for the proxy")->type_name("USER");
  handles.proxyPasswordFile = app.add_option("--proxy-password-file", raw.proxyPasswordFile,
                                             "read the proxy's password from the first line of FILE")
                                  ->type_name("FILE");
  app.add_option("--ca-file", options.caFile,
                 "trust the certificate authorities of this PEM FILE as well as the system's (https)")
      ->type_name("FILE");
}

// The validator on --transport has already refused names outside its set, so the fallback here
// stands for "tcp".
Transport TransportOf(std::string_view name) {
  if (name == "udp") return Transport::kUdp;
  if (name == "multicast") return Transport::kMulticast;
  if (name == "http") return Transport::kHttp;
  if (name == "https") return Transport::kHttps;
  return Transport::kTcp;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for the negative values that
  // bytes above 0x7F have where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The authority of "scheme://authority/path": [begin, end) in the address.
bool FindAuthority(std::string_view address, size_t& begin, size_t& end) {
  const size_t scheme = address.find(kSchemeEnd);
  if (scheme == std::string_view::npos) return false;
  begin = scheme + kSchemeEnd.size();
  // As the filter's address splitter reads it: a "#" in a password does not end the authority.
  end = address.find_first_of("/?", begin);
  if (end == std::string_view::npos) end = address.size();
  return true;
}

// The spans of argv that hold a password: the value after -p or --password.
struct PasswordSpan {
  // The password runs from offset to the terminating zero of argv[index]. It is 0 when the
  // password is an argument of its own, and 11 for "--password=SECRET".
  int index;
  size_t offset;
};

bool TakesValue(std::string_view longName) {
  for (const char* name : {"--duration", "--output", "--timeout", "--transport", "--user", "--password-file", "--module",
                           "--max-size", "--on-loss", "--reorder-max", "--proxy", "--proxy-user",
                           "--proxy-password-file", "--ca-file"}) {
    if (longName == name) return true;
  }
  return false;
}

// What each argument is, read as the option parser reads it: the password values, and the
// addresses (every argument that is no option and no option's value).
struct ArgumentRoles {
  std::vector<PasswordSpan> passwords;
  std::vector<int> addresses;
  std::vector<PasswordSpan> proxies;  // the values of --proxy
};

ArgumentRoles RolesOf(int argc, const char* const* argv) {
  ArgumentRoles roles;
  std::vector<PasswordSpan>& spans = roles.passwords;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      for (int j = i + 1; j < argc; ++j) roles.addresses.push_back(j);
      break;
    }
    if (arg == "--password") {
      if (i + 1 < argc) spans.push_back({++i, 0});
    } else if (arg.starts_with("--password=")) {
      spans.push_back({i, std::strlen("--password=")});
    } else if (arg == "--proxy") {
      if (i + 1 < argc) roles.proxies.push_back({++i, 0});
    } else if (arg.starts_with("--proxy=")) {
      roles.proxies.push_back({i, std::strlen("--proxy=")});
    } else if (arg.starts_with("--")) {
      if (TakesValue(arg) && i + 1 < argc) ++i;
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A cluster of short options: flags first, then at most one that takes a value, which
      // is the rest of the cluster or the next argument ("-vp SECRET", "-vpSECRET").
      for (size_t k = 1; k < arg.size(); ++k) {
        const char c = arg[k];
        if (c == 'v' || c == 'h') continue;
        const bool rest = k + 1 < arg.size();
        if (c == 'p') {
          if (rest) {
            spans.push_back({i, k + 1});
          } else if (i + 1 < argc) {
            spans.push_back({++i, 0});
          }
        } else if ((c == 't' || c == 'o' || c == 'u') && !rest && i + 1 < argc) {
          ++i;
        }
        break;
      }
    } else {
      roles.addresses.push_back(i);
    }
  }
  return roles;
}

// The password of an address: [begin, end) of its user information's part after the first ":".
bool FindAddressPassword(std::string_view address, size_t& begin, size_t& end) {
  size_t authority = 0, authorityEnd = 0;
  if (!FindAuthority(address, authority, authorityEnd)) return false;
  const std::string_view auth = address.substr(authority, authorityEnd - authority);
  const size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return false;
  const size_t colon = auth.substr(0, at).find(':');
  if (colon == std::string_view::npos) return false;
  begin = authority + colon + 1;
  end = authority + at;
  return true;
}

// Takes [offset, offset + length) out of the argument, in place: "x" for each of its first four
// bytes stays, the rest of the argument moves up, and the bytes freed at the end become zeros.
// The argument never grows, so the option parser reads the same options.
credui::Secret TakeSpan(char* arg, size_t offset, size_t length) {
  credui::Secret secret(std::string_view(arg + offset, length));
  const size_t total = std::strlen(arg);
  const size_t kept = std::min<size_t>(length, 4);
  std::memset(arg + offset, 'x', kept);
  std::memmove(arg + offset + kept, arg + offset + length, total - offset - length);
  credui::WipeMemory(arg + total - (length - kept), length - kept);
  return secret;
}

// A parse error may quote any argument: the addresses' passwords go, should one be left.
std::string RedactMessage(const std::string& message) { return RedactAddress(message); }

}  // namespace

ArgumentSecrets TakePasswordArguments(int argc, char** argv) {
  ArgumentSecrets secrets;
  const ArgumentRoles roles = RolesOf(argc, argv);
  for (const PasswordSpan& span : roles.passwords) {
    char* arg = argv[span.index];
    const size_t length = std::strlen(arg + span.offset);
    // An empty password has nothing to hide; the last one given counts, as for the parser.
    secrets.password = length == 0 ? credui::Secret() : TakeSpan(arg, span.offset, length);
  }
  for (const int index : roles.addresses) {
    ArgumentSecrets::Address address{index, std::nullopt};
    size_t begin = 0, end = 0;
    if (FindAddressPassword(argv[index], begin, end) && end > begin) {
      address.password = TakeSpan(argv[index], begin, end - begin);
    }
    secrets.addresses.push_back(std::move(address));
  }
  for (const PasswordSpan& span : roles.proxies) {
    // "[scheme://]user:password@host:port": the password is what lies between the first ":" of
    // the user information and its "@".
    char* arg = argv[span.index];
    std::string_view value(arg + span.offset);
    size_t from = value.find("://");
    from = from == std::string_view::npos ? 0 : from + 3;
    const size_t at = value.find('@', from);
    if (at == std::string_view::npos) continue;
    const size_t colon = value.substr(from, at - from).find(':');
    if (colon == std::string_view::npos) continue;
    const size_t begin = from + colon + 1;
    secrets.proxyPassword = at > begin ? TakeSpan(arg, span.offset + begin, at - begin) : credui::Secret();
  }
  return secrets;
}

ParseResult ParseCommandLine(int argc, const char* const* argv) {
  // A copy to take the passwords out of: the caller's argv is not the process's.
  std::vector<std::vector<char>> storage;
  std::vector<char*> copy;
  for (int i = 0; i < argc; ++i) storage.emplace_back(argv[i], argv[i] + std::strlen(argv[i]) + 1);
  for (auto& arg : storage) copy.push_back(arg.data());
  ParseResult result = ParseCommandLine(argc, copy.data());
  for (auto& arg : storage) credui::WipeMemory(arg.data(), arg.size());
  return result;
}

ParseResult ParseCommandLine(int argc, char** argv) {
  // Before the parser sees them: neither its copies nor the command line keep a password.
  ArgumentSecrets secrets = TakePasswordArguments(argc, argv);
  ParseResult result;
  CLI::App app;
  app.name("tqplay");
  Raw raw;
  Handles handles;
  Options& options = result.options;
  Configure(app, options, raw, handles);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    result.exitCode = 0;
    result.message = app.help();
    return result;
  } catch (const CLI::ParseError& e) {
    result.exitCode = 2;
    result.message = RedactMessage("tqplay: " + std::string(e.what())) +
                     "\nRun 'tqplay --help' for the options.";
    return result;
  }
  auto fail = [&result](std::string message) {
    result.exitCode = 2;
    result.message = "tqplay: " + std::move(message) + "\nRun 'tqplay --help' for the options.";
    return result;
  };

  if (handles.duration->count() > 0) options.durationSeconds = raw.duration;
  if (handles.timeout->count() > 0) options.timeoutMs = raw.timeout;
  if (handles.onLoss->count() > 0) options.lossPolicy = Lower(raw.onLoss) == "skip-to-key" ? "skip_to_key" : "conceal";
  if (handles.reorderMax->count() > 0) options.reorderMaxMs = raw.reorderMax;
  options.transport = TransportOf(Lower(raw.transport));
  if (handles.user->count() > 0) {
    if (raw.user.empty()) return fail("the user name is empty");
    options.user = raw.user;
  }
  if (handles.password->count() > 0 && handles.passwordFile->count() > 0) {
    return fail("give the password either with --password or with --password-file");
  }
  if (handles.password->count() > 0) {
    // The parser saw only what stands in its place.
    options.password = secrets.password.value_or(credui::Secret(""));
  } else if (!options.passwordFile.empty()) {
    credui::Secret password;
    std::string error, warning;
    if (!ReadPasswordFile(options.passwordFile, password, error, warning)) return fail(error);
    if (!warning.empty()) result.warnings.push_back(std::move(warning));
    options.password = std::move(password);
  }
  // The parser's addresses are the arguments the passwords were taken from, in order; should the
  // two readings ever differ, no password may go to another address.
  if (secrets.addresses.size() != options.addresses.size()) return fail("the addresses cannot be told from the options");
  options.addressPasswords.clear();
  for (size_t k = 0; k < secrets.addresses.size(); ++k) {
    if (options.addresses[k] != argv[secrets.addresses[k].index]) {
      return fail("the addresses cannot be told from the options");
    }
    options.addressPasswords.push_back(std::move(secrets.addresses[k].password));
  }
  if (handles.proxy->count() > 0) {
    // What the parser saw: the password shows as "x" at most four times.
    std::string_view value = raw.proxy;
    if (const size_t scheme = value.find("://"); scheme != std::string_view::npos) {
      if (Lower(value.substr(0, scheme)) != "http") return fail("--proxy: only http:// proxies are spoken to");
      value.remove_prefix(scheme + 3);
    }
    if (!value.empty() && value.back() == '/') value.remove_suffix(1);
    if (const size_t at = value.rfind('@'); at != std::string_view::npos) {
      const std::string_view userInfo = value.substr(0, at);
      options.proxyUser = std::string(userInfo.substr(0, userInfo.find(':')));
      if (userInfo.find(':') != std::string_view::npos) options.proxyPassword = secrets.proxyPassword.value_or(credui::Secret());
      value.remove_prefix(at + 1);
    }
    if (value.empty() || value.find_first_of("/?#@") != std::string_view::npos) {
      return fail("--proxy: give [http://][USER[:PASSWORD]@]HOST:PORT");
    }
    options.proxyName = std::string(value);
  }
  if (handles.proxyUser->count() > 0) options.proxyUser = raw.proxyUser;
  if (handles.proxyPasswordFile->count() > 0) {
    credui::Secret password;
    std::string error, warning;
    if (!ReadPasswordFile(raw.proxyPasswordFile, password, error, warning)) return fail(error);
    if (!warning.empty()) result.warnings.push_back(std::move(warning));
    options.proxyPassword = std::move(password);
  }
  if ((options.proxyUser || options.proxyPassword) && options.proxyName.empty()) {
    return fail("a proxy login needs --proxy");
  }
  if (options.outputDir.empty()) return fail("the output directory is empty");
  if (handles.maxSize->count() > 0) {
    options.maxFileBytes = ParseSize(raw.maxSize);
    if (!options.maxFileBytes) return fail("--max-size: not a size above 0: " + raw.maxSize);
  }

  // Every address is checked now, so that a mistake costs no connection.
  std::string error;
  if (!BuildLoadText(options, error)) return fail(error);
  return result;
}

std::optional<uint64_t> ParseSize(std::string_view text) {
  uint64_t value = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (i == 0) return std::nullopt;
  const std::string_view suffix = text.substr(i);
  int shift = 0;
  if (suffix == "k" || suffix == "K") {
    shift = 10;
  } else if (suffix == "M") {
    shift = 20;
  } else if (suffix == "G") {
    shift = 30;
  } else if (!suffix.empty()) {
    return std::nullopt;
  }
  if (value == 0 || value > (UINT64_MAX >> shift)) return std::nullopt;
  return value << shift;
}

std::string_view SchemeFor(Transport transport) {
  switch (transport) {
    case Transport::kUdp:
      return "tqrtpu";
    case Transport::kMulticast:
      return "tqrtpm";
    case Transport::kHttp:
      return "tqrtsphttp";
    case Transport::kHttps:
      return "tqrtsphttps";
    case Transport::kTcp:
      break;
  }
  // Reached for kTcp, and for a value outside the enumeration.
  return "tqrtsp";
}

std::optional<std::string> MapAddress(std::string_view address, Transport transport, std::string& error) {
  const size_t end = address.find(kSchemeEnd);
  const std::string shown = RedactAddress(address);
  if (end == std::string_view::npos || end == 0) {
    error = "'" + shown + "' is not an address: give rtsp://host/path or a tq address";
    return std::nullopt;
  }
  const std::string scheme = Lower(address.substr(0, end));
  const std::string_view rest = address.substr(end);
  if (rest.size() <= kSchemeEnd.size() || address.find_first_of("/?#", end + kSchemeEnd.size()) == end + 3) {
    error = "'" + shown + "' names no host";
    return std::nullopt;
  }
  if (scheme == "rtsp") return std::string(SchemeFor(transport)) + std::string(rest);
  if (std::find(std::begin(kTqSchemes), std::end(kTqSchemes), scheme) != std::end(kTqSchemes)) {
    return scheme + std::string(rest);
  }
  error = "'" + shown + "': the scheme " + std::string(address.substr(0, end)) +
          ":// is not played; give rtsp:// or one of tqrtsp, tqrtpu, tqrtpm, tqrtsphttp, tqrtsphttps, tqsdp";
  return std::nullopt;
}

bool HasUserInfo(std::string_view address) {
  size_t begin = 0, end = 0;
  if (!FindAuthority(address, begin, end)) return false;
  return address.substr(begin, end - begin).find('@') != std::string_view::npos;
}

bool HasPassword(std::string_view address) {
  size_t begin = 0, end = 0;
  if (!FindAuthority(address, begin, end)) return false;
  const std::string_view authority = address.substr(begin, end - begin);
  // The last "@" ends the user information, as a password may itself hold one. Only a ":" before
  // it marks a password, so the port in "bob@cam:554" is not taken for one.
  const size_t at = authority.rfind('@');
  return at != std::string_view::npos && authority.substr(0, at).find(':') != std::string_view::npos;
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0x0F];
    }
  }
  return out;
}

namespace {

bool IsUnreserved(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// One address of the load text: head, then the password (percent-encoded when it came from the
// options, as written when the address carried it), then tail. Head and tail hold no password.
struct LoadPiece {
  std::string head;
  bool hasPassword = false;
  std::string_view password;  // a view of a Secret of the options
  bool encode = false;
  std::string tail;
};

bool MakePiece(const Options& options, size_t k, LoadPiece& piece, std::string& error) {
  std::optional<std::string> mapped = MapAddress(options.addresses[k], options.transport, error);
  if (!mapped) return false;
  const std::string_view address = *mapped;
  size_t begin = 0, end = 0;
  if (!FindAuthority(address, begin, end)) {
    error = "'" + RedactAddress(address) + "' is not an address";
    return false;
  }
  const std::string_view authority = address.substr(begin, end - begin);
  // The filter splits user information at its last "@" and then at its first ":".
  const size_t at = authority.rfind('@');
  std::string_view ownUser, ownPassword;
  bool hasOwnPassword = false;
  if (at != std::string_view::npos) {
    const std::string_view userInfo = authority.substr(0, at);
    const size_t colon = userInfo.find(':');
    ownUser = userInfo.substr(0, colon);
    if (colon != std::string_view::npos) {
      ownPassword = userInfo.substr(colon + 1);
      hasOwnPassword = true;
    }
  }
  // The address's password was taken out of the command line; it stands for itself otherwise.
  if (k < options.addressPasswords.size() && options.addressPasswords[k]) ownPassword = options.addressPasswords[k]->View();
  const std::optional<std::string>& user = options.user;
  const std::optional<credui::Secret>& password = options.password;
  if (!user && !password && !hasOwnPassword) {
    piece.head = std::string(address);
    return true;
  }
  if (!user && at == std::string_view::npos) {
    error = "a password needs a user name: give -u USER, or user@ in the address";
    return false;
  }
  // What the options give replaces what the address carries; the rest of the address stays.
  piece.head = std::string(address.substr(0, begin)) + (user ? PercentEncode(*user) : std::string(ownUser));
  if (password || hasOwnPassword) {
    piece.head += ":";
    piece.hasPassword = true;
    piece.password = password ? password->View() : ownPassword;
    piece.encode = password.has_value();
  }
  piece.tail = "@" + std::string(address.substr(at == std::string_view::npos ? begin : begin + at + 1));
  return true;
}

// Hands the load text to emit in parts; the password parts are never held anywhere else.
template <typename Emit>
void EmitLoadText(const std::vector<LoadPiece>& pieces, Emit&& emit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) emit(",", 1);
    const LoadPiece& piece = pieces[i];
    emit(piece.head.data(), piece.head.size());
    if (piece.hasPassword && !piece.encode) emit(piece.password.data(), piece.password.size());
    if (piece.hasPassword && piece.encode) {
      for (const char c : piece.password) {
        if (IsUnreserved(c)) {
          emit(&c, 1);
        } else {
          const auto u = static_cast<unsigned char>(c);
          const char escaped[3] = {'%', kHex[u >> 4], kHex[u & 0x0F]};
          emit(escaped, 3);
        }
      }
    }
    emit(piece.tail.data(), piece.tail.size());
  }
}

}  // namespace

std::optional<credui::Secret> BuildLoadText(const Options& options, std::string& error) {
  std::vector<LoadPiece> pieces(options.addresses.size());
  for (size_t k = 0; k < pieces.size(); ++k) {
    if (!MakePiece(options, k, pieces[k], error)) return std::nullopt;
  }
  size_t size = 0;
  EmitLoadText(pieces, [&size](const char*, size_t n) { size += n; });
  return credui::Secret::Make(size, [&pieces](char* out, size_t room) {
    size_t n = 0;
    EmitLoadText(pieces, [&](const char* text, size_t length) {
      if (n + length > room) return;
      std::memcpy(out + n, text, length);
      n += length;
    });
    return n;
  });
}

bool ReadPasswordFile(const std::string& path, credui::Secret& password, std::string& error, std::string& warning) {
  password.Clear();
  warning.clear();
  int fd = STDIN_FILENO;
  if (path == "-") {
    if (::isatty(STDIN_FILENO)) {
      error = "--password-file -: standard input is a terminal (without a password, tqplay asks when the server "
              "wants one)";
      return false;
    }
  } else {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      error = "--password-file " + path + ": " + std::strerror(errno);
      return false;
    }
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) {
      error = "--password-file " + path + ": not a file";
      return false;
    }
    if (S_ISREG(st.st_mode) && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
      warning = "tqplay: warning: others may read the password file " + path + " (chmod 600 it)";
    }
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      error = "--password-file " + path + ": " + std::strerror(errno);
      return false;
    }
  }
  // Read straight into secret memory: no stream buffer keeps a copy. Up to the first line end.
  int readError = 0;
  password = credui::Secret::Make(kMaxPasswordFileBytes, [fd, &readError](char* out, size_t room) {
    size_t n = 0;
    while (n < room) {
      const ssize_t got = ::read(fd, out + n, room - n);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) readError = errno;
      if (got <= 0) break;
      const bool lineEnd = std::memchr(out + n, '\n', static_cast<size_t>(got)) != nullptr;
      n += static_cast<size_t>(got);
      if (lineEnd) break;
    }
    const void* newline = std::memchr(out, '\n', n);
    size_t length = newline ? static_cast<size_t>(static_cast<const char*>(newline) - out) : n;
    if (length > 0 && out[length - 1] == '\r') --length;
    return length;
  });
  if (fd != STDIN_FILENO) ::close(fd);
  if (readError != 0) {
    password.Clear();
    error = "--password-file " + path + ": " + std::strerror(readError);
    return false;
  }
  return true;
}

}  // namespace tqplay
