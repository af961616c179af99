// The body of the update plug-in: builds and starts its parts, serves the
// host's update requests (one out-of-process run at a time), runs the
// command thread, builds and starts the schedule objects, builds the update
// status document and stops everything within its shutdown routine.
// Policies go to the refresh-setting thread (policyrefresh.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "orbd/include/orbplugin.h"
#include "tfman/plugin/policyrefresh.h"
#include "tfman/plugin/tfscheduleparts.h"

class TfPluginImpl {
 public:
  TfPluginImpl();
  ~TfPluginImpl();
  TfPluginImpl(const TfPluginImpl&) = delete;
  TfPluginImpl& operator=(const TfPluginImpl&) = delete;

  bool Initialize(IInterfaceContainer* container);
  bool terminate();
  std::string getOpStateStr();
  std::string getProductPath(int index);
  int32_t refreshTfScheduleTimer();
  int32_t applyPolicy(const std::string& policy);

  static int32_t handleTfRequest(TfRequest* request, void* context);
  static int32_t tfRequestHandlerThread(TfPluginImpl* impl);

  int startCommandThread();
  static int commandThread(TfPluginImpl* impl, std::stop_token stop);

  int32_t requestState() const { return requestState_.load(); }
  // The policy hand-over: the schedule timer it refreshes is set here.
  tfman::TfPolicyRefresher& policyRefresher() { return policy_; }

 private:
  void stopThreads();
  // Stops and releases the schedule objects, the policy thread letting go
  // of the schedule timer first.
  void releaseSchedule();

  TfScheduleParts schedule_;
  std::shared_ptr<std::jthread> commandThread_;
  std::shared_ptr<std::jthread> requestThread_;
  TfRequest requestCopy_{};
  std::atomic<int32_t> requestState_{0};
  std::atomic<int32_t> requestResult_{0};
  IInterfaceContainer* container_ = nullptr;
  bool initialised_ = false;
  std::mutex lifecycle_;
  std::condition_variable stopped_;
  bool stopDone_ = false;
  std::mutex opstateLock_;
  tfman::TfPolicyRefresher policy_;
};
