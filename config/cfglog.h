// Logging of the configuration service: every line is formatted by the
// caller and handed to one logging thread, the only one that calls syslog,
// through a queue bounded at 101 lines. A flood of lines is cut off by the
// bound (and counted) instead of slowing the request thread.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <list>
#include <string>

class AsyncLogger {
 public:
  // Where lines end up (syslog by default) and where the logger reports on
  // itself (standard output by default). Tests replace both.
  using Sink = std::function<void(int severity, const std::string& text)>;
  using Console = std::function<void(const std::string& text)>;

  static constexpr size_t kQueueBound = 100;

  // Starts the logging thread with every signal blocked, so signals meant for
  // the request thread never land here. Throws std::runtime_error
  // ("Failed to launch logging thread\n") when the thread cannot be made.
  AsyncLogger();
  AsyncLogger(Sink sink, Console console);
  // Stops the thread after it has written what is still queued.
  ~AsyncLogger();
  AsyncLogger(const AsyncLogger&) = delete;
  AsyncLogger& operator=(const AsyncLogger&) = delete;

  void Post(int severity, std::string text);

  uint32_t suppressed();

 private:
  struct Entry {
    int severity;
    std::string text;
  };

  static void* ThreadMain(void* self);
  void Loop();
  void Stop();

  Sink sink_;
  Console console_;
  std::list<Entry> queue_;
  std::list<Entry> taken_;
  pthread_mutex_t mutex_;
  pthread_cond_t condition_;
  pthread_t thread_{};
  bool threadRunning_ = false;
  bool stopping_ = false;
  bool congested_ = false;
  uint32_t suppressed_ = 0;
};

// Makes `logger` the sink of LogMessage for the whole process (null: lines
// are dropped). The caller keeps ownership.
void SetProcessLogger(AsyncLogger* logger);

// Formats a line (text from elsewhere goes through "%s", never as the
// format) and posts it with a syslog severity (0 emergency .. 7 debug).
void LogMessage(int severity, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The service's direct debug print: formats into at most 1023 characters
// and sends the text to syslog at debug severity at once, bypassing the
// queue. korcfgd installs it as the portability layer's debug print.
void Real_dprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
