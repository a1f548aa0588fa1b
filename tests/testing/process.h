// Running the real agent binary as a child process in tests.
#ifndef CORVELLE_TESTS_TESTING_PROCESS_H_
#define CORVELLE_TESTS_TESTING_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvelle::testing {

// The agent binary built with the tests.
std::string AgentBinary();

// A free TCP port on 127.0.0.1 (bound and released; good enough for tests).
std::uint16_t FreePort();

// A child process with its standard output and standard error captured in
// files. The environment is the test's own plus `env` (an empty value unsets
// the variable). Killed with SIGKILL if still running when destroyed.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Waits for the exit; the exit status, 128 + signal for a signal, or
  // nothing when the timeout passed first.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard error contains the text (the log is JSON lines).
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_path_;
  std::string err_path_;
};

}  // namespace corvelle::testing

#endif  // CORVELLE_TESTS_TESTING_PROCESS_H_
