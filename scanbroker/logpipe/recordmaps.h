// The two aggregator maps. CRecordSetMap groups the events of one log session
// into a record set and folds sets of different sessions with the same set
// key into one, so repeats are counted rather than reported again.
// CRecordMap is the single-record variant.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "scanbroker/logpipe/aggregation.h"
#include "scanbroker/logpipe/records.h"

namespace kor::logpipe {

class CRecordSetMap : public CAggregatorMap {
 public:
  CRecordSetMap() = default;
  CRecordSetMap(const CRecordSetMap&) = delete;
  CRecordSetMap& operator=(const CRecordSetMap&) = delete;
  ~CRecordSetMap() override;
  int AddEvent(IVelLogEvent* event, bool* publishNow) override;
  void PublishPending(int64_t now) override;
  // Expires finished record sets two intervals after the last publication;
  // sets without records go too, so the sessions map does not grow.
  void OnTimer(uint32_t interval, int64_t now) override;
  int Deserialize(const void* data, uint32_t length) override;
  int Serialize(void* buffer, uint32_t* length) override;
  virtual void AddSet(const char* sessionId, CRecordSet* set);
  virtual bool FindSet(const char* sessionId, CRecordSet** out);
  virtual void SetPrimaryEventId(const char* id) { primaryId_ = id ? id : ""; }
  virtual void SetSecondaryEventId(const char* id) { secondaryId_ = id ? id : ""; }
  void RemoveSession(const char* sessionId);

  const std::string& primaryId() const { return primaryId_; }
  const std::string& secondaryId() const { return secondaryId_; }
  size_t sessionCount() const { return sessions_.size(); }
  size_t indexSize() const { return index_.size(); }

 private:
  CRecordSetAggregator index_;
  std::string primaryId_;
  std::string secondaryId_;
  std::map<std::string, CRecordSet*> sessions_;
};

class CRecordMap : public CAggregatorMap {
 public:
  CRecordMap() = default;
  CRecordMap(const CRecordMap&) = delete;
  CRecordMap& operator=(const CRecordMap&) = delete;
  ~CRecordMap() override;
  int AddEvent(IVelLogEvent* event, bool* publishNow) override;
  void PublishPending(int64_t now) override;
  // Drops every record and its index entry.
  void OnTimer(uint32_t interval, int64_t now) override;
  int Deserialize(const void* data, uint32_t length) override;
  int Serialize(void* buffer, uint32_t* length) override;
  virtual bool FindRecord(const std::string& key, CRecord** out);
  virtual void AddRecord(const std::string& key, CRecord* record);

  size_t recordCount() const { return records_.size(); }
  size_t indexSize() const { return index_.size(); }

 private:
  void Clear();
  CRecordAggregator index_;
  std::map<std::string, CRecord*> records_;
};

}  // namespace kor::logpipe
