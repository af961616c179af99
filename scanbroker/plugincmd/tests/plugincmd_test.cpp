#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/threads/synch.h"
#include "scanbroker/plugincmd/commandcontroller.h"

namespace {

struct ReportT {
  std::string id;
  int state;
  int percent;
  int subState;
  std::string desc;
};

class RecordingProcessorT : public ICMDProcessor {
 public:
  int RegisterCommandCallback(CommandArrivalCallback, CommandStatusCallback, const char*, const char**, int,
                              void*) override {
    return 0;
  }
  int UpdateCommandStatus(const char* commandId, uint64_t, uint64_t lastUpdateTime, int state, int percent,
                          int subState, const char* desc, int reserved) override {
    EXPECT_NE(lastUpdateTime, 0u);
    EXPECT_EQ(reserved, 0);
    reports.push_back({commandId, state, percent, subState, desc});
    return 0;
  }
  std::vector<ReportT> reports;
};

class StepCommandT : public CCommand {
 public:
  StepCommandT(const char* name, const char* id, uint64_t arrive, std::vector<std::string>* ran)
      : ran_(ran) {
    SetName(name);
    SetCommandId(id);
    SetArriveTime(arrive);
  }
  uint32_t GetCommandType() override { return 0; }
  int32_t Run() override {
    if (ran_) ran_->push_back(GetCommandId());
    SetState(COMMANDSTATUS_INPROGRESS);
    return 7;
  }

 private:
  std::vector<std::string>* ran_;
};

class TestControllerT : public CCommandController {
 public:
  TestControllerT() { SetMutexName("Plugincmd Test Mutex"); }
  int32_t AddNewCommand(const char*, const char*, const char*, const char*, void*, int64_t, uint64_t, uint64_t,
                        int32_t, int32_t, int32_t, const char*, int32_t) override {
    return plugincmd::kNotImplemented;
  }
  int32_t AddNewCommandLocal(const char*, const char*, const char*, const char*, void*, int64_t, uint64_t,
                             uint64_t, int32_t, int32_t, int32_t, const char*, int32_t,
                             ICMDProcessor*) override {
    return plugincmd::kNotImplemented;
  }
  bool CanStart(CCommand* command, const Queue& chosen) override {
    // At most one "Exclusive" per pass.
    if (command->GetName() != "Exclusive") return true;
    for (CCommand* other : chosen)
      if (other->GetName() == "Exclusive") return false;
    return true;
  }
  int32_t ProcessCommands() override { return 0; }
  void Queue(CCommand* command) { pending_.push_back(command); }
  void Route(CCommand* command, ICMDProcessor* processor) { SetStatusReceiver(command, processor); }
  HANDLE mutexHandle() { return mutex_; }
};

TEST(PlugincmdCommand, StoresOnlyValidStatesAndPercentages) {
  StepCommandT command("Scan", "id-1", 1, nullptr);
  EXPECT_EQ(command.GetName(), "Scan");
  command.SetName(nullptr);
  EXPECT_EQ(command.GetName(), "Scan");
  command.SetState(3);
  command.SetState(7);
  command.SetState(static_cast<uint32_t>(-1));
  EXPECT_EQ(command.GetState(), 3);
  command.SetPercentComplete(100);
  command.SetPercentComplete(101);
  EXPECT_EQ(command.GetPercentComplete(), 100);
  command.SetSubStateDesc("s=1;f=2");
  command.SetSubStateDesc(nullptr);
  EXPECT_EQ(command.GetSubStateDesc(), "s=1;f=2");
  for (int state : {3, 4, 5, 6}) {
    command.SetState(state);
    EXPECT_TRUE(command.IsDone()) << state;
  }
  for (int state : {0, 1, 2}) {
    command.SetState(state);
    EXPECT_FALSE(command.IsDone()) << state;
  }
  StepCommandT other("Scan", "id-2", 1, nullptr);
  StepCommandT longer("Scan2", "id-3", 1, nullptr);
  EXPECT_TRUE(command.Matches(&other));
  EXPECT_FALSE(command.Matches(&longer));
  EXPECT_FALSE(command.Matches(nullptr));
  std::vector<CCommand*> expanded = command.Expand();
  ASSERT_EQ(expanded.size(), 1u);
  EXPECT_EQ(expanded[0], &command);
}

TEST(PlugincmdCommand, ProxyLocalProcessorAppliesReportsFromAnotherThread) {
  class ProxyT : public CProxyCommand {
   public:
    ProxyT() : CProxyCommand("Update_Now", "guid-9") {}
    uint32_t GetCommandType() override { return 0; }
    int32_t Run() override { return 0; }
  } proxy;
  EXPECT_EQ(proxy.GetCommandId(), "guid-9");
  ICMDProcessor* local = proxy.GetLocalProcessor();
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->RegisterCommandCallback(nullptr, nullptr, nullptr, nullptr, 0, nullptr), 0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) local->UpdateCommandStatus("x", 0, 0, 2, i % 100, i, "running", 0);
    local->UpdateCommandStatus("x", 0, 0, 3, 100, 0, "done", 0);
    stop = true;
  });
  while (!stop) {
    // A snapshot is always one whole report: the text never tears.
    CCommand::Status status = proxy.Snapshot();
    EXPECT_TRUE(status.subStateDesc.empty() || status.subStateDesc == "running" || status.subStateDesc == "done");
  }
  writer.join();
  CCommand::Status status = proxy.Snapshot();
  EXPECT_EQ(status.state, 3);
  EXPECT_EQ(status.percentComplete, 100);
  EXPECT_EQ(status.subStateDesc, "done");
  // Out-of-range values from the other plug-in are ignored too.
  local->UpdateCommandStatus("x", 0, 0, 9, 150, 1, nullptr, 0);
  status = proxy.Snapshot();
  EXPECT_EQ(status.state, 3);
  EXPECT_EQ(status.percentComplete, 100);
  EXPECT_EQ(status.subStateId, 1);
  EXPECT_EQ(status.subStateDesc, "done");
}

TEST(PlugincmdController, DuplicatesOfPendingAndRunningCommandsAreRejected) {
  RecordingProcessorT host;
  TestControllerT controller;
  controller.SetCmdProcessor(&host);
  // Pending: A1, A2 (same name and arrive time), B; running: C.
  controller.Queue(new StepCommandT("A", "a1", 10, nullptr));
  controller.Queue(new StepCommandT("A", "a2", 10, nullptr));
  controller.Queue(new StepCommandT("A", "a3", 11, nullptr));  // other arrive time: not equal
  controller.runQueue().push_back(new StepCommandT("C", "c0", 20, nullptr));
  controller.Queue(new StepCommandT("C", "c1", 20, nullptr));
  controller.Queue(new StepCommandT("C", "c2", 20, nullptr));
  EXPECT_EQ(controller.RemoveDuplicates(), 0);
  // a2 is the only duplicate of a pending one; but since a1 does not run, a2
  // is only dropped when a1 runs. c1 (equal to the running c0) and c2 go.
  std::vector<std::string> rejected;
  for (const ReportT& report : host.reports) {
    EXPECT_EQ(report.state, 4);
    EXPECT_EQ(report.subState, 3);
    rejected.push_back(report.id);
  }
  EXPECT_EQ(rejected, (std::vector<std::string>{"c1", "c2"}));
  ASSERT_EQ(controller.pendingQueue().size(), 3u);
  EXPECT_EQ(controller.pendingQueue()[0]->GetCommandId(), "a1");
  EXPECT_EQ(controller.pendingQueue()[1]->GetCommandId(), "a2");
}

TEST(PlugincmdController, StartRejectsChangedCommandsAndStartsInReverseOrder) {
  RecordingProcessorT host;
  TestControllerT controller;
  controller.SetCmdProcessor(&host);
  std::vector<std::string> ran;
  controller.Queue(new StepCommandT("A", "a", 1, &ran));
  controller.Queue(new StepCommandT("Exclusive", "x1", 2, &ran));
  auto* changed = new StepCommandT("B", "b", 3, &ran);
  changed->SetState(5);
  controller.Queue(changed);
  controller.Queue(new StepCommandT("Exclusive", "x2", 4, &ran));
  controller.Queue(new StepCommandT("C", "c", 5, &ran));
  EXPECT_EQ(controller.StartCommands(), 7);  // the last Run's result
  EXPECT_EQ(ran, (std::vector<std::string>{"c", "x1", "a"}));
  ASSERT_EQ(controller.runQueue().size(), 3u);
  EXPECT_EQ(controller.runQueue()[0]->GetCommandId(), "c");
  EXPECT_EQ(controller.runQueue()[2]->GetCommandId(), "a");
  for (CCommand* command : controller.runQueue()) EXPECT_NE(command->GetBeginTime(), 0u);
  ASSERT_EQ(controller.pendingQueue().size(), 1u);
  EXPECT_EQ(controller.pendingQueue()[0]->GetCommandId(), "x2");
  ASSERT_EQ(host.reports.size(), 4u);
  EXPECT_EQ(host.reports[0].id, "b");
  EXPECT_EQ(host.reports[0].state, 4);
  EXPECT_EQ(host.reports[0].subState, 4);
  EXPECT_EQ(host.reports[1].id, "c");
  EXPECT_EQ(host.reports[1].state, 2);
}

TEST(PlugincmdController, EmptyQueuesAndMissingReceivers) {
  TestControllerT controller;
  EXPECT_EQ(controller.StartCommands(), plugincmd::kFail);
  EXPECT_EQ(controller.RemoveDuplicates(), 0);
  StepCommandT lone("A", "a", 1, nullptr);
  EXPECT_EQ(controller.ReportStatus(nullptr), plugincmd::kBadArgument);
  EXPECT_EQ(controller.ReportStatus(&lone), plugincmd::kFail);
  // A routed command goes to its own receiver, others to the default.
  RecordingProcessorT routed, host;
  controller.Route(&lone, &routed);
  EXPECT_EQ(controller.ReportStatus(&lone), 0);
  controller.SetCmdProcessor(&host);
  StepCommandT other("B", "b", 1, nullptr);
  EXPECT_EQ(controller.ReportStatus(&other), 0);
  EXPECT_EQ(routed.reports.size(), 1u);
  ASSERT_EQ(host.reports.size(), 1u);
  EXPECT_EQ(host.reports[0].id, "b");
}

// Commands arrive from a host thread while the command thread runs its
// passes: the passes read the queues under the lock only, also to find them
// empty (ThreadSanitizer reports the queue's race otherwise).
TEST(PlugincmdController, PassesRunWhileCommandsArrive) {
  RecordingProcessorT host;
  TestControllerT controller;
  controller.SetCmdProcessor(&host);
  constexpr size_t kCommands = 200;
  // Neither side may end the test while the other waits for it: a failure
  // is recorded and both loops end, so the test fails instead of hanging.
  std::atomic<bool> arrived{false}, arrivalHoldFailed{false};
  std::thread arrivals([&] {
    for (size_t i = 0; i < kCommands; ++i) {
      CCommandController::Hold hold(&controller);
      if (!hold.ok()) {
        arrivalHoldFailed = true;
        break;
      }
      controller.Queue(new StepCommandT("A", ("a" + std::to_string(i)).c_str(), i, nullptr));
    }
    arrived = true;
  });
  size_t started = 0;
  bool passHoldFailed = false;
  for (;;) {
    // Read before the pass: once every command has arrived, one more pass
    // must start whatever is still pending.
    const bool allArrived = arrived.load();
    controller.RemoveDuplicates();
    controller.StartCommands();
    CCommandController::Hold hold(&controller);
    if (!hold.ok()) {
      passHoldFailed = true;
      break;
    }
    started = controller.runQueue().size();
    if (started >= kCommands || allArrived) break;
  }
  arrivals.join();
  EXPECT_FALSE(arrivalHoldFailed.load());
  EXPECT_FALSE(passHoldFailed);
  EXPECT_EQ(started, kCommands);
  EXPECT_TRUE(controller.pendingQueue().empty());
  EXPECT_EQ(host.reports.size(), kCommands);  // each start reported once
}

TEST(PlugincmdController, LockIsHeldOnlyAfterACompletedWait) {
  TestControllerT controller;
  ASSERT_EQ(controller.Lock(), 0);
  ASSERT_EQ(controller.Lock(), 0);  // recursive for its holder
  controller.Unlock();
  // Another thread cannot take it while held.
  std::atomic<int> taken{-1};
  {
    HANDLE mutex = controller.mutexHandle();
    std::thread other([&] { taken = static_cast<int>(WaitForSingleObject(mutex, 50)); });
    other.join();
  }
  EXPECT_EQ(taken.load(), static_cast<int>(WAIT_TIMEOUT));
  controller.Unlock();
  // A mutex whose holder died is given back and the lock reports failure;
  // the next caller then finds it free.
  std::thread dying([&] { ASSERT_EQ(controller.Lock(), 0); });
  dying.join();
  EXPECT_EQ(controller.Lock(), plugincmd::kFail);
  std::thread next([&] {
    EXPECT_EQ(controller.Lock(), 0);
    controller.Unlock();
  });
  next.join();
}

}  // namespace
