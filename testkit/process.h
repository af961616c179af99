// Helpers for end-to-end tests: run the real programs, wait for what they
// do (files, sockets, exits) and read their files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testkit {

using namespace std::chrono_literals;

// Absolute path of a program built by this project.
std::string ProgramPath(const std::string& name);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  // User and system time the program used: unlike the wall time, it does not
  // grow when the machine is busy, so tests bound it where a run must end quickly.
  double cpuSeconds = 0;
};

// Runs a program to its end, feeding `input` on standard input.
RunResult Run(const std::vector<std::string>& argv, const std::string& input = "",
              std::chrono::milliseconds timeout = 60s,
              const std::vector<std::string>& extraEnv = {});

// A process started in the background; killed (SIGKILL) when destroyed
// unless it has ended.
class Process {
 public:
  Process() = default;
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {});
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  bool Signal(int sig) const;
  // Waits for the end; returns the exit status (128 + signal), -1 on time-out.
  int Wait(std::chrono::milliseconds timeout = 60s);
  // Output collected so far (standard output and error go to one file).
  std::string Output() const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string outputPath_;
};

// Polls `condition` (every few milliseconds) until it holds or time runs out.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s);

// True when a listening abstract local socket of this name exists.
bool AbstractSocketListening(const std::string& name);

// Process id read from a pid file; 0 when absent or unreadable.
pid_t ReadPid(const std::string& pidFile);

// True while `pid` names a live process that is not a zombie.
bool ProcessAlive(pid_t pid);

std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
void MakeDirs(const std::string& path, mode_t mode = 0755);

}  // namespace testkit
