#include "service_process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

extern char** environ;

namespace ombrel::test {

ServiceProcess::ServiceProcess(const std::string& program, std::vector<std::string> args,
                               Errors errors) {
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const bool captureErrors = errors == Errors::captured;
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (pipe(out) != 0 || (captureErrors && pipe(err) != 0)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  if (captureErrors) {
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, err[0]);
  }
  const int spawned = posix_spawn(&_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (captureErrors) close(err[1]);
  _out = out[0];
  _err = err[0];
  if (spawned != 0) {
    close(_out);
    if (_err >= 0) close(_err);
    throw std::runtime_error("spawn failed");
  }
}

ServiceProcess::~ServiceProcess() {
  if (_pid > 0 && !_exited) {
    kill(_pid, SIGKILL);
    waitpid(_pid, nullptr, 0);
  }
  close(_out);
  if (_err >= 0) close(_err);
}

std::string ServiceProcess::readLine(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string line;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{_out, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char c;
    if (read(_out, &c, 1) != 1) {
      _outClosed = true;
      break;
    }
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

std::string ServiceProcess::awaitLine(const std::string& prefix, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (auto now = std::chrono::steady_clock::now(); now < end && !_outClosed;
       now = std::chrono::steady_clock::now()) {
    const std::string line =
        readLine(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return {};
}

std::string ServiceProcess::readErrors() {
  std::string text;
  if (_err < 0) return text;
  char buffer[512];
  pollfd p{_err, POLLIN, 0};
  while (poll(&p, 1, 100) > 0) {
    const ssize_t n = read(_err, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

int ServiceProcess::wait(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(_pid, &status, WNOHANG) == _pid) {
      _exited = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void ServiceProcess::signal(int sig) {
  kill(_pid, sig);
}

}  // namespace ombrel::test
