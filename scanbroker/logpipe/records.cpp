#include "scanbroker/logpipe/records.h"

#include <cstring>
#include <new>
#include <vector>

#include "base/text/strings.h"
#include "scanbroker/logpipe/elements.h"

namespace kor::logpipe {

namespace {
// Buffer a stored record's event line is read into (terminator included).
constexpr uint32_t kRecordLineBuffer = 1544;
}  // namespace

CRecord::~CRecord() {
  if (event_) event_->Release();
}

int CRecord::AddEvent(IVelLogEvent* event) {
  if (!event) return kSbOk;
  std::string time;
  int rc = ReadEventField(event, 0, 32, time);
  if (rc != kSbOk) return kSbFail;
  if (!event_) {
    event_ = event;
    event_->AddRef();
    firstTime_ = time;
    lastTime_ = time;
    count_ = 0;
    SetKeyFromEvent(event);
    event_->SetCount(0);
    event_->SetBeginTime(time.c_str());
  } else {
    if (count_ == 0) {
      firstTime_ = time;
      event_->SetBeginTime(time.c_str());
    }
    lastTime_ = time;
    ++count_;
    event_->SetCount(count_);
  }
  event_->SetEndTime(time.c_str());
  SetPending(true);
  return rc;
}

bool CRecord::AddOccurrence(IVelLogEvent* event) {
  if (!event) return false;
  std::string time;
  if (ReadEventField(event, 0, 32, time) != kSbOk) return false;
  SetPending(true);
  lastTime_ = time;
  ++count_;
  if (event_) {
    event_->SetCount(count_);
    event_->SetEndTime(time.c_str());
  }
  return true;
}

bool CRecord::MakeKey(IVelLogEvent* event, char* buffer, uint32_t* length) {
  if (!buffer || !length) return false;
  std::string id;
  if (ReadEventField(event, 1, 16, id) != kSbOk || id.empty()) return false;
  int n = SafeSnprintf(buffer, *length, "%s", id.c_str());
  *length = static_cast<uint32_t>(n > 0 ? n : 0);
  if (n <= 0) return false;
  key_ = buffer;
  return true;
}

void CRecord::SetKeyFromEvent(IVelLogEvent* event) {
  std::vector<char> buffer(2048);
  uint32_t length = static_cast<uint32_t>(buffer.size());
  MakeKey(event, buffer.data(), &length);
}

void CRecord::Reset() {
  SetPending(false);
  count_ = 0;
  firstTime_.clear();
  lastTime_.clear();
}

bool CRecord::GetKey(std::string& out) {
  if (key_.empty()) return false;
  out = key_;
  return true;
}

int CRecord::GetEvent(IVelLogEvent** out) {
  if (!out) return kSbBadArg;
  *out = event_;
  return kSbOk;
}

int CRecord::Serialize(void* buffer, uint32_t* length) {
  std::string line;
  if (event_) {
    std::vector<char> text(kRecordLineBuffer, '\0');
    uint32_t size = kRecordLineBuffer;
    int rc = event_->GetLogLine(text.data(), &size);
    if (rc == kSbOk) {
      line.assign(text.data());
    } else if (!(rc == kSbBadArg && size > kRecordLineBuffer)) {
      return rc;  // a line that does not fit is stored as empty text
    }
  }
  ElementWriter w;
  w.Text(line);
  w.Flag(pending_);
  w.U32(static_cast<uint32_t>(count_));
  w.Text(key_);
  w.Text(label_);
  w.Text(firstTime_);
  w.Text(lastTime_);
  return CopyFormOut(w.bytes(), buffer, length, kSbBadArg);
}

int CRecord::Deserialize(const void* data, uint32_t length) {
  if (!data || length < 2 || static_cast<const uint8_t*>(data)[0] != kElementText) return kSbFail;
  ElementReader r(data, length);
  std::string line;
  if (!r.Text(&line)) return kSbFail;
  bool pending;
  uint32_t count;
  std::string key, label, first, last;
  if (!r.Flag(&pending) || !r.U32(&count) || !r.Text(&key) || !r.Text(&label) || !r.Text(&first) ||
      !r.Text(&last)) {
    return kSbFail;
  }
  IVelLogEvent* event = nullptr;
  if (!line.empty()) {
    CVelLogEvent* made = CVelLogEvent::Create();
    if (!made) return kSbNoMemory;
    event = made;
    event->AddRef();
    event->SetLogLine(line.c_str(), static_cast<uint32_t>(line.size()));
    event->SetCount(1);
  }
  if (event_) event_->Release();
  event_ = event;
  pending_ = pending;
  count_ = static_cast<int32_t>(count);
  key_ = std::move(key);
  label_ = std::move(label);
  firstTime_ = std::move(first);
  lastTime_ = std::move(last);
  return kSbOk;
}

bool CKorProtectRecord::MakeKey(IVelLogEvent* event, char* buffer, uint32_t* length) {
  if (!buffer || !length) return false;
  std::string id, text, list, piece;
  if (ReadEventField(event, 1, 16, id) != kSbOk || ReadEventField(event, 13, 1024, text) != kSbOk ||
      ReadEventField(event, 17, 1024, list) != kSbOk || ReadTabField(event, list, 2, 1024, piece) != kSbOk) {
    return false;
  }
  if (id.empty() || text.empty()) return false;
  int n = SafeSnprintf(buffer, *length, "%s_%s_%s", id.c_str(), text.c_str(), piece.c_str());
  *length = static_cast<uint32_t>(n > 0 ? n : 0);
  if (n <= 0) return false;
  protectionKey_ = buffer;
  return true;
}

bool CKorProtectRecord::GetKey(std::string& out) {
  if (protectionKey_.empty()) return false;
  out = protectionKey_;
  return true;
}

void CKorProtectRecord::SetKeyFromEvent(IVelLogEvent* event) {
  std::vector<char> buffer(2048);
  uint32_t length = static_cast<uint32_t>(buffer.size());
  MakeKey(event, buffer.data(), &length);
}

CRecordSet::~CRecordSet() {
  for (auto& entry : records_) delete entry.second;
}

bool CRecordSet::MakeRecordKey(IVelLogEvent* event, char* buffer, uint32_t* length) {
  if (!buffer || !length) return false;
  std::string list, id, p9, p10, f54, f10, p6;
  if (ReadEventField(event, 17, 1024, list) != kSbOk || ReadEventField(event, 1, 16, id) != kSbOk ||
      ReadTabField(event, list, 9, 16, p9) != kSbOk || ReadTabField(event, list, 10, 16, p10) != kSbOk ||
      ReadEventField(event, 54, 16, f54) != kSbOk || ReadEventField(event, 10, 16, f10) != kSbOk ||
      ReadTabField(event, list, 6, 1024, p6) != kSbOk) {
    return false;
  }
  int n = SafeSnprintf(buffer, *length, "%s_%s_%s_%s_%s_%s", id.c_str(), p9.c_str(), p10.c_str(), f54.c_str(),
                       f10.c_str(), p6.c_str());
  *length = static_cast<uint32_t>(n > 0 ? n : 0);
  return true;
}

int CRecordSet::AddEvent(IVelLogEvent* event) {
  std::string id;
  int rc = ReadEventField(event, 1, 64, id);
  if (rc != kSbOk || id.empty()) return rc;
  if (id != primaryId_ && id != secondaryId_ && sessionId_.empty()) return kSbFail;
  std::vector<char> key(1024);
  uint32_t length = static_cast<uint32_t>(key.size());
  if (!MakeRecordKey(event, key.data(), &length)) return rc;
  CRecord* record = nullptr;
  if (!FindRecord(key.data(), &record)) {
    record = new (std::nothrow) CRecord();
    if (!record) return kSbNoMemory;
    record->AddEvent(event);
    CRecord*& slot = records_[key.data()];
    delete slot;  // an entry without a record
    slot = record;
  }
  ComputeSetKey(event);
  return rc;
}

bool CRecordSet::FindRecord(const char* key, CRecord** out) {
  return key ? FindRecord(std::string(key), out) : false;
}

bool CRecordSet::FindRecord(const std::string& key, CRecord** out) {
  if (!out) return false;
  auto it = records_.find(key);
  if (it == records_.end() || !it->second) return false;
  *out = it->second;
  return true;
}

int CRecordSet::RemoveRecord(const std::string& key) {
  if (key.empty()) return kSbBadArg;
  auto it = records_.find(key);
  if (it != records_.end() && it->second) {
    delete it->second;
    records_.erase(it);
  }
  return kSbOk;
}

bool CRecordSet::GetSetKey(std::string& out) {
  if (setKey_.empty()) return false;
  out = setKey_;
  return true;
}

int CRecordSet::GetRecordAt(int32_t index, std::string* key, CRecord** out) {
  if (!out) return kSbBadArg;
  if (index < 0 || static_cast<size_t>(index) >= records_.size()) return kSbOk;
  auto it = records_.begin();
  std::advance(it, index);
  if (key) *key = it->first;
  *out = it->second;
  return kSbOk;
}

bool CRecordSet::HasPending() {
  for (auto& entry : records_) {
    if (entry.second && entry.second->IsPending()) return true;
  }
  return false;
}

void CRecordSet::ResetCounts() {
  count_ = 0;
  firstTime_.clear();
  lastTime_.clear();
}

void CRecordSet::InitFromEvent(IVelLogEvent* event) {
  std::string id, session;
  if (ReadEventField(event, 1, 64, id) != kSbOk || ReadEventField(event, 56, 128, session) != kSbOk) return;
  if (id.empty() || session.empty()) return;
  if (id == primaryId_ || id == secondaryId_) sessionId_ = session;
}

void CRecordSet::CountEvent(IVelLogEvent* event) {
  std::string time;
  if (ReadEventField(event, 0, 64, time) != kSbOk || time.empty()) return;
  if (count_ == 0) firstTime_ = time;
  ++count_;
  lastTime_ = time;
}

int CRecordSet::Merge(CRecordSet* older) {
  if (!older) return kSbBadArg;
  int32_t count = older->GetRecordCount();
  for (int32_t i = 0; i < count; ++i) {
    std::string key;
    CRecord* old = nullptr;
    older->GetRecordAt(i, &key, &old);
    IVelLogEvent* oldEvent = nullptr;
    if (!old || old->GetEvent(&oldEvent) != kSbOk || !oldEvent) continue;
    CRecord* mine = nullptr;
    if (FindRecord(key, &mine)) {
      if (old->GetCount() > 0) mine->SetCount(old->GetCount());
      IVelLogEvent* own = nullptr;
      if (mine->GetEvent(&own) == kSbOk && own) {
        mine->AddOccurrence(own);
        mine->SetPending(true);
      }
    } else {
      AddEvent(oldEvent);
    }
  }
  return kSbOk;
}

int CRecordSet::PublishPending() {
  if (!HasPending()) return kSbOk;
  int result = kSbOk;
  for (auto it = records_.begin(); it != records_.end() && result == kSbOk; ++it) {
    CRecord* record = it->second;
    if (!record) continue;
    IVelLogEvent* event = nullptr;
    result = record->GetEvent(&event);
    if (result != kSbOk || !record->IsPending()) continue;
    int answer = owner_ ? owner_->Publish(event) : 0;
    if (answer == 0) {
      record->SetPending(false);
    } else {
      record->SetPending(true);
      result = kSbFail;
    }
  }
  return result;
}

void CRecordSet::ComputeSetKey(IVelLogEvent* event) {
  std::string id;
  if (ReadEventField(event, 1, 16, id) != kSbOk || id.empty() || id != secondaryId_) return;
  std::string f19, f6, f7, f10;
  if (ReadEventField(event, 19, 64, f19) != kSbOk || ReadEventField(event, 6, 64, f6) != kSbOk ||
      ReadEventField(event, 7, 1024, f7) != kSbOk || ReadEventField(event, 10, 16, f10) != kSbOk) {
    return;
  }
  if (f19.empty() || f6.empty() || f7.empty() || f10.empty()) return;
  bool inetCache = !matchText_.empty() && f7.find(matchText_) != std::string::npos;
  std::vector<char> key(2048);
  int n = SafeSnprintf(key.data(), key.size(), "%s_%s_%s", f6.c_str(), f10.c_str(),
                       inetCache ? "InetCache" : f7.c_str());
  if (n > 0) setKey_ = key.data();
}

}  // namespace kor::logpipe
