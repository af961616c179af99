#include "scanbroker/logpipe/recordmaps.h"

#include <ctime>
#include <new>
#include <vector>

#include "base/text/strings.h"
#include "scanbroker/logpipe/elements.h"
#include "scanbroker/logpipe/textutil.h"

namespace kor::logpipe {

namespace {

// Whether an expiry is due: two intervals after the last publication, and
// not while the last publication is older than the last expiry.
bool ExpiryDueRm(int64_t last, int64_t created, uint32_t interval, int64_t now) {
  int64_t twice = 2 * static_cast<int64_t>(interval);
  return !(last < created || now - last < twice || now - created < twice);
}

// The map base block, wrapped as the first element of a derived map's form.
bool ReadBaseBlockRm(ElementReader& r, CAggregatorMap* map, int* result) {
  const uint8_t* block;
  size_t size;
  if (!r.Block(&block, &size)) {
    *result = kSbFail;
    return false;
  }
  *result = map->CAggregatorMap::Deserialize(block, static_cast<uint32_t>(size));
  return *result >= 0;
}

}  // namespace

CRecordSetMap::~CRecordSetMap() {
  for (auto& entry : sessions_) delete entry.second;
}

void CRecordSetMap::AddSet(const char* sessionId, CRecordSet* set) {
  if (!sessionId || !set) return;
  sessions_[sessionId] = set;
}

bool CRecordSetMap::FindSet(const char* sessionId, CRecordSet** out) {
  auto it = sessions_.find(sessionId ? sessionId : "");
  if (it == sessions_.end() || !it->second) return false;
  if (out) *out = it->second;
  return true;
}

void CRecordSetMap::RemoveSession(const char* sessionId) {
  if (sessionId) sessions_.erase(sessionId);
}

int CRecordSetMap::AddEvent(IVelLogEvent* event, bool* publishNow) {
  char message[512];
  std::string id;
  int rc = ReadEventField(event, 1, 16, id);
  if (rc != kSbOk || id.empty()) {
    Debug("ScanBroker: error getting event ID. Event not processed. ");
    return rc != kSbOk ? rc : kSbFail;
  }
  std::string session;
  rc = ReadEventField(event, 56, 80, session);
  if (rc != kSbOk) {
    SafeSnprintf(message, sizeof message,
                 "ScanBroker: error getting log session ID for event %s. Event not processed.", id.c_str());
    Debug(message);
    return rc;
  }
  if (session.empty()) {
    SafeSnprintf(message, sizeof message, "ScanBroker: log session ID is empty for event %s. Event not processed.",
                 id.c_str());
    Debug(message);
    return rc;
  }
  CRecordSet* set = nullptr;
  bool created = false;
  if (!FindSet(session.c_str(), &set) && id == primaryId_) {
    created = true;
    set = new (std::nothrow) CRecordSet(matchText().c_str(), &publisher());
    if (!set) {
      Debug("ScanBroker: error creating RecordSet in memeory. Event not processed. ");
      return kSbNoMemory;
    }
    set->SetPrimaryEventId(primaryId_.c_str());
    set->SetSecondaryEventId(secondaryId_.c_str());
    set->InitFromEvent(event);
    AddSet(session.c_str(), set);
  }
  if (!set) return rc;
  int added = set->AddEvent(event);
  if (added != kSbOk) {
    if (publishNow) *publishNow = false;
    Debug("ScanBroker: error adding event to recordset");
    return added;
  }
  SetPending(true);
  if (id != secondaryId_) return kSbOk;

  std::string action;
  int result = ReadEventField(event, 10, 16, action);
  uint32_t actionId = 0;
  if (result == kSbOk && ParseDecimal(action.c_str(), &actionId) != kTextOk) {
    SafeSnprintf(message, sizeof message, "ScanBroker: Alert: failed to convert action ID from %s.", action.c_str());
    Debug(message);
  }
  std::string key;
  if (!set->GetSetKey(key)) return result;
  if (index_.Contains(key)) {
    CRecordSet* older = nullptr;
    if (index_.Find(key, &older) && older && older != set) {
      set->SetCount(older->GetCount());
      std::string first;
      older->GetFirstTime(first);
      set->SetFirstTime(first);
      set->CountEvent(event);
      if (set->Merge(older) == kSbOk) {
        index_.Replace(key, set);
        // Nothing may name the older set once it is gone: its session and
        // any other key it was filed under.
        for (auto s = sessions_.begin(); s != sessions_.end();) {
          s = s->second == older ? sessions_.erase(s) : std::next(s);
        }
        index_.RemoveSet(older);
        delete older;
      } else {
        Debug("ScanBroker: error merging duplicate record sets. Item counts may be inaccurate.");
      }
      return result;
    }
    if (index_.Replace(key, set)) {
      result = set->PublishPending();
    } else {
      Debug("ScanBroker: error updating aggregator with a record set. Item counts may be inaccurate.");
    }
    return result;
  }
  if (index_.Add(key, set)) {
    result = set->PublishPending();
    if (result != kSbOk && created) {
      // The event log refused the first occurrence: the parser reads the
      // line again later. Leave the map as it was, or the line read again
      // (under a new dummy session when its own is empty) would count as a
      // repeat and wait for the period's publication instead.
      index_.RemoveSet(set);
      RemoveSession(session.c_str());
      delete set;
    }
  } else {
    Debug("ScanBroker: error creating aggregator map entry. Some record sets may not be aggregated.");
  }
  return result;
}

void CRecordSetMap::PublishPending(int64_t now) {
  bool published = false;
  bool failed = false;
  for (auto& [session, set] : sessions_) {
    if (!set || !set->HasPending()) continue;
    bool setPublished = false;
    int32_t count = set->GetRecordCount();
    for (int32_t i = 0; i < count; ++i) {
      CRecord* record = nullptr;
      if (set->GetRecordAt(i, nullptr, &record) != kSbOk || !record) continue;
      IVelLogEvent* event = nullptr;
      record->GetEvent(&event);
      if (!event) {
        Debug("ScanBroker: error sending aggregated record set event. Event pointer is NULL. ");
        continue;
      }
      if (!record->IsPending()) continue;
      event->RebuildLogLine();
      if (publisher().Publish(event) == 0) {
        record->Reset();
        setPublished = true;
        published = true;
      } else {
        failed = true;
        break;
      }
    }
    if (setPublished && !failed) set->ResetCounts();
  }
  if (published) SetLastPublishTime(now);
  if (failed) SetPending(true);
}

void CRecordSetMap::OnTimer(uint32_t interval, int64_t now) {
  if (!ExpiryDueRm(GetLastPublishTime(), GetCreationTime(), interval, now)) return;
  std::vector<std::string> expired;
  for (auto& [session, set] : sessions_) {
    if (!set || set->HasPending()) continue;
    for (int32_t n = set->GetRecordCount(); n > 0; --n) {
      std::string key;
      CRecord* record = nullptr;
      set->GetRecordAt(0, &key, &record);
      set->RemoveRecord(key);
      if (set->GetRecordCount() >= n) break;  // an entry that cannot be removed
    }
    index_.RemoveSet(set);
    delete set;
    set = nullptr;
    expired.push_back(session);
  }
  for (const auto& session : expired) sessions_.erase(session);
  if (!expired.empty()) SetCreationTime(time(nullptr));
}

int CRecordSetMap::Serialize(void* buffer, uint32_t* length) {
  if (!length) return kSbBadArg;
  std::vector<uint8_t> base = BaseForm();
  ElementWriter w;
  w.Block(base.data(), base.size());
  w.Text(primaryId_);
  w.Text(secondaryId_);
  return CopyFormOut(w.bytes(), buffer, length, kSbFail);
}

int CRecordSetMap::Deserialize(const void* data, uint32_t length) {
  if (!data || length < 2 || static_cast<const uint8_t*>(data)[0] != kElementBlock) return kSbFail;
  ElementReader r(data, length);
  int result;
  if (!ReadBaseBlockRm(r, this, &result)) return result;
  std::string primary, secondary;
  if (!r.Text(&primary) || !r.Text(&secondary)) return kSbFail;
  primaryId_ = std::move(primary);
  secondaryId_ = std::move(secondary);
  return result;
}

CRecordMap::~CRecordMap() { Clear(); }

void CRecordMap::Clear() {
  index_.Clear();
  for (auto& entry : records_) delete entry.second;
  records_.clear();
}

bool CRecordMap::FindRecord(const std::string& key, CRecord** out) {
  auto it = records_.find(key);
  if (it == records_.end() || !it->second) return false;
  if (out) *out = it->second;
  return true;
}

void CRecordMap::AddRecord(const std::string& key, CRecord* record) {
  if (!record) return;
  CRecord*& slot = records_[key];
  if (slot != record) delete slot;
  slot = record;
}

int CRecordMap::AddEvent(IVelLogEvent* event, bool* publishNow) {
  std::string id;
  int rc = ReadEventField(event, 1, 16, id);
  if (rc != kSbOk) return rc;
  if (id.empty()) return kSbFail;
  CRecord* record = id == "45" ? new (std::nothrow) CKorProtectRecord() : new (std::nothrow) CRecord();
  if (!record) return kSbNoMemory;
  std::vector<char> key(512);
  uint32_t length = static_cast<uint32_t>(key.size());
  if (!record->MakeKey(event, key.data(), &length)) {
    delete record;
    return kSbFail;
  }
  CRecord* existing = nullptr;
  if (FindRecord(key.data(), &existing)) {
    delete record;
    record = existing;
  } else {
    AddRecord(key.data(), record);
    if (publishNow) *publishNow = true;
  }
  int result = record->AddEvent(event);
  if (result == kSbOk) {
    std::string aggregationKey;
    if (record->GetKey(aggregationKey) && !index_.Contains(aggregationKey)) index_.Add(aggregationKey, record);
    SetPending(true);
  } else {
    if (publishNow) *publishNow = false;
    Debug("ScanBroker: error adding event to record object");
  }
  return result;
}

void CRecordMap::PublishPending(int64_t now) {
  bool published = false;
  for (auto& [key, record] : records_) {
    if (!record || !record->IsPending()) continue;
    IVelLogEvent* event = nullptr;
    record->GetEvent(&event);
    if (event && event->GetCount() > 0) {
      Debug("ScanBroker: fire event from single record aggregator");
      publisher().Publish(event);
      published = true;
    }
    record->Reset();
  }
  if (published) {
    SetLastPublishTime(now);
    SetPending(false);
  }
}

void CRecordMap::OnTimer(uint32_t interval, int64_t now) {
  if (!ExpiryDueRm(GetLastPublishTime(), GetCreationTime(), interval, now)) return;
  Clear();
  SetCreationTime(time(nullptr));
}

int CRecordMap::Serialize(void* buffer, uint32_t* length) {
  if (!length) return kSbBadArg;
  std::vector<uint8_t> base = BaseForm();
  ElementWriter w;
  w.Block(base.data(), base.size());
  w.U32(static_cast<uint32_t>(records_.size()));
  for (auto& [key, record] : records_) {
    uint32_t size = 0;
    int rc = record->Serialize(nullptr, &size);
    if (rc != kSbOk) return rc;
    std::vector<uint8_t> form(size ? size : 1);
    rc = record->Serialize(form.data(), &size);
    if (rc != kSbOk) return rc;
    w.Text(key);
    w.Block(form.data(), size);
  }
  return CopyFormOut(w.bytes(), buffer, length, kSbFail);
}

int CRecordMap::Deserialize(const void* data, uint32_t length) {
  if (!data || length < 2 || static_cast<const uint8_t*>(data)[0] != kElementBlock) return kSbFail;
  ElementReader r(data, length);
  int result;
  if (!ReadBaseBlockRm(r, this, &result)) return result;
  uint32_t count;
  if (!r.U32(&count)) return kSbFail;
  for (uint32_t i = 0; i < count; ++i) {
    std::string key;
    const uint8_t* block;
    size_t size;
    if (!r.Text(&key) || !r.Block(&block, &size)) return kSbFail;
    auto* record = new (std::nothrow) CRecord();
    if (!record) return kSbNoMemory;
    if (record->Deserialize(block, static_cast<uint32_t>(size)) != kSbOk || FindRecord(key, nullptr)) {
      delete record;
      continue;
    }
    AddRecord(key, record);
  }
  return result;
}

}  // namespace kor::logpipe
