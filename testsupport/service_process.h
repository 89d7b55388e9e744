#pragma once
// The ombrel-service program as a child process, for the tests that run the shipped binary: its
// standard output is read line by line, its standard error is captured or passed through, and it
// is killed if it still runs when this goes.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace ombrel::test {

class ServiceProcess {
 public:
  enum class Errors { captured, passedThrough };

  // Starts `program` with `args`. Throws std::runtime_error when it cannot be started.
  ServiceProcess(const std::string& program, std::vector<std::string> args,
                 Errors errors = Errors::captured);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // One line of standard output, waiting at most `limit` (what there is when it passes).
  std::string readLine(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The first line of standard output that starts with `prefix`, without it, skipping other
  // lines; empty when none came within `limit`.
  std::string awaitLine(const std::string& prefix,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));
  // What the program wrote to standard error so far (captured only).
  std::string readErrors();
  // Exit status (128 + signal number when a signal ended it), or -1 if the program did not end
  // within `limit`.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  void signal(int sig);

 private:
  pid_t _pid = -1;
  int _out = -1;
  int _err = -1;
  bool _exited = false;
  bool _outClosed = false;
};

}  // namespace ombrel::test
