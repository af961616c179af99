// Records and record sets: the aggregated state. A record keeps the first
// event of its kind and counts the further occurrences; a record set holds
// the records of one log session and can absorb an older set of the same
// kind. Their owner publishes them through a map's publisher.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "scanbroker/logpipe/aggregation.h"
#include "scanbroker/logpipe/logevent.h"

namespace kor::logpipe {

class CRecord {
 public:
  CRecord() = default;
  CRecord(const CRecord&) = delete;
  CRecord& operator=(const CRecord&) = delete;
  virtual ~CRecord();
  virtual int AddEvent(IVelLogEvent* event);
  virtual bool MakeKey(IVelLogEvent* event, char* buffer, uint32_t* length);
  virtual bool AddOccurrence(IVelLogEvent* event);
  virtual bool IsPending() { return pending_; }
  virtual void Reset();
  virtual void SetPending(bool pending) { pending_ = pending; }
  virtual bool GetKey(std::string& out);
  virtual int32_t GetCount() { return count_; }
  virtual void SetCount(int32_t count) {
    if (count >= 0) count_ = count;
  }
  virtual int GetEvent(IVelLogEvent** out);
  virtual int Deserialize(const void* data, uint32_t length);
  virtual int Serialize(void* buffer, uint32_t* length);
  virtual void SetKeyFromEvent(IVelLogEvent* event);

  const std::string& key() const { return key_; }
  const std::string& label() const { return label_; }
  const std::string& firstTime() const { return firstTime_; }
  const std::string& lastTime() const { return lastTime_; }

 protected:
  std::string key_;

 private:
  bool pending_ = false;
  IVelLogEvent* event_ = nullptr;
  std::string label_;
  int32_t count_ = 0;
  std::string firstTime_;
  std::string lastTime_;
};

// Records of event 45 keyed by "<id>_<field 13>_<field 17 piece 2>".
class CKorProtectRecord : public CRecord {
 public:
  bool MakeKey(IVelLogEvent* event, char* buffer, uint32_t* length) override;
  bool GetKey(std::string& out) override;
  void SetKeyFromEvent(IVelLogEvent* event) override;

 private:
  std::string protectionKey_;
};

class CRecordSet {
 public:
  CRecordSet(const char* matchText, CAggregatePublisher* owner)
      : matchText_(matchText ? matchText : ""), owner_(owner) {}
  CRecordSet(const CRecordSet&) = delete;
  CRecordSet& operator=(const CRecordSet&) = delete;
  virtual ~CRecordSet();
  virtual bool MakeRecordKey(IVelLogEvent* event, char* buffer, uint32_t* length);
  virtual int AddEvent(IVelLogEvent* event);
  virtual bool FindRecord(const char* key, CRecord** out);
  virtual bool FindRecord(const std::string& key, CRecord** out);
  virtual int RemoveRecord(const std::string& key);
  virtual bool GetSetKey(std::string& out);
  virtual int32_t GetCount() { return count_; }
  virtual void SetCount(int32_t count) { count_ = count; }
  virtual int GetRecordAt(int32_t index, std::string* key, CRecord** out);
  virtual bool HasPending();
  virtual void ResetCounts();
  virtual void SetPrimaryEventId(const char* id) { primaryId_ = id ? id : ""; }
  virtual void SetSecondaryEventId(const char* id) { secondaryId_ = id ? id : ""; }
  virtual void GetSessionId(std::string& out) { out = sessionId_; }
  virtual void InitFromEvent(IVelLogEvent* event);
  virtual void CountEvent(IVelLogEvent* event);
  virtual int32_t GetRecordCount() { return static_cast<int32_t>(records_.size()); }
  virtual void GetFirstTime(std::string& out) { out = firstTime_; }
  virtual void SetFirstTime(const std::string& t) { firstTime_ = t; }
  virtual void GetLastTime(std::string& out) { out = lastTime_; }
  virtual int Merge(CRecordSet* older);
  virtual int PublishPending();
  virtual void CompareWith(CRecordSet*) {}
  virtual int GetCompareData(int32_t*, std::string*) { return kSbFail; }
  virtual void ComputeSetKey(IVelLogEvent* event);

 private:
  std::map<std::string, CRecord*> records_;
  std::string setKey_;
  std::string matchText_;
  std::string primaryId_;
  std::string secondaryId_;
  int32_t count_ = 0;
  std::string firstTime_;
  std::string lastTime_;
  std::string sessionId_;
  CAggregatePublisher* owner_;
};

}  // namespace kor::logpipe
