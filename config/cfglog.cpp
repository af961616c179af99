/*
 * Passes log lines from callers to one writing thread. LogMessage formats in the caller and Post
 * queues the line under the mutex; Loop moves the queue to a private list and writes it with the
 * mutex free, so a slow sink does not hold up callers. Destruction ends the thread before the
 * mutex and condition go.
 */
#include "config/cfglog.h"

#include <signal.h>
#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>

#include "base/platform/lockguard.h"
#include "base/platform/sysinfo.h"

namespace {

std::atomic<AsyncLogger*> g_logger{nullptr};

void SyslogSink(int severity, const std::string& text) { syslog(severity, "%s", text.c_str()); }

void StdoutConsole(const std::string& text) {
  fputs(text.c_str(), stdout);
  fflush(stdout);
}

}  // namespace

AsyncLogger::AsyncLogger() : AsyncLogger(SyslogSink, StdoutConsole) {}

AsyncLogger::AsyncLogger(Sink sink, Console console)
    : sink_(std::move(sink)), console_(std::move(console)) {
  const char* failure = "Failed to launch logging thread\n";
  if (pthread_mutex_init(&mutex_, nullptr) != 0) throw std::runtime_error(failure);
  if (pthread_cond_init(&condition_, nullptr) != 0) {
    // The destructor does not run when this constructor throws, so each failure undoes the earlier
    // steps itself.
    pthread_mutex_destroy(&mutex_);
    throw std::runtime_error(failure);
  }
  // The thread inherits the creator's signal mask: block everything for the
  // moment of its creation so that no signal is ever delivered to it.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  int rc = pthread_create(&thread_, nullptr, ThreadMain, this);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (rc != 0) {
    pthread_cond_destroy(&condition_);
    pthread_mutex_destroy(&mutex_);
    throw std::runtime_error(failure);
  }
  threadRunning_ = true;
}

AsyncLogger::~AsyncLogger() {
  Stop();
  pthread_cond_destroy(&condition_);
  pthread_mutex_destroy(&mutex_);
}

void AsyncLogger::Stop() {
  if (!threadRunning_) return;
  {
    MutexLock lock(&mutex_, &condition_);
    stopping_ = true;
    lock.Signal();
    char line[64];
    // Post zeroes the count on recovery, so this covers only drops since then.
    snprintf(line, sizeof line, "Closed with %lu suppressed messages\n",
             static_cast<unsigned long>(suppressed_));
    console_(line);
  }
  // The lock scope must end before the join: the thread needs the mutex to see stopping_ and leave
  // Loop.
  pthread_join(thread_, nullptr);
  threadRunning_ = false;
  queue_.clear();
  taken_.clear();
}

void AsyncLogger::Post(int severity, std::string text) {
  int rc = pthread_mutex_lock(&mutex_);
  if (rc != 0) {
    char line[64];
    snprintf(line, sizeof line, "Lock failed with code %d\n", rc);
    console_(line);
    return;
  }
  if (stopping_) {
    pthread_mutex_unlock(&mutex_);
    return;
  }
  // With 100 lines queued one more is accepted; with 101 the line is dropped. Lines already moved
  // to taken_ do not count.
  if (queue_.size() > kQueueBound) {
    if (!congested_) {
      congested_ = true;
      console_("Reached congestion\n");
    }
    ++suppressed_;
    pthread_mutex_unlock(&mutex_);
    return;
  }
  // The first line accepted after a flood reports it: five drops print one "Reached congestion",
  // then "suppressed 5 events" here.
  if (congested_) {
    congested_ = false;
    char line[96];
    snprintf(line, sizeof line, "Recovered from congestion, suppressed %lu events\n",
             static_cast<unsigned long>(suppressed_));
    console_(line);
    suppressed_ = 0;
  }
  queue_.push_back(Entry{severity, std::move(text)});
  pthread_cond_signal(&condition_);
  pthread_mutex_unlock(&mutex_);
}

uint32_t AsyncLogger::suppressed() {
  MutexLock lock(&mutex_);
  return suppressed_;
}

void* AsyncLogger::ThreadMain(void* self) {
  static_cast<AsyncLogger*>(self)->Loop();
  return nullptr;
}

void AsyncLogger::Loop() {
  for (;;) {
    bool stop;
    {
      MutexLock lock(&mutex_, &condition_);
      while (queue_.empty() && !stopping_) lock.Wait();
      // Splicing relinks the nodes without copying text, so the lock is held briefly.
      taken_.splice(taken_.end(), queue_);
      // Read under the same lock as the splice: Post refuses lines once stopping_ is set, so this
      // batch is the last and is written before the return.
      stop = stopping_;
    }
    while (!taken_.empty()) {
      sink_(taken_.front().severity, taken_.front().text);
      taken_.pop_front();
    }
    if (stop) return;
  }
}

void SetProcessLogger(AsyncLogger* logger) { g_logger.store(logger); }

void LogMessage(int severity, const char* format, ...) {
  if (format == nullptr) return;
  // Loaded once, so the pointer tested below is the one used. The logger is not owned and must
  // outlive this call.
  AsyncLogger* logger = g_logger.load();
  va_list args;
  va_start(args, format);
  char* text = nullptr;
  int n = vasprintf(&text, format, args);
  va_end(args);
  if (n < 0 || text == nullptr) {
    fputs("Unable to allocate for message", stdout);
    return;
  }
  std::string line(text, static_cast<size_t>(n));
  free(text);
  if (logger) logger->Post(severity, std::move(line));
}

void Real_dprintf(const char* format, ...) {
  if (format == nullptr) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  OutputDebugString(text);
}
