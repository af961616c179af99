// The aggregation layer between the daily-log parser and the sender: the
// listener interface and its fan-out list, the adapter that offers events to
// the aggregator maps, the maps' base class and the key indexes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "scanbroker/logpipe/logevent.h"
#include "scanbroker/logpipe/results.h"

namespace kor::logpipe {

// 0: delivered, a fan-out goes on; anything else stops it and goes back.
class IEventListener {
 public:
  virtual int OnEvent(IVelLogEvent* event) = 0;
  virtual ~IEventListener() = default;
};

class CAggregatePublisher {
 public:
  virtual ~CAggregatePublisher() = default;
  virtual void AddListener(IEventListener* listener);
  virtual void RemoveListener(IEventListener* listener);
  // Listeners in order until one answers non-zero; that answer, or 0.
  virtual int Publish(IVelLogEvent* event);
  size_t size() const { return listeners_.size(); }

 private:
  std::vector<IEventListener*> listeners_;
};

class CAggregatorMap;

class CAggregationAdapter : public IEventListener {
 public:
  // Hands what a map publishes to the adapter's listeners.
  class EventSink : public IEventListener {
   public:
    explicit EventSink(CAggregationAdapter* adapter) : adapter_(adapter) {}
    int OnEvent(IVelLogEvent* event) override { return adapter_->publisher_.Publish(event); }

   private:
    CAggregationAdapter* adapter_;
  };

  explicit CAggregationAdapter(IVelDebugSink* debugSink) : sink_(this), debugSink_(debugSink) {}
  int OnEvent(IVelLogEvent* event) override;
  ~CAggregationAdapter() override = default;
  virtual void AddListener(IEventListener* listener) { publisher_.AddListener(listener); }
  virtual void RemoveListener(IEventListener* listener) { publisher_.RemoveListener(listener); }
  virtual void AddMap(CAggregatorMap* map);
  virtual void RemoveMap(const char* name);
  virtual bool IsEnabled() { return interval_ != 0; }
  virtual int SetInterval(uint32_t seconds);

  uint32_t interval() const { return interval_; }
  size_t mapCount() const { return maps_.size(); }

 private:
  uint32_t interval_ = 0;
  CAggregatePublisher publisher_;
  EventSink sink_;
  IVelDebugSink* debugSink_;
  std::map<std::string, CAggregatorMap*> maps_;
};

class CAggregatorMap : public IEventListener {
 public:
  CAggregatorMap();
  // Maps are fed through AddEvent, never as listeners.
  int OnEvent(IVelLogEvent*) override { return 0; }
  ~CAggregatorMap() override = default;
  virtual void SetDebugSink(IVelDebugSink* sink) { debugSink_ = sink; }
  virtual void AddListener(IEventListener* listener) { publisher_.AddListener(listener); }
  virtual void RemoveListener(IEventListener* listener) { publisher_.RemoveListener(listener); }
  virtual const char* GetName() { return name_.c_str(); }
  virtual void SetName(const char* name) { name_ = name ? name : ""; }
  // 0x10000 when the event was taken; publishNow asks the adapter to pass it
  // on at once.
  virtual int AddEvent(IVelLogEvent* event, bool* publishNow);
  virtual void PublishPending(int64_t) {}
  virtual void OnTimer(uint32_t, int64_t) {}
  virtual bool IsInterested(IVelLogEvent* event);
  virtual bool IsPending() { return pending_; }
  virtual void SetPending(bool pending) { pending_ = pending; }
  virtual void AddEventId(const char* id);
  virtual void SetLastPublishTime(int64_t t) { lastPublish_ = t; }
  virtual int64_t GetLastPublishTime() { return lastPublish_; }
  virtual void SetCreationTime(int64_t t) { created_ = t; }
  virtual int64_t GetCreationTime() { return created_; }
  virtual int Serialize(void* buffer, uint32_t* length);
  virtual int Deserialize(const void* data, uint32_t length);

  const std::string& matchText() const { return matchText_; }
  const std::vector<std::string>& eventIds() const { return eventIds_; }

 protected:
  void Debug(const char* text) {
    if (debugSink_) debugSink_->Log(text);
  }
  CAggregatePublisher& publisher() { return publisher_; }
  std::vector<uint8_t> BaseForm() const;

 private:
  bool pending_ = false;
  int64_t lastPublish_;
  int64_t created_;
  CAggregatePublisher publisher_;
  std::string matchText_;
  std::string name_;
  std::vector<std::string> eventIds_;
  IVelDebugSink* debugSink_ = nullptr;
};

// A key index that owns nothing it indexes.
class CAggregator {
 public:
  virtual ~CAggregator() = default;
  virtual bool HasKey(const std::string&) { return false; }
  virtual void SetPending(bool pending) { pending_ = pending; }
  virtual int Serialize(void* buffer, uint32_t* length);
  virtual int Deserialize(const void* data, uint32_t length);

  bool pending() const { return pending_; }
  uint64_t time() const { return time_; }
  const std::string& name() const { return name_; }

 private:
  bool pending_ = false;
  uint64_t time_ = 0;
  std::string name_;
};

class CRecord;
class CRecordSet;

class CRecordAggregator : public CAggregator {
 public:
  bool HasKey(const std::string& key) override { return Contains(key); }
  bool Contains(const std::string& key) { return index_.count(key) != 0; }
  bool Add(const std::string& key, CRecord* record) { return index_.emplace(key, record).second; }
  void Clear() { index_.clear(); }
  size_t size() const { return index_.size(); }

 private:
  std::map<std::string, CRecord*> index_;
};

class CRecordSetAggregator : public CAggregator {
 public:
  bool HasKey(const std::string& key) override { return Contains(key); }
  bool Contains(const std::string& key) { return index_.count(key) != 0; }
  bool Add(const std::string& key, CRecordSet* set) { return index_.emplace(key, set).second; }
  bool Remove(const std::string& key) { return index_.erase(key) != 0; }
  bool Find(const std::string& key, CRecordSet** out);
  bool Replace(const std::string& key, CRecordSet* set);
  // Drops every entry that names the set (a set's key can change while it
  // takes events, so one set may be filed under several keys).
  void RemoveSet(const CRecordSet* set);
  size_t size() const { return index_.size(); }

 private:
  std::map<std::string, CRecordSet*> index_;
};

}  // namespace kor::logpipe
