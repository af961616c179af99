/*
 * Routes log events either straight to the listeners or into aggregator maps that hold them back.
 * The adapter offers an event to its maps and publishes it when it is disabled, no map is
 * interested or a map asks for it. Maps and aggregators also save and restore their state as a
 * sequence of elements, which must be read in the order it was written.
 */
#include "scanbroker/logpipe/aggregation.h"

#include <algorithm>
#include <ctime>

#include "scanbroker/logpipe/elements.h"

namespace kor::logpipe {

namespace {
// The adapter's answer when a map refused an event.
constexpr int kMapRefused = 170;
// Longest aggregation interval (one day).
constexpr uint32_t kMaxInterval = 86400;
}  // namespace

void CAggregatePublisher::AddListener(IEventListener* listener) {
  if (listener) listeners_.push_back(listener);
}

void CAggregatePublisher::RemoveListener(IEventListener* listener) {
  auto it = std::find(listeners_.begin(), listeners_.end(), listener);
  if (it != listeners_.end()) listeners_.erase(it);
}

// The first non-zero answer ends the round, so later listeners do not see the event.
int CAggregatePublisher::Publish(IVelLogEvent* event) {
  if (!event) return 0;
  int answer = 0;
  // The list is read again after each call: a listener may change it.
  for (size_t i = 0; i < listeners_.size(); ++i) {
    answer = listeners_[i]->OnEvent(event);
    if (answer != 0) break;
  }
  return answer;
}

// Several interested maps may each take the same event; a refusal or a publish request ends the
// walk. An event that was taken and not published returns 0 without reaching the publisher.
int CAggregationAdapter::OnEvent(IVelLogEvent* event) {
  if (!event) return 0;
  if (!IsEnabled() || maps_.empty()) return publisher_.Publish(event);
  bool taken = false;
  bool publishNow = false;
  bool refused = false;
  for (auto& [name, map] : maps_) {
    if (!map || !map->IsInterested(event)) continue;
    taken = true;
    int rc = map->AddEvent(event, &publishNow);
    // Tested before the return code, so an event the map wants published goes out even if the map
    // also reported an error.
    if (publishNow) break;
    if (rc != kSbOk) {
      refused = true;
      break;
    }
  }
  if (!taken || publishNow) return publisher_.Publish(event);
  return refused ? kMapRefused : 0;
}

// A map already present is ignored, which keeps sink_ from being attached to it twice. The key is
// the name at this moment, and RemoveMap needs that same name.
void CAggregationAdapter::AddMap(CAggregatorMap* map) {
  if (!map) return;
  for (auto& entry : maps_) {
    if (entry.second == map) return;
  }
  map->AddListener(&sink_);
  maps_[map->GetName()] = map;
}

void CAggregationAdapter::RemoveMap(const char* name) {
  if (!name) return;
  auto it = maps_.find(name);
  if (it == maps_.end()) return;
  CAggregatorMap* map = it->second;
  maps_.erase(it);
  if (!map) return;
  for (auto& entry : maps_) {
    if (entry.second == map) return;
  }
  map->RemoveListener(&sink_);
}

// 86400 is still accepted; 86401 is refused and the old interval stays.
int CAggregationAdapter::SetInterval(uint32_t seconds) {
  if (seconds == interval_) return kSbOk;
  if (seconds > kMaxInterval) {
    if (debugSink_) debugSink_->Log("ScanBroker: invalid value for aggregation interval");
    return kSbBadArg;
  }
  interval_ = seconds;
  return kSbOk;
}

// Members are initialized in declaration order, so lastPublish_ must stay declared before
// created_.
CAggregatorMap::CAggregatorMap() : lastPublish_(time(nullptr)), created_(lastPublish_) {}

// Stores nothing and leaves the publish flag alone, so the adapter counts the event as taken and
// does not publish it.
int CAggregatorMap::AddEvent(IVelLogEvent*, bool*) { return kSbOk; }

// An event whose id cannot be read interests no map that uses this test.
bool CAggregatorMap::IsInterested(IVelLogEvent* event) {
  std::string id;
  if (ReadEventField(event, 1, 20, id) != kSbOk) return false;
  return std::find(eventIds_.begin(), eventIds_.end(), id) != eventIds_.end();
}

void CAggregatorMap::AddEventId(const char* id) {
  if (!id) return;
  if (std::find(eventIds_.begin(), eventIds_.end(), id) == eventIds_.end()) eventIds_.emplace_back(id);
}

// Deserialize reads these elements in the same order; change both together.
std::vector<uint8_t> CAggregatorMap::BaseForm() const {
  ElementWriter w;
  w.Flag(pending_);
  w.U64(static_cast<uint64_t>(lastPublish_));
  w.U64(static_cast<uint64_t>(created_));
  w.Text(matchText_);
  w.Text(name_);
  w.U32(static_cast<uint32_t>(eventIds_.size()));
  for (const auto& id : eventIds_) w.Text(id);
  return w.bytes();
}

int CAggregatorMap::Serialize(void* buffer, uint32_t* length) {
  return CopyFormOut(BaseForm(), buffer, length, kSbBadArg);
}

// Everything is read into locals first, so damaged input leaves the map as it was.
int CAggregatorMap::Deserialize(const void* data, uint32_t length) {
  if (!data) return kSbFail;
  ElementReader r(data, length);
  bool pending;
  uint64_t last, created;
  std::string match, name;
  uint32_t count;
  if (!r.Flag(&pending) || !r.U64(&last) || !r.U64(&created) || !r.Text(&match) || !r.Text(&name) ||
      !r.U32(&count)) {
    return kSbFail;
  }
  // Every id takes at least two bytes: a count beyond that is damage.
  if (count > r.left() / 2) return kSbFail;
  // With 10 bytes left at most 5 ids get this far, so a damaged count cannot force a huge
  // allocation.
  std::vector<std::string> ids(count);
  for (auto& id : ids) {
    if (!r.Text(&id)) return kSbFail;
  }
  pending_ = pending;
  lastPublish_ = static_cast<int64_t>(last);
  created_ = static_cast<int64_t>(created);
  matchText_ = std::move(match);
  name_ = std::move(name);
  eventIds_ = std::move(ids);
  return kSbOk;
}

int CAggregator::Serialize(void* buffer, uint32_t* length) {
  ElementWriter w;
  w.Flag(pending_);
  w.U64(time_);
  w.Text(name_);
  return CopyFormOut(w.bytes(), buffer, length, kSbBadArg);
}

int CAggregator::Deserialize(const void* data, uint32_t length) {
  if (!data) return kSbFail;
  ElementReader r(data, length);
  bool pending;
  uint64_t t;
  std::string name;
  if (!r.Flag(&pending) || !r.U64(&t) || !r.Text(&name)) return kSbFail;
  pending_ = pending;
  time_ = t;
  name_ = std::move(name);
  return kSbOk;
}

// A null out counts as not found, and out is not written on failure.
bool CRecordSetAggregator::Find(const std::string& key, CRecordSet** out) {
  auto it = index_.find(key);
  if (it == index_.end() || !out) return false;
  *out = it->second;
  return true;
}

// Drops every key that refers to the set, but does not delete the set itself.
void CRecordSetAggregator::RemoveSet(const CRecordSet* set) {
  for (auto it = index_.begin(); it != index_.end();) {
    it = it->second == set ? index_.erase(it) : std::next(it);
  }
}

// Changes an existing entry only: an unknown key is not added, and the set replaced is not
// deleted.
bool CRecordSetAggregator::Replace(const std::string& key, CRecordSet* set) {
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  it->second = set;
  return true;
}

}  // namespace kor::logpipe
