#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix_console.h"
#include "platform/process.h"

extern char** environ;

namespace isp {

namespace {

class PosixChild final : public ChildProcess {
public:
  PosixChild(pid_t pid, int fd) : pid_(pid), output_(MakeFdInput(fd, true)) {}
  ~PosixChild() override { wait(); }
  InputStream& output() override { return *output_; }
  void requestStop() override {
    if (!waited_) ::kill(pid_, SIGTERM);
  }
  std::optional<int> wait() override {
    if (!waited_) {
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      waited_ = true;
      if (WIFEXITED(st)) status_ = WEXITSTATUS(st);
    }
    return status_;
  }

private:
  pid_t pid_;
  std::unique_ptr<InputStream> output_;
  bool waited_ = false;
  std::optional<int> status_;
};

} // namespace

std::unique_ptr<ChildProcess> StartChild(const std::string& program,
                                         const std::vector<std::string>& args) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return nullptr;
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    return nullptr;
  }
  return std::make_unique<PosixChild>(pid, pipeFds[0]);
}

} // namespace isp
