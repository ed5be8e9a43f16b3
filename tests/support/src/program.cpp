// Programs run by tests as separate processes.
#include "tova/test/program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

// Starts child processes directly with posix_spawnp, no shell between, and reports how they ended.
// StartProgram returns a pid at once, for WaitForProgram to wait on or ProgramEnded to poll, while
// RunProgram starts, captures and waits in a single call. Starts go through Spawn, where pid 0
// stands for "not started", and both waiting calls end in Reap, which kills a child that outlasts
// its deadline. An ended child can be collected once, so a pid must not be asked about again after
// its result came back.
extern char** environ;

namespace tova::test {

namespace {

using Clock = std::chrono::steady_clock;

// The name part of an environment entry, with its '=' when it has one.
std::string_view NamePart(std::string_view entry) {
  // Keeping the '=' tells a setting from a bare name: "A=1" gives "A=", "A" gives "A".
  const std::size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq + 1);
}

// argv or envp for posix_spawn: pointers into `texts`, null-terminated.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  // The pointers refer to the strings' own buffers, so `texts` must stay alive and unchanged until
  // the spawn has returned.
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& environment,
            posix_spawn_file_actions_t* actions) {
  if (args.empty()) return 0;
  // Local copies, because argv and envp take pointers to non-const characters.
  std::vector<std::string> a = args, e = EnvironmentWith(environment);
  std::vector<char*> argv = Pointers(a), envp = Pointers(e);
  pid_t pid = 0;
  return posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), envp.data()) == 0 ? pid : 0;
}

}  // namespace

void PrintStacks(pid_t pid) {
  const std::string command = "gdb -p " + std::to_string(pid) + " -batch -ex 'thread apply all bt' 2>&1";
  if (std::FILE* gdb = ::popen(command.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, gdb)) std::fputs(line, stderr);
    ::pclose(gdb);
  }
}

namespace {

// What ended `pid` (its raw wait status) once it has, or it hung past `deadline` and was killed.
std::optional<int> Reap(pid_t pid, Clock::time_point deadline, std::chrono::seconds bound) {
  int status = 0;
  pid_t ended = 0;
  // waitpid gives 0 while the child runs, its pid once it ended and -1 on an error. It is asked
  // before the clock, so a child that has already ended is collected even when the deadline is
  // past.
  while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (ended == 0) {
    ADD_FAILURE() << "process " << pid << " still runs after " << bound.count() << " s: it hangs; its stacks follow";
    // The stacks must be taken before the kill, while there is still a process to attach to.
    PrintStacks(pid);
    ::kill(pid, SIGKILL);
    // This wait blocks until the killed child is collected, leaving no zombie. The status then
    // normally shows SIGKILL, which RunProgram reports as 128 + 9 = 137 and WaitForProgram as -1.
    ended = ::waitpid(pid, &status, 0);
  }
  if (ended != pid) return std::nullopt;
  return status;
}

}  // namespace

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& changes) {
  std::vector<std::string> vars;
  for (const auto& c : changes)
    if (c.find('=') != std::string::npos) vars.push_back(c);
  for (char** e = environ; e && *e; ++e) {
    const std::string_view name = NamePart(*e);
    bool changed = false;
    for (const auto& c : changes) {
      // The change "PATH" matches the inherited "PATH=" (4 + 1 = 5 characters, same start) but not
      // "PATHX=", whose length differs.
      const std::string_view other = NamePart(c);
      // "NAME=" against "NAME=" or the bare "NAME".
      changed = changed || other == name || (other.size() + 1 == name.size() && name.starts_with(other));
    }
    if (!changed) vars.emplace_back(*e);
  }
  return vars;
}

pid_t StartProgram(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                   const std::filesystem::path& log) {
  if (log.empty()) return Spawn(args, environment, nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // O_APPEND keeps what the log already holds. The dup2 must come after this open, since it copies
  // whatever descriptor 1 refers to at that moment.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const pid_t pid = Spawn(args, environment, &actions);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int WaitForProgram(pid_t pid, std::chrono::seconds bound) {
  // Besides meaning a failed start, 0 or a negative pid would make waitpid wait for other children
  // than the one meant.
  if (pid <= 0) return -1;
  const auto status = Reap(pid, Clock::now() + bound, bound);
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

std::optional<int> ProgramEnded(pid_t pid) {
  int status = 0;
  // nullopt covers a child still running as well as a pid that was already collected.
  if (pid <= 0 || ::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ProgramRun RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                      std::chrono::seconds bound) {
  ProgramRun run;
  int pipeFds[2];
  // With O_CLOEXEC the child loses both original pipe ends on exec; the dup2 copies on 1 and 2 do
  // not inherit the flag and stay open.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  const pid_t pid = Spawn(args, environment, &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (pid == 0) {
    ::close(pipeFds[0]);
    return run;
  }
  // The output until the program closes it (it ends) or the bound passes (a program that hangs).
  const auto deadline = Clock::now() + bound;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{pipeFds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, int(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) break;
    // A timeout or an interrupted poll goes back to the top, where the time left is worked out
    // anew.
    if (ready <= 0) continue;
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // 0 is end of file, which comes only when no write end is open any more; hence the parent
    // closes its own right after the spawn.
    if (n <= 0) break;
    run.output.append(buffer, std::size_t(n));
  }
  ::close(pipeFds[0]);
  // Reading and reaping share one deadline, so a program that closes its output but keeps running
  // gets no second full bound.
  if (const auto status = Reap(pid, deadline, bound))
    run.exit = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  return run;
}

}  // namespace tova::test
