// The log's files over the platform's file API: UTF-16 paths, an access list for new files, and
// the checks of an existing file made on the open handle.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/WideString.h"
#include "platform/win/File.h"

namespace {

constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The SIDs of the process's user and of the default owner of what it creates (the
// administrators, for an elevated process).
struct TokenSids {
  std::vector<BYTE> user, owner;
};

TokenSids ProcessSids() {
  TokenSids sids;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return sids;
  auto query = [token](TOKEN_INFORMATION_CLASS what, std::vector<BYTE>& out) {
    DWORD size = 0;
    GetTokenInformation(token, what, nullptr, 0, &size);
    std::vector<BYTE> info(size);
    if (size == 0 || !GetTokenInformation(token, what, info.data(), size, &size)) return;
    PSID sid = what == TokenUser ? reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid
                                 : reinterpret_cast<TOKEN_OWNER*>(info.data())->Owner;
    out.resize(GetLengthSid(sid));
    CopySid(static_cast<DWORD>(out.size()), out.data(), sid);
  };
  query(TokenUser, sids.user);
  query(TokenOwner, sids.owner);
  CloseHandle(token);
  return sids;
}

// Full access for this user, the administrators and the system, and for nobody else; nothing
// inherited from the directory.
struct PrivateSecurity {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  PrivateSecurity() {
    const TokenSids sids = ProcessSids();
    LPWSTR user = nullptr;
    if (sids.user.empty() || !ConvertSidToStringSidW(const_cast<BYTE*>(sids.user.data()), &user)) return;
    const std::wstring sddl = std::wstring(L"D:P(A;;FA;;;") + user + L")(A;;FA;;;BA)(A;;FA;;;SY)";
    LocalFree(user);
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
      attributes.lpSecurityDescriptor = descriptor;
  }
  ~PrivateSecurity() {
    if (descriptor) LocalFree(descriptor);
  }
};

bool OwnedByUs(HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &descriptor) != ERROR_SUCCESS)
    return false;
  const TokenSids sids = ProcessSids();
  const bool ours = owner && ((!sids.user.empty() && EqualSid(owner, const_cast<BYTE*>(sids.user.data()))) ||
                              (!sids.owner.empty() && EqualSid(owner, const_cast<BYTE*>(sids.owner.data()))));
  LocalFree(descriptor);
  return ours;
}

}  // namespace

FileResult FileCreatePrivate(const std::string& path, bool append, FileHandle* file) {
  PrivateSecurity security;
  // Writes of an appending file go to its end (WriteFile at offset ~0); truncation needs write
  // access as well.
  const DWORD access = append ? GENERIC_READ | FILE_WRITE_DATA | FILE_APPEND_DATA | READ_CONTROL : GENERIC_WRITE;
  // CREATE_NEW never follows a link: whatever is at the path, the create fails.
  HANDLE h = CreateFileW(Utf8ToWide(path).c_str(), access, kShare, &security.attributes, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    return e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS ? FileResult::kExists : FileResult::kFailed;
  }
  *file = h;
  return FileResult::kOk;
}

FileResult FileOpenOwn(const std::string& path, FileHandle* file, const char** why) {
  // The link itself, not its target, so that it can be seen and refused.
  HANDLE h = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ | FILE_WRITE_DATA | FILE_APPEND_DATA | READ_CONTROL,
                         kShare, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return FileResult::kGone;  // removed in between
    const DWORD attributes = GetFileAttributesW(Utf8ToWide(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      *why = "it is not a regular file";
      return FileResult::kRefused;
    }
    return FileResult::kFailed;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const char* refusal = nullptr;
  if (!GetFileInformationByHandle(h, &info)) {
    refusal = "it is not a regular file";
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    refusal = "it is a symbolic link";
  } else if (GetFileType(h) != FILE_TYPE_DISK || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
             info.nNumberOfLinks != 1 || !OwnedByUs(h)) {
    refusal = "it is not a regular file of this user with a single link";
  }
  if (refusal) {
    CloseHandle(h);
    *why = refusal;
    return FileResult::kRefused;
  }
  *file = h;
  return FileResult::kOk;
}

bool FileClose(FileHandle file) { return file == INVALID_HANDLE_VALUE || CloseHandle(file); }

bool FileWrite(FileHandle file, const void* data, size_t size) {
  auto* bytes = static_cast<const BYTE*>(data);
  while (size > 0) {
    const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(file, bytes, chunk, &written, nullptr) || written == 0) return false;
    bytes += written;
    size -= written;
  }
  return true;
}

bool FileAppend(FileHandle file, const FilePart* parts, size_t count) {
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += parts[i].size;
  // One write, at the end of the file whoever else appends.
  char stack[8192];
  std::unique_ptr<char[]> heap;
  char* line = stack;
  if (total > sizeof stack) {
    heap.reset(new char[total]);
    line = heap.get();
  }
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(line + at, parts[i].data, parts[i].size);
    at += parts[i].size;
  }
  OVERLAPPED end{};
  end.Offset = 0xFFFFFFFF;
  end.OffsetHigh = 0xFFFFFFFF;
  DWORD written = 0;
  return WriteFile(file, line, static_cast<DWORD>(total), &written, &end) && written == total;
}

ptrdiff_t FileReadAt(FileHandle file, void* buffer, size_t size, int64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  if (ReadFile(file, buffer, chunk, &got, &at)) return got;
  return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

int64_t FileSize(FileHandle file) {
  LARGE_INTEGER size;
  return GetFileSizeEx(file, &size) ? size.QuadPart : -1;
}

bool FileTruncate(FileHandle file) {
  LARGE_INTEGER zero{};
  return SetFilePointerEx(file, zero, nullptr, FILE_BEGIN) && SetEndOfFile(file);
}

bool FileSync(FileHandle file) { return FlushFileBuffers(file); }

// A byte far beyond any content: a lock on the file's bytes would make other processes' appends
// fail while it is held.
void FileLock(FileHandle file) {
  OVERLAPPED at{};
  at.Offset = 0xFFFFFFFE;
  at.OffsetHigh = 0x7FFFFFFF;
  LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at);
}

void FileUnlock(FileHandle file) {
  OVERLAPPED at{};
  at.Offset = 0xFFFFFFFE;
  at.OffsetHigh = 0x7FFFFFFF;
  UnlockFileEx(file, 0, 1, 0, &at);
}

bool FileReplace(const std::string& from, const std::string& to) {
  return MoveFileExW(Utf8ToWide(from).c_str(), Utf8ToWide(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

void FileRemove(const std::string& path) { DeleteFileW(Utf8ToWide(path).c_str()); }
