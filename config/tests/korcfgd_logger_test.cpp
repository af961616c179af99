/*
 * Drives AsyncLogger and LogMessage with a recording sink that can stop the logging thread in the
 * middle of a write. While the thread is stopped, posted lines pile up, which makes overflow and
 * shutdown repeatable. The tests first wait until the thread is held, then post, then release it
 * and compare the recorded lines and console messages. The last two tests cover the thread's
 * signal mask and the process-wide logger pointer.
 */
#include "config/cfglog.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "testkit/process.h"

namespace {

// A sink that records lines and can hold the logging thread inside a write.
struct Recorder {
  // Guards the fields below, which the logging thread and the test both use.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::vector<std::string> console;
  // The test sets hold to stop the next write; the sink sets held to report that it has stopped.
  bool hold = false;
  bool held = false;
  pthread_t writer{};

  AsyncLogger::Sink Sink() {
    return [this](int, const std::string& text) {
      std::unique_lock<std::mutex> lock(m);
      writer = pthread_self();
      lines.push_back(text);
      if (hold) {
        held = true;
        cv.notify_all();
        // Waiting releases m, so the test can read the lists and clear hold while the thread is
        // still inside the sink.
        cv.wait(lock, [this] { return !hold; });
      }
    };
  }
  AsyncLogger::Console Console() {
    return [this](const std::string& text) {
      std::lock_guard<std::mutex> lock(m);
      console.push_back(text);
    };
  }
  size_t LineCount() {
    std::lock_guard<std::mutex> lock(m);
    return lines.size();
  }
};

}  // namespace

TEST(KorcfgdLogger, CongestionDropsAndCountsThenRecovers) {
  Recorder rec;
  rec.hold = true;
  AsyncLogger logger(rec.Sink(), rec.Console());
  logger.Post(6, "first");
  {
    std::unique_lock<std::mutex> lock(rec.m);
    // "first" must have left the queue before the loop starts, or it would take up room and change
    // the counts below.
    rec.cv.wait(lock, [&] { return rec.held; });
  }
  for (int i = 0; i < 150; ++i) logger.Post(6, "line " + std::to_string(i));
  EXPECT_EQ(logger.suppressed(), 49u);
  {
    std::lock_guard<std::mutex> lock(rec.m);
    ASSERT_EQ(rec.console, std::vector<std::string>{"Reached congestion\n"});
    rec.hold = false;
    rec.cv.notify_all();
  }
  ASSERT_TRUE(testkit::WaitUntil([&] { return rec.LineCount() == 102; }));
  logger.Post(6, "after");
  ASSERT_TRUE(testkit::WaitUntil([&] { return rec.LineCount() == 103; }));
  std::lock_guard<std::mutex> lock(rec.m);
  EXPECT_EQ(rec.lines[1], "line 0");
  EXPECT_EQ(rec.lines[101], "line 100");
  EXPECT_EQ(rec.lines[102], "after");
  ASSERT_EQ(rec.console.size(), 2u);
  EXPECT_EQ(rec.console[1], "Recovered from congestion, suppressed 49 events\n");
}

TEST(KorcfgdLogger, QueuedLinesAreWrittenAtStopAndLaterOnesDropped) {
  Recorder rec;
  rec.hold = true;
  auto logger = std::make_unique<AsyncLogger>(rec.Sink(), rec.Console());
  // The other thread posts through this pointer, since reset() empties the unique_ptr before it
  // runs the destructor. The object itself stays alive until that destructor returns.
  AsyncLogger* raw = logger.get();
  raw->Post(3, "a");
  {
    std::unique_lock<std::mutex> lock(rec.m);
    rec.cv.wait(lock, [&] { return rec.held; });
  }
  raw->Post(3, "b");
  raw->Post(3, "c");
  // Has to be started before reset(), which blocks until the held thread is let go.
  std::thread release([&] {
    // Once the destructor has set the stopping flag, a new line is dropped;
    // then let the thread go on.
    testkit::WaitUntil([&] {
      std::lock_guard<std::mutex> lock(rec.m);
      return rec.console.size() == 1;
    });
    raw->Post(3, "too late");
    std::lock_guard<std::mutex> lock(rec.m);
    rec.hold = false;
    rec.cv.notify_all();
  });
  logger.reset();  // returns only after the thread has written b and c
  release.join();
  EXPECT_EQ(rec.lines, (std::vector<std::string>{"a", "b", "c"}));
  // The closing message went out before "too late" was posted, so that line is not in its count.
  EXPECT_EQ(rec.console[0], "Closed with 0 suppressed messages\n");
}

TEST(KorcfgdLogger, ThreadRunsWithEverySignalBlocked) {
  std::mutex m;
  sigset_t seen;
  sigemptyset(&seen);
  bool done = false;
  AsyncLogger logger(
      [&](int, const std::string&) {
        std::lock_guard<std::mutex> lock(m);
        // A null new mask changes nothing and just reads the current one. The sink runs on the
        // logging thread, so this is that thread's mask.
        pthread_sigmask(SIG_SETMASK, nullptr, &seen);
        done = true;
      },
      [](const std::string&) {});
  logger.Post(7, "x");
  ASSERT_TRUE(testkit::WaitUntil([&] {
    std::lock_guard<std::mutex> lock(m);
    return done;
  }));
  std::lock_guard<std::mutex> lock(m);
  for (int sig : {SIGTERM, SIGQUIT, SIGINT, SIGHUP, SIGUSR1, SIGUSR2})
    EXPECT_TRUE(sigismember(&seen, sig)) << sig;
  sigset_t mine;
  pthread_sigmask(SIG_SETMASK, nullptr, &mine);
  EXPECT_FALSE(sigismember(&mine, SIGTERM));  // the creator's mask is restored
}

TEST(KorcfgdLogger, LogMessageFormatsAndDropsWithoutLogger) {
  Recorder rec;
  LogMessage(6, "dropped %d", 1);
  {
    AsyncLogger logger(rec.Sink(), rec.Console());
    SetProcessLogger(&logger);
    LogMessage(6, "listening on local socket %s: %s", "(abstract)", "kor_config_ipc");
    // A null format adds no line, so the count stays at 1.
    LogMessage(6, nullptr);
    ASSERT_TRUE(testkit::WaitUntil([&] { return rec.LineCount() == 1; }));
    // The pointer has to be cleared before logger goes out of scope, or the next LogMessage would
    // use a destroyed object.
    SetProcessLogger(nullptr);
  }
  LogMessage(6, "dropped %d", 2);
  // The logger's thread has ended by now, so the lines can be read without the lock.
  EXPECT_EQ(rec.lines, std::vector<std::string>{"listening on local socket (abstract): kor_config_ipc"});
}
