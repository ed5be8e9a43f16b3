// Test programs that run one of their own tests in a child process.
#include "tova/test/child.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>

extern char** environ;

namespace tova::test {

int RunTestInChild(const std::string& name, const std::vector<std::string>& environment) {
  std::vector<std::string> vars = environment;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    const std::size_t n = eq ? std::size_t(eq - *e) + 1 : std::strlen(*e);
    bool replaced = false;
    for (const auto& v : environment) replaced = replaced || v.compare(0, n, *e, n) == 0;
    if (!replaced) vars.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=" + name;
  char self[] = "/proc/self/exe";
  char* argv[] = {self, filter.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tova::test
