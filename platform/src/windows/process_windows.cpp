#include <windows.h>

#include <thread>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "command_line.hpp"
#include "handle.hpp"
#include "system_error_text.hpp"

namespace platform {
namespace {

// A pipe whose write end the child inherits and whose read end stays with us.
struct Pipe {
  Handle read_end;
  Handle write_end;
};

void open_pipe(Pipe& pipe) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!::CreatePipe(pipe.read_end.out(), pipe.write_end.out(), &inheritable, 0) ||
      !::SetHandleInformation(pipe.read_end.get(), HANDLE_FLAG_INHERIT, 0))
    throw ProgramStartFailed("无法创建管道: " + system_error_text(::GetLastError()));
}

std::string drain(HANDLE read_end) {
  std::string text;
  char chunk[1 << 16];
  for (;;) {
    DWORD got = 0;
    // ERROR_BROKEN_PIPE is the normal end: the child closed its side.
    if (!::ReadFile(read_end, chunk, sizeof chunk, &got, nullptr) || got == 0) break;
    text.append(chunk, got);
  }
  return text;
}

}  // namespace

ProcessOutcome run_process(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments) {
  // The full path, so that Windows starts exactly this file and consults no search path.
  std::error_code ignored;
  const auto full_path = std::filesystem::absolute(program, ignored);
  const std::wstring application = (full_path.empty() ? program : full_path).native();
  std::wstring command_line = windows_command_line(arguments);

  Pipe output;
  Pipe error;
  open_pipe(output);
  open_pipe(error);
  // The child gets no input: it must never wait for a key on our console.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle no_input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inheritable, OPEN_EXISTING, 0, nullptr));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = no_input.get();
  startup.hStdOutput = output.write_end.get();
  startup.hStdError = error.write_end.get();
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0,
                        nullptr, nullptr, &startup, &started)) {
    const DWORD error_code = ::GetLastError();
    const auto name = path_to_utf8(program);
    if (error_code == ERROR_FILE_NOT_FOUND || error_code == ERROR_PATH_NOT_FOUND)
      throw ProgramNotFound(system_error_text(error_code, name) + " - " + name);
    // Windows words a folder in the program's place vaguely (or, under Wine, as a bad handle).
    const DWORD attributes = ::GetFileAttributesW(application.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      throw ProgramStartFailed("这是一个目录，不是程序 - " + name);
    throw ProgramStartFailed(system_error_text(error_code, name) + " - " + name);
  }
  Handle process(started.hProcess);
  Handle thread(started.hThread);
  // Only the child may hold the write ends now, or our reads would never see the end.
  output.write_end.close();
  error.write_end.close();
  no_input.close();

  // Both streams at once: a child that fills one pipe while we wait on the other would
  // otherwise block for ever.
  ProcessOutcome outcome;
  std::thread error_reader([&] { outcome.standard_error = drain(error.read_end.get()); });
  outcome.standard_output = drain(output.read_end.get());
  error_reader.join();

  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD exit_code = 0;
  ::GetExitCodeProcess(process.get(), &exit_code);
  outcome.exit_code = static_cast<int>(exit_code);
  return outcome;
}

}  // namespace platform
