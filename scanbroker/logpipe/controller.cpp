#include "scanbroker/logpipe/controller.h"

#include <algorithm>
#include <new>

#include "base/text/strings.h"

namespace kor::logpipe {

CAggregateDataSerializer::~CAggregateDataSerializer() {
  if (enumerator_) enumerator_->Release();
}

void CAggregateDataSerializer::SetEnumerator(IVelLogFileEnumerator* enumerator) {
  if (enumerator) enumerator->AddRef();
  if (enumerator_) enumerator_->Release();
  enumerator_ = enumerator;
}

int CAggregateDataSerializer::Execute(uint32_t, int64_t now) {
  bool published = false;
  for (CAggregatorMap* map : maps_) {
    if (map->IsPending()) {
      map->PublishPending(now);
      published = true;
    }
    map->OnTimer(period_, now);
  }
  if (published && enumerator_) enumerator_->SetDirty(1);
  return kSbOk;
}

CVelLogController::~CVelLogController() {
  CleanUp();
  map_.reset();
  if (enumerator_) enumerator_->Release();
}

void CVelLogController::CleanUp() {
  if (sender_) {
    if (adapter_) adapter_->RemoveListener(sender_.get());
    sender_.reset();
  }
  if (adapter_) {
    if (parser_) parser_->RemoveListener(adapter_.get());
    adapter_.reset();
  }
  parser_.reset();
}

int CVelLogController::Initialize(IKoLog* log, IVelDebugSink* debugSink, const char* directory,
                                  ILogSettings* settings) {
  log_ = log;
  debugSink_ = debugSink;
  std::string dir = directory ? directory : "";

  CVelLogEnumerator* enumerator = CVelLogEnumerator::Create();
  if (!enumerator) {
    Debug("Unable to create log enumerator");
    return kSbFail;
  }
  if (enumerator_) enumerator_->Release();
  enumerator_ = enumerator;
  enumerator_->AddRef();
  enumerator_->SetDebugSink(debugSink);
  int rc = enumerator_->SetLogDirectory(dir.c_str());
  if (rc != kSbOk) return rc;

  parser_.reset(new (std::nothrow) CVelLogParser());
  if (!parser_) return kSbNoMemory;
  rc = parser_->SetEnumerator(enumerator_);
  if (rc != kSbOk) {
    CleanUp();
    return rc;
  }
  // A count of 0 would read nothing yet report a full pass, so the
  // forwarder would spin: it means the default.
  uint32_t count = settings ? settings->GetDword("Common\\ForwardEvents\\Count", kDefaultEventsPerPass)
                            : kDefaultEventsPerPass;
  parser_->SetMaxEvents(count ? count : kDefaultEventsPerPass);

  map_.reset(new (std::nothrow) CRecordSetMap());
  if (map_) {
    map_->SetDebugSink(debugSink);
    map_->AddEventId("5");
    map_->SetPrimaryEventId("5");
    map_->SetSecondaryEventId("5");
    map_->SetName("AnomalyMap");
  } else {
    Debug("Unable to create recordset aggregator map");
  }
  adapter_.reset(new (std::nothrow) CAggregationAdapter(debugSink));
  if (!adapter_) {
    Debug("Unable to create aggregation adapter");
    CleanUp();
    return kSbFail;
  }
  uint32_t period = settings ? settings->GetDword("Common\\AggregationPeriod", kDefaultAggregationPeriod)
                             : kDefaultAggregationPeriod;
  char message[96];
  SafeSnprintf(message, sizeof message, "ScanBroker: aggregation interval: %d", static_cast<int>(period));
  Debug(message);
  adapter_->SetInterval(period);
  if (map_) adapter_->AddMap(map_.get());
  parser_->AddListener(adapter_.get());
  sender_.reset(new (std::nothrow) CVelLogSender(log, debugSink, settings));
  if (!sender_) {
    CleanUp();
    return kSbNoMemory;
  }
  adapter_->AddListener(sender_.get());

  aggregateTask_.SetPeriod(period);
  aggregateTask_.SetEnumerator(enumerator_);
  stateTask_.SetPath(dir, "serialize.dat");
  stateTask_.SetEnumerator(enumerator_);
  stateTask_.SetDebugSink(debugSink);
  if (map_) {
    stateTask_.AddMap(map_.get());
    aggregateTask_.AddMap(map_.get());
  }
  stateTask_.Load();
  if (timer_.AddTask(&stateTask_, kStateSavePeriod) == 0 || timer_.AddTask(&aggregateTask_, period) == 0) {
    Debug("ScanBroker: error adding timer tasks");
  }
  return kSbOk;
}

int CVelLogController::SetForwarding(bool enabled) {
  forwarding_ = enabled;
  return kSbOk;
}

int CVelLogController::RunPass(int64_t now) {
  if (sender_) sender_->BeginPass();
  timer_.Run(now);
  if (!forwarding_) return kSbNothing;
  if (!parser_) return kSbFail;
  if (retryAt_ != 0 && now < retryAt_) return kSbNothing;
  enumerator_->SetNow(now);
  int rc = parser_->Run();
  if (parser_->lastRefused()) {
    // Offered again later, waiting longer each time up to a minute; the
    // line stays where it is, so nothing is lost.
    retryDelay_ = retryDelay_ ? std::min(retryDelay_ * 2, kMaxRetryDelay) : kStateSavePeriod;
    retryAt_ = now + retryDelay_;
    char message[96];
    SafeSnprintf(message, sizeof message, "ScanBroker: event not accepted; trying again in %lld seconds",
                 static_cast<long long>(retryDelay_));
    Debug(message);
  } else {
    retryDelay_ = 0;
    retryAt_ = 0;
  }
  return rc;
}

int CVelLogController::Terminate(int64_t now) {
  bool published = false;
  if (map_ && map_->IsPending()) {
    map_->PublishPending(now);
    published = true;
  }
  if (published && enumerator_) enumerator_->SetDirty(1);
  return stateTask_.Execute(1, now);
}

}  // namespace kor::logpipe
