/*
 * Passes callback registrations and status reports on to a host processor, and can hold back the
 * reports made on one thread. After BeginDeferring, that thread's reports are copied into kept_
 * and answered with 0; Flush ends the deferral and sends them in order. The flag is per thread,
 * but the kept list is shared under keptLock_, so a Flush sends whatever any thread has left
 * there. Without a host, calls give 0 and flushed reports are dropped.
 */
#include "scanbroker/broker/commands/reportrelay.h"

namespace {
thread_local bool tSbDeferring = false;
}

int SbReportRelay::RegisterCommandCallback(CommandArrivalCallback arrival, CommandStatusCallback status,
                                           const char* processor, const char** names, int count,
                                           void* userData) {
  ICMDProcessor* host = host_;
  return host ? host->RegisterCommandCallback(arrival, status, processor, names, count, userData) : 0;
}

int SbReportRelay::UpdateCommandStatus(const char* commandId, uint64_t beginTime, uint64_t lastUpdateTime,
                                       int state, int percentComplete, int subState, const char* subStateDesc,
                                       int estimatedDuration) {
  if (tSbDeferring) {
    std::lock_guard<std::mutex> hold(keptLock_);
    // The strings are copied because the caller's pointers may not outlive the call; null becomes
    // an empty string.
    kept_.push_back(Kept{commandId ? commandId : "", beginTime, lastUpdateTime, state, percentComplete, subState,
                         subStateDesc ? subStateDesc : "", estimatedDuration});
    return 0;
  }
  ICMDProcessor* host = host_;
  return host ? host->UpdateCommandStatus(commandId, beginTime, lastUpdateTime, state, percentComplete, subState,
                                          subStateDesc, estimatedDuration)
              : 0;
}

void SbReportRelay::BeginDeferring() { tSbDeferring = true; }

void SbReportRelay::Flush() {
  tSbDeferring = false;
  std::vector<Kept> kept;
  {
    std::lock_guard<std::mutex> hold(keptLock_);
    // Emptied under the lock but sent after it is released, so a host that reports back during the
    // loop cannot deadlock on keptLock_.
    kept.swap(kept_);
  }
  ICMDProcessor* host = host_;
  if (!host) return;
  for (const Kept& report : kept) {
    host->UpdateCommandStatus(report.id.c_str(), report.beginTime, report.updateTime, report.state, report.percent,
                              report.subState, report.desc.c_str(), report.estimated);
  }
}

SbReportRelay& SbReportRelay::Instance() {
  static SbReportRelay relay;
  return relay;
}
