// The console interrupt as a cancellation signal.
#ifndef CORVELLE_PLATFORM_INTERRUPT_H_
#define CORVELLE_PLATFORM_INTERRUPT_H_

#include <stop_token>
#include <thread>

namespace corvelle::platform {

// While it lives, the console interrupt (Ctrl-C; on Linux also SIGTERM, the
// way the system asks a process to stop) fires the stop source instead of
// ending the process; repeated interrupts are absorbed. Create it on the main
// thread before any other thread exists, so that no thread takes the signal
// the default way. Not copyable; the destructor releases the registration.
class ConsoleInterrupt {
 public:
  explicit ConsoleInterrupt(std::stop_source source);
  ~ConsoleInterrupt();
  ConsoleInterrupt(const ConsoleInterrupt&) = delete;
  ConsoleInterrupt& operator=(const ConsoleInterrupt&) = delete;

 private:
  std::stop_source source_;
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  std::thread watcher_;
};

}  // namespace corvelle::platform

#endif  // CORVELLE_PLATFORM_INTERRUPT_H_
