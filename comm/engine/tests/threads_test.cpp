// The engine's threads: Start, Stop and Start again leave no thread behind
// (also run under ThreadSanitizer).
#include <dirent.h>
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <thread>

#include "comm/communicator/communicator.h"
#include "comm/store/memstores.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace {

int ThreadCountT() {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  while (const dirent* entry = readdir(tasks))
    if (entry->d_name[0] != '.') ++count;
  closedir(tasks);
  return count;
}

// The thread count once every joined thread has left the task list: a
// join returns when the thread cleared its id, a moment before the kernel
// drops its entry under /proc/self/task. A thread that still runs keeps
// the count up until the wait gives up.
int CountAfterJoinsT(int expected) {
  testkit::WaitUntil([&] { return ThreadCountT() == expected; }, std::chrono::seconds(5));
  return ThreadCountT();
}

struct NetworkT : cve::NetworkInfoProvider {
  bool HasNetworkChanged() override { return false; }
  bool ShouldConnect() override { return true; }
};

TEST(LinkEngineThreads, StartStopStartLeavesNoThread) {
  testkit::ScratchDir dir;
  testkit::WriteFile(dir / "kolink.xml",
                     "<ServerSettings DomainId=\"d\"><CommConf><ServerList><ServerPriorityBlock>"
                     "<Server Address=\"127.0.0.1\" HttpPort=\"1\" Protocol=\"HTTP\"/></ServerPriorityBlock>"
                     "</ServerList><AgentCommunicationSetting CommunicationMode=\"PULL\" "
                     "PullHeartbeatSeconds=\"120\" AlwaysConnect=\"1\"/></CommConf></ServerSettings>");
  cve::PathSetting paths;
  paths.configDir = paths.dataDir = paths.tempDir = dir.path();
  cve::AgentInfo agent(0, {}, "", "", "", "", "", "", "");
  // A sanitizer starts a thread of its own with the first thread made.
  std::thread([] {}).join();
  const int before = ThreadCountT();
  ASSERT_GT(before, 0);
  {
    cve::Communicator communicator(agent, boost::make_shared<cve::MemDataStore>(), nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, boost::make_shared<NetworkT>(), nullptr, nullptr,
                                   nullptr, nullptr, nullptr, paths);
    for (const bool async : {false, true, false}) {
      communicator.SetAsync(async);
      ASSERT_TRUE(communicator.Start());
      EXPECT_GT(ThreadCountT(), before) << "the schedulers and the network monitor run";
      communicator.TriggerHeartbeat(true);
      communicator.Stop();
      EXPECT_EQ(CountAfterJoinsT(before), before) << "async " << async;
    }
    ASSERT_TRUE(communicator.Start());
  }
  EXPECT_EQ(CountAfterJoinsT(before), before) << "destruction stops the running engine";
}

}  // namespace
