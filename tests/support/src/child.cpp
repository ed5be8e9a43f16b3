// Test programs that run one of their own tests in a child process.
#include "tova/test/child.h"

#include <grp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tova/test/program.h"

namespace tova::test {

pid_t StartTestInChild(const std::string& name, const std::vector<std::string>& environment, std::optional<uid_t> uid) {
  std::vector<std::string> vars = EnvironmentWith(environment);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=" + name;
  char self[] = "/proc/self/exe";
  char* argv[] = {self, filter.data(), nullptr};
  pid_t pid = 0;
  if (!uid) return posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()) == 0 ? pid : 0;
  // Everything the child needs is made before the fork: between fork and exec it only changes its
  // account and runs the program.
  pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(*uid, *uid, *uid) != 0 || setresuid(*uid, *uid, *uid) != 0) _exit(97);
    execve(self, argv, envp.data());
    _exit(98);
  }
  return pid < 0 ? 0 : pid;
}

int WaitForChild(pid_t pid) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunTestInChild(const std::string& name, const std::vector<std::string>& environment) {
  return WaitForChild(StartTestInChild(name, environment));
}

}  // namespace tova::test
