/*
 * Builds an xdg-open command line for a URL and starts it with posix_spawnp, which searches PATH
 * for the program. A detached thread then reaps the child.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/browser.h"

// Passed to posix_spawnp so the child inherits the host's environment.
extern char** environ;

namespace corvelle::platform {

Command BrowserCommand(const std::string& url) { return {"xdg-open", {url}}; }

Status StartDetached(const Command& command) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const std::string& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  // posix_spawnp requires argv to end with a null pointer.
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, standard output becomes a copy of standard error, so all of the command's output
  // lands on the host's standard error.
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, command.program.c_str(), &actions, nullptr,
                               argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number rather than setting errno, so err is passed on directly.
  if (err != 0) return Error::FromErrno("exec: " + command.program, err);
  // Reap the child whenever it ends, so it never lingers as a zombie.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return Ok();
}

}  // namespace corvelle::platform
