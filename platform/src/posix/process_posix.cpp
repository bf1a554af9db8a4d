#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "descriptor.hpp"
#include "system_error_text.hpp"

extern char** environ;

namespace platform {
namespace {

using posix::Descriptor;

[[noreturn]] void fail_to_start(const std::filesystem::path& program, int error_number) {
  const auto text = "无法启动程序 '" + path_to_utf8(program) + "'：" + errno_description(error_number);
  if (error_number == ENOENT) throw ProgramNotFound(text);
  throw ProgramStartFailed(text);
}

struct Pipe {
  Descriptor read_end;
  Descriptor write_end;
};

// Both ends are kept above the standard descriptors: if this process runs with one of them
// closed, a pipe end could otherwise land on 0..2 and be clobbered by the child's dup2.
Pipe make_pipe(const std::filesystem::path& program) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) fail_to_start(program, errno);
  Descriptor first(ends[0]);
  Descriptor second(ends[1]);
  Pipe result;
  for (auto [from, to] : {std::pair{&first, &result.read_end}, std::pair{&second, &result.write_end}}) {
    const int moved = ::fcntl(from->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) fail_to_start(program, errno);
    to->reset(moved);
  }
  return result;
}

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

// Reads whatever both pipes deliver until each reports its end; reading only one of them
// would let a child that fills the other pipe block forever.
void drain(int output_fd, int error_fd, std::string& output, std::string& error) {
  pollfd watched[2] = {{output_fd, POLLIN, 0}, {error_fd, POLLIN, 0}};
  std::string* sinks[2] = {&output, &error};
  char chunk[1 << 16];
  int open_streams = 2;
  while (open_streams > 0) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw ProgramStartFailed("等待子程序输出时出错：" + errno_description(errno));
    }
    for (int i = 0; i < 2; ++i) {
      if (watched[i].fd < 0 || watched[i].revents == 0) continue;
      const ssize_t got = ::read(watched[i].fd, chunk, sizeof chunk);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        watched[i].fd = -1;  // poll ignores negative descriptors
        --open_streams;
        continue;
      }
      sinks[i]->append(chunk, static_cast<std::size_t>(got));
    }
  }
}

int wait_for(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) throw ProgramStartFailed("等待子程序结束时出错：" + errno_description(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Killed by a signal: report it the way shells do, which is never 0.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

}  // namespace

ProcessOutcome run_process(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments) {
  Pipe output = make_pipe(program);
  Pipe error = make_pipe(program);

  SpawnActions actions;
  // The child gets no console input: the user's keystrokes belong to the installer's prompt.
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), output.write_end.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), error.write_end.get(), STDERR_FILENO);

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // posix_spawn, not posix_spawnp: the program is the file at this path, never one found
  // through PATH. glibc reports a failed exec (missing file, no permission) as its result.
  pid_t child = 0;
  const int spawn_error = ::posix_spawn(&child, program.c_str(), actions.get(), nullptr,
                                        argv.data(), environ);
  if (spawn_error != 0) fail_to_start(program, spawn_error);

  output.write_end.reset();
  error.write_end.reset();

  ProcessOutcome outcome;
  try {
    drain(output.read_end.get(), error.read_end.get(), outcome.standard_output,
          outcome.standard_error);
  } catch (...) {
    wait_for(child);
    throw;
  }
  outcome.exit_code = wait_for(child);
  return outcome;
}

}  // namespace platform
