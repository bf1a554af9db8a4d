#include "windows_errors.hpp"

#include <windows.h>

#include "handle.hpp"
#include "system_error_text.hpp"

namespace platform {
namespace {

constexpr long status_delete_pending = static_cast<long>(0xC0000056L);

// The NT status behind the last error, which alone tells a file being deleted from a plain
// refusal of access (both are ERROR_ACCESS_DENIED). ntdll is in every process; it is looked
// up rather than imported, so the programs import only the usual DLLs.
long last_nt_status() {
  using Query = long(WINAPI*)();
  static const Query query = [] {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    const FARPROC found = ntdll != nullptr ? ::GetProcAddress(ntdll, "RtlGetLastNtStatus") : nullptr;
    // Through void(*)(), the one function type a cast to any other is not warned about.
    return reinterpret_cast<Query>(reinterpret_cast<void (*)()>(found));
  }();
  return query != nullptr ? query() : 0;
}

bool is_hold(unsigned long error_code) {
  return error_code == ERROR_SHARING_VIOLATION || error_code == ERROR_LOCK_VIOLATION;
}

// Whether a failure with `error_code` came from another program holding one of the files.
// Access refused is one only when the file cannot be opened for deletion because someone
// holds it, or because it is being deleted.
bool held_by_another_program(unsigned long error_code, std::initializer_list<std::filesystem::path> concerned) {
  if (is_hold(error_code)) return true;
  if (error_code != ERROR_ACCESS_DENIED) return false;
  for (const auto& path : concerned) {
    const Handle probe(::CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (probe.valid()) {
      // Some systems (Wine) open a file that is being deleted, and say so only when asked.
      FILE_STANDARD_INFO standard{};
      if (::GetFileInformationByHandleEx(probe.get(), FileStandardInfo, &standard, sizeof standard) &&
          standard.DeletePending)
        return true;
      continue;
    }
    const DWORD probe_error = ::GetLastError();
    if (is_hold(probe_error)) return true;
    if (probe_error == ERROR_ACCESS_DENIED && last_nt_status() == status_delete_pending) return true;
  }
  return false;
}

}  // namespace

bool is_not_found(unsigned long error_code) {
  return error_code == ERROR_FILE_NOT_FOUND || error_code == ERROR_PATH_NOT_FOUND;
}

// No subject is passed on, so naming the file is left to `before` and `after`.
FileError file_error(unsigned long error_code, const std::string& before, const std::string& after) {
  return FileError(is_not_found(error_code) ? FileErrorKind::not_found : FileErrorKind::other,
                   before + system_error_text(error_code) + after);
}

HeldAttempt try_while_held(const std::function<bool()>& attempt,
                           std::initializer_list<std::filesystem::path> concerned) {
  constexpr DWORD poll_ms = 100;
  const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(held_file_patience_ms);
  for (;;) {
    if (attempt()) return {};
    const DWORD error_code = ::GetLastError();
    const bool held = held_by_another_program(error_code, concerned);
    if (!held || ::GetTickCount64() >= deadline) return {error_code, held};
    ::Sleep(poll_ms);
  }
}

FileError held_attempt_error(const HeldAttempt& attempt, const std::string& before, const std::string& after) {
  if (attempt.held) return FileError(FileErrorKind::other, before + std::string(held_file_advice));
  return file_error(attempt.error_code, before, after);
}

}  // namespace platform
