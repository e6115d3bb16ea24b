// Checks of the Windows side of the platform layer, run under Wine before the graph host: where
// the Linux stand-ins have their unit tests, this is what the same shapes do on the platform's
// own services (UTF-16 text, the registry, BCrypt, kernel events, Winsock's wake-up, the log's
// files and their rotation, modules' version resources). The argument, when given, is the
// module's path, whose own version resource is read. Exits 0 when every check passed.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "log/ComponentVersion.h"
#include "log/Log.h"
#include "platform/com/ClassFactory.h"
#include "platform/com/CoCreate.h"
#include "platform/com/WideString.h"
#include "platform/crypto/Crypto.h"
#include "platform/registry/Registry.h"
#include "platform/sock/Socket.h"
#include "platform/win/Event.h"
#include "platform/win/File.h"
#include "platform/win/Paths.h"
#include "platform/win/VersionInfo.h"
#include "rtsp/cMD5.h"

namespace {

// Raised by Check and read once at the end of main, where anything above zero turns into exit code
// 1. A plain int is enough because the checks run one after another on the main thread.
int g_failures = 0;

// A failure is counted and printed but does not stop the run, so a caller whose next steps depend
// on the result must test it again and return by itself, as RegistryCalls does when its key cannot
// be created.
void Check(bool ok, const char* what, const std::string& detail = {}) {
  if (ok) return;
  ++g_failures;
  std::printf("  FAILED: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
}

// Two lowercase digits per byte with the leading zero kept, so 0x0a gives "0a" and a digest can be
// compared with its usual written form. The third char of pair is for the terminator.
std::string Hex(const uint8_t* bytes, size_t size) {
  std::string out;
  char pair[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    out += pair;
  }
  return out;
}

void Text() {
  std::printf("text\n");
  // a, e acute, euro, and a character beyond the BMP (a surrogate pair in UTF-16).
  const std::string utf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  const std::wstring wide = Utf8ToWide(utf8);
  // Ten bytes become five UTF-16 units. The last four bytes are U+1F600: less 0x10000 that is
  // 0xF600, whose upper ten bits (0x3D) give 0xD83D and lower ten (0x200) give 0xDE00.
  Check(wide == std::wstring{L'a', 0xE9, 0x20AC, 0xD83D, 0xDE00}, "UTF-8 to UTF-16 with a surrogate pair");
  Check(WideToUtf8(wide) == utf8, "UTF-16 back to the same UTF-8");
  // The x and y on either side show that only the bad unit is replaced and the text around it
  // survives.
  Check(WideToUtf8(std::wstring{L'x', 0xD800, L'y'}) == "x\xEF\xBF\xBDy", "a lone surrogate becomes U+FFFD");
  Check(WideToUtf8(std::wstring{0xDE00, 0xD83D}) == "\xEF\xBF\xBD\xEF\xBF\xBD", "a reversed pair is two U+FFFD");
}

void Crypto() {
  std::printf("crypto\n");
  uint8_t md5[kMd5Bytes];
  // The order around && matters: md5 is uninitialised until the digest succeeds, so it is turned
  // into hex only after that.
  Check(Md5Digest("abc", 3, md5) && Hex(md5, sizeof md5) == "900150983cd24fb0d6963f7d28e17f72", "MD5 of abc");
  Check(Md5Digest("", 0, md5) && Hex(md5, sizeof md5) == "d41d8cd98f00b204e9800998ecf8427e", "MD5 of nothing");
  uint8_t sha[kSha256Bytes];
  Check(Sha256Digest("abc", 3, sha) &&
            Hex(sha, sizeof sha) == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
        "SHA-256 of abc");
  cMD5 digest;
  // Wrapping the result in std::string makes == compare characters rather than pointers. The
  // expected text is the one Md5Digest gave for the same input, so the two MD5 routes must agree.
  Check(std::string(digest.HexDigest("abc")) == "900150983cd24fb0d6963f7d28e17f72", "cMD5");
  uint8_t a[16] = {}, b[16] = {};
  // Both buffers start as zeros, so a call that reported success without filling them would leave
  // them equal and fail here. Two real 16-byte draws match with a chance of about 1 in 2^128.
  Check(RandomBytes(a, sizeof a) && RandomBytes(b, sizeof b) && std::memcmp(a, b, sizeof a) != 0, "random bytes");
}

void RegistryCalls() {
  std::printf("registry\n");
  // The process id gives each run a key of its own, which is what lets the next check insist on a
  // newly created one. The literal is split after \xBC because the f that follows is a hex digit
  // and would be read as part of the escape.
  const std::string path = "Software\\Tarq Test\\Pr\xC3\xBC" "fung " + std::to_string(GetCurrentProcessId());
  HKEY key = nullptr;
  DWORD disposition = 0;
  LONG rc = RegCreateKeyEx(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                           &disposition);
  Check(rc == ERROR_SUCCESS && disposition == REG_CREATED_NEW_KEY, "a new key with a UTF-8 name");
  // Everything below needs an open key.
  if (rc != ERROR_SUCCESS) return;
  const std::string text = "Gr\xC3\xBC\xC3\x9F" "e";  // 7 bytes, 5 characters
  Check(RegSetValueEx(key, "Gru\xC3\x9F", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                      static_cast<DWORD>(text.size() + 1)) == ERROR_SUCCESS,
        "a REG_SZ value");
  // The stored text needs 8 bytes with its terminator, so 4 are too few. The x marks reveal a
  // partial copy.
  char small[4] = {'x', 'x', 'x', 'x'};
  DWORD type = 0, size = sizeof small;
  rc = RegQueryValueEx(key, "Gru\xC3\x9F", nullptr, &type, reinterpret_cast<BYTE*>(small), &size);
  // The size asked for must be 8, the UTF-8 bytes with terminator, and not the 12 bytes that five
  // characters and a terminator take in UTF-16.
  Check(rc == ERROR_MORE_DATA && size == text.size() + 1 && small[0] == 'x',
        "too small a buffer: the UTF-8 size needed, the buffer untouched", std::to_string(size));
  char room[64] = {};
  // The size goes in as the buffer's capacity and comes out as the bytes used or needed, so it has
  // to be set again before each query.
  size = sizeof room;
  rc = RegQueryValueEx(key, "Gru\xC3\x9F", nullptr, &type, reinterpret_cast<BYTE*>(room), &size);
  Check(rc == ERROR_SUCCESS && type == REG_SZ && size == text.size() + 1 && text == room, "the text back as UTF-8");
  // Stored unterminated, read back terminated.
  Check(RegSetValueEx(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>("plain"), 5) == ERROR_SUCCESS,
        "the default value");
  size = sizeof room;
  rc = RegQueryValueEx(key, "", nullptr, &type, reinterpret_cast<BYTE*>(room), &size);
  // Five bytes were stored without a terminator and six come back. A null name when writing and an
  // empty one when reading both mean the key's default value.
  Check(rc == ERROR_SUCCESS && size == 6 && std::string(room) == "plain", "the default value terminated");
  const DWORD number = 15000;
  RegSetValueEx(key, "net_timeout", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
  DWORD read = 0;
  size = sizeof read;
  rc = RegQueryValueEx(key, "net_timeout", nullptr, &type, reinterpret_cast<BYTE*>(&read), &size);
  Check(rc == ERROR_SUCCESS && type == REG_DWORD && read == 15000, "a REG_DWORD value");
  std::vector<std::string> names;
  // The index runs until a call fails, and nothing may be added or deleted meanwhile or the
  // indexes would shift. The length is set anew on each pass because the call overwrites it with
  // the name's length, without the terminator.
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD length = sizeof name;
    if (RegEnumValue(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, length);
  }
  bool found = false;
  for (const std::string& n : names) found = found || n == "Gru\xC3\x9F";
  // Three values were written: the default one, which enumerates with an empty name, the text and
  // net_timeout. An enumeration that broke off early would show as a lower count.
  Check(names.size() == 3 && found, "the value names enumerated as UTF-8");
  RegCloseKey(key);
  // Deletes from the common parent down, so subkeys left by a run that ended early go as well.
  Check(RegDeleteTree(HKEY_CURRENT_USER, "Software\\Tarq Test") == ERROR_SUCCESS, "the test keys deleted");
  Check(RegOpenKeyEx(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) == ERROR_FILE_NOT_FOUND, "gone");
}

// An object of this process's own class, made by COM through a registered class object.
class Widget final : public CUnknown, public IPersist {
 public:
  static constexpr CLSID kClsid = MakeGuid("7C3A21E4-5B6D-4F80-9A1C-2E4F6B8D0A13");
  explicit Widget(IUnknown* outer) : CUnknown(outer) {}
  // Has the shape the factory template expects of a creation function. The result parameter stays
  // unnamed because this constructor reports no error.
  static CUnknown* Create(IUnknown* outer, HRESULT*) { return new Widget(outer); }
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** out) override {
    // The cast selects the IPersist base, whose address differs from that of the CUnknown base.
    // Other interface ids are left to CUnknown.
    if (iid == IID_IPersist) return GetInterface(static_cast<IPersist*>(this), out);
    return CUnknown::NonDelegatingQueryInterface(iid, out);
  }
  STDMETHOD(GetClassID)(CLSID* clsid) override {
    *clsid = kClsid;
    return S_OK;
  }
};

void ClassObjects() {
  std::printf("class objects\n");
  // Static, so that the address given to the factory stays valid after this function returns.
  static const CFactoryTemplate kTemplate = {L"Widget", &Widget::kClsid, &Widget::Create, nullptr};
  auto factory = MakeComObject<CClassFactory>(&kTemplate);
  Check(SUCCEEDED(RegisterInprocFactory(Widget::kClsid, factory.Get())), "a factory registered with COM");
  ComPtr<IPersist> made;
  // Goes through COM's own lookup by class id instead of calling the factory directly, so it works
  // only if the registration took effect.
  HRESULT hr = CoCreateInstance(Widget::kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IPersist,
                                made.ReleaseAndGetVoidAddress());
  CLSID clsid{};
  Check(SUCCEEDED(hr) && SUCCEEDED(made->GetClassID(&clsid)) && clsid == Widget::kClsid, "made by CoCreateInstance");
  made.Reset();
  // Evaluated left to right: the first call removes the registration, and the second must answer
  // S_FALSE because nothing is left to remove.
  Check(RevokeInprocFactory(Widget::kClsid) == S_OK && RevokeInprocFactory(Widget::kClsid) == S_FALSE, "revoked once");
  hr = CoCreateInstance(Widget::kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IPersist, made.ReleaseAndGetVoidAddress());
  Check(hr == REGDB_E_CLASSNOTREG, "unknown once revoked");
}

void Events() {
  std::printf("events\n");
  Event automatic(false), manual(true);
  automatic.Set();
  // Looked at twice because a look that waited on the event would reset it, and the second would
  // then find it unset.
  Check(automatic.IsSet() && automatic.IsSet(), "a look does not consume an auto-reset event");
  Check(automatic.Wait(0) && !automatic.Wait(0), "a wait consumes it");
  manual.Set();
  automatic.Set();
  // Both events are set here. The wait reports index 0 and resets only the automatic one, which is
  // why the same call next reports index 1.
  Check(Event::WaitAny(automatic, manual, 0) == WAIT_OBJECT_0, "the lowest set event wins");
  Check(Event::WaitAny(automatic, manual, 0) == WAIT_OBJECT_0 + 1, "then the manual one, still set");
  manual.Reset();
  const DWORD started = GetTickCount();
  // With both events unset the wait has to run its full time. The limit is 40 rather than 50 ms
  // because the tick count advances in coarse steps, and the unsigned subtraction stays right if
  // the count wraps.
  Check(Event::WaitAny(automatic, manual, 50) == WAIT_TIMEOUT && GetTickCount() - started >= 40, "a bounded wait");
}

void Wakeup() {
  std::printf("socket wake-up\n");
  SocketWakeup wakeup;
  Check(!wakeup.WaitFor(std::chrono::milliseconds(0)), "not signalled at first");
  wakeup.Signal();
  // Signalled twice before a single Drain, which must clear both: signals do not add up to several
  // wake-ups.
  wakeup.Signal();
  Check(wakeup.WaitFor(std::chrono::milliseconds(10)), "signalled");
  wakeup.Drain();
  Check(!wakeup.WaitFor(std::chrono::milliseconds(0)), "drained");
  Check(IsIpAddressText("127.0.0.1") && IsIpAddressText("::1") && !IsIpAddressText("cam.example.com"),
        "address literals");
  SocketHandle s = SocketOpen(AF_INET, SOCK_STREAM);
  Check(s != kNoSocket, "a socket");
  sockaddr_in nowhere{};
  nowhere.sin_family = AF_INET;
  nowhere.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  nowhere.sin_port = 0;
  // Port 0 cannot be connected to: the error comes back with its errno name.
  const int rc = SocketConnect(s, reinterpret_cast<sockaddr*>(&nowhere), sizeof nowhere);
  // Read straight after the connect, before another socket call can replace the error.
  const int error = SocketError();
  // Winsock's own codes start at 10000, such as 10061 for a refused connection, so a smaller
  // non-zero value shows that the code was translated.
  Check(rc != 0 && error != 0 && error < 10000, "a failed connect reports an errno value", std::to_string(error));
  SocketClose(s);
}

void Paths() {
  std::printf("paths\n");
  // The single-dot step is dropped and the drive letter keeps its case.
  Check(MapWindowsPath("c:\\logs\\.\\filter.log") == "c:\\logs\\filter.log", "a drive path");
  Check(MapWindowsPath("C:/logs//filter.log") == "C:\\logs\\filter.log", "slashes");
  // In order: a step to the parent, a network share, two paths without a drive, one relative to
  // the drive's current directory, and an empty one. An empty result is how a refusal is reported.
  for (const char* refused : {"c:\\logs\\..\\x.log", "\\\\server\\share\\x.log", "\\x.log", "/x.log", "c:x.log", ""})
    Check(MapWindowsPath(refused).empty(), "refused", refused);
  Check(IsAbsoluteLocalPath("c:\\x.log") && !IsAbsoluteLocalPath("x.log"), "absolute paths");
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadWhole(const std::string& path) {
  std::string out;
  // The sharing flags let this open succeed while another handle still has the file open for
  // writing; without FILE_SHARE_WRITE Windows would refuse it.
  HANDLE h = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return out;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
  CloseHandle(h);
  return out;
}

void LogFiles() {
  std::printf("log files\n");
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  // GetTempPathW returns a path that ends in a backslash, so no separator is added.
  const std::string dir = WideToUtf8(temp) + "tq-log-" + std::to_string(GetCurrentProcessId());
  // Neither this directory nor the sub below it exists yet, so two levels have to be made. The
  // last part must be left alone, since it is created as a file next.
  const std::string path = dir + "\\sub\\filter.log";
  Check(CreateParentDirectories(path), "the log's directories");

  FileHandle file = kNoFile;
  Check(FileCreatePrivate(path, true, &file) == FileResult::kOk, "a new private file");
  const FilePart part{"one\n", 4};
  Check(FileAppend(file, &part, 1) && FileSize(file) == 4, "an append");
  FileHandle again = kNoFile;
  Check(FileCreatePrivate(path, true, &again) == FileResult::kExists, "a second create finds it");
  const char* why = "";
  const FileResult reopened = FileOpenOwn(path, &again, &why);
  Check(reopened == FileResult::kOk, "our own file opens again", why);
  // The second handle may be used only when the open succeeded.
  if (reopened == FileResult::kOk) {
    const FilePart other{"two\n", 4};
    // Written through a second handle while the first is still open. The next append on the first
    // handle must then land at offset 8, after this line, and not at offset 4 where its own last
    // write ended.
    FileAppend(again, &other, 1);
    FileClose(again);
  }
  FileLock(file);
  Check(FileAppend(file, &part, 1), "appends go on under the rotation lock");
  FileUnlock(file);
  char head[4] = {};
  // Three bytes are read into four zeroed ones, which leaves the terminator in place.
  Check(FileReadAt(file, head, 3, 0) == 3 && std::string(head) == "one", "a read at the start");
  FileClose(file);
  Check(ReadWhole(path) == "one\ntwo\none\n", "every line in order", ReadWhole(path));
  Check(FileOpenOwn(dir, &again, &why) == FileResult::kRefused, "a directory is refused");
  Check(FileOpenOwn(dir + "\\none.log", &again, &why) == FileResult::kGone, "a missing file is gone");

  // The log itself: header, lines, rotation into the numbered copy at 1000 bytes.
  Log log;
  const std::string logPath = dir + "\\rotated.log";
  log.SetIdentity("TarqRTPSrcFilterEmb", 0);
  log.SetFile(logPath.c_str(), 2, 1, 2);
  Check(log.FilePath() == logPath, "the log's file", log.FilePath());
  // Ten lines with 100 filler characters each, plus their prefixes, come to more than 1000 bytes,
  // so the file must rotate before the loop ends, and what follows the rotation stays under the
  // limit.
  const std::string filler(100, 'x');
  for (int i = 0; i < 10; ++i) {
    // A line is written only if Check hands out a guard, and the guard lives just for that one
    // line.
    if (auto guard = log.Check(2, 3, 1, "PlatformCheck")) guard.Write("line %d %s", i, filler.c_str());
  }
  const std::string current = ReadWhole(logPath), backup = ReadWhole(logPath + " 0.log");
  // Searching backwards from position 0 can match only at the start, so this tests how the file
  // begins.
  Check(backup.rfind("Log File (#0)\n", 0) == 0 && backup.size() > 1000, "the first copy holds what rotated",
        std::to_string(backup.size()));
  Check(current.rfind("Log File (#1)\n", 0) == 0 && current.size() < 1000, "the file starts again for copy 1",
        current.substr(0, 200));
  Check(current.find(":_:[1] - PlatformCheck - line 9 ") != std::string::npos, "the last line, as it was built");
  log.ResetForTest();

  for (const char* name : {"\\sub\\filter.log", "\\rotated.log", "\\rotated.log 0.log", "\\rotated.log 1.log"})
    DeleteFileW(Utf8ToWide(dir + name).c_str());
  // RemoveDirectoryW takes only empty directories, hence files first, then sub, then its parent.
  // Results are ignored, as some of the names may not exist.
  RemoveDirectoryW(Utf8ToWide(dir + "\\sub").c_str());
  RemoveDirectoryW(Utf8ToWide(dir).c_str());
}

// A class id registered for the check only, with `module` as its in-process server.
constexpr CLSID kVersionedClass = MakeGuid("2B7E4C19-A0D3-4F5E-8C61-9D2A7B3E5F04");

// Writes the module's path as the default value of the class's InprocServer32 key. An existing key
// is opened rather than refused, so a second call replaces the module, which VersionResources
// relies on.
bool RegisterClassModule(const std::string& module) {
  const std::string path = "CLSID\\" + GuidToString(kVersionedClass) + "\\InprocServer32";
  HKEY key = nullptr;
  if (RegCreateKeyEx(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  const LONG rc = RegSetValueEx(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(module.c_str()),
                                static_cast<DWORD>(module.size() + 1));
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

void VersionResources(const std::string& module) {
  std::printf("version resources\n");
  // Comes from this program's own build, so the module passed in must carry the same version.
  const std::string wanted = TQ_MODULE_VERSION;
  std::string text;
  Check(ReadModuleFileVersion(module, text) == VersionInfoResult::kOk && text == wanted,
        "the module's FileVersion from its version resource", text);
  uint64_t version = 0;
  Check(ReadComponentVersion(kVersionedClass, version) == ComponentStatus::kNotRegistered, "a class not registered");
  // Even a requirement of 0 is not met by an absent class, so missing stays distinct from too old.
  Check(CheckComponentVersion(0, kVersionedClass) == kComponentMissing, "missing when not registered");
  if (!RegisterClassModule(module)) {
    Check(false, "the check's class registered");
    return;
  }
  std::string registered;
  Check(ReadComponentVersion(kVersionedClass, version, &registered) == ComponentStatus::kInstalled &&
            ComponentVersionText(version) == wanted && registered == module,
        "the registered module's version", ComponentVersionText(version));
  // The first argument is the version required, and version now holds the one installed. The three
  // calls ask for exactly that, one less and one more, which tests both sides of the boundary.
  Check(CheckComponentVersion(version, kVersionedClass) == S_OK, "equal is enough");
  Check(CheckComponentVersion(version - 1, kVersionedClass) == S_OK, "newer is enough");
  Check(CheckComponentVersion(version + 1, kVersionedClass) == kComponentTooOld, "older");
  // Read as data: the module was never loaded into this process.
  Check(GetModuleHandleW(Utf8ToWide(module).c_str()) == nullptr, "the module not loaded");
  // This program carries no version resource.
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  // The same class is now pointed at this executable. Reading it reports unreadable, while the
  // comparison folds that into missing, even with 0 required.
  Check(RegisterClassModule(WideToUtf8(self)) &&
            ReadComponentVersion(kVersionedClass, version) == ComponentStatus::kUnreadable &&
            CheckComponentVersion(0, kVersionedClass) == kComponentMissing,
        "a module without a version resource counts as missing");
  Check(RegDeleteTree(HKEY_CLASSES_ROOT, ("CLSID\\" + GuidToString(kVersionedClass)).c_str()) == ERROR_SUCCESS,
        "the check's class deleted");
}

}  // namespace

int main(int argc, char** argv) {
  // Unbuffered, so that if the process dies the last heading printed shows which group it was in.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // Must come before ClassObjects, which creates objects through COM.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ClassObjects();
  Text();
  Crypto();
  RegistryCalls();
  Events();
  Wakeup();
  Paths();
  LogFiles();
  // Without an argument the version checks are skipped, and the run can still pass.
  if (argc > 1) VersionResources(argv[1]);
  CoUninitialize();
  std::printf("%s\n", g_failures == 0 ? "platform checks passed" : "platform checks FAILED");
  return g_failures == 0 ? 0 : 1;
}
