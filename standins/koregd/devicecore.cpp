#include "standins/koregd/devicecore.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/device/devtransport.h"

namespace koregd {

using namespace kor::dev;

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kVerdict: return "verdict";
    case Outcome::kAnswered: return "answered";
    case Outcome::kSelf: return "self";
    case Outcome::kExempt: return "exempt";
    case Outcome::kDisabled: return "disabled";
    case Outcome::kNotWatched: return "not-watched";
    case Outcome::kCached: return "cached";
    case Outcome::kNoReader: return "no-reader";
    case Outcome::kReaderGone: return "reader-gone";
    case Outcome::kTimeout: return "timeout";
    case Outcome::kUnload: return "unload";
    case Outcome::kBound: return "bound";
    case Outcome::kShutdown: return "shutdown";
  }
  return "?";
}

const char* KindName(uint32_t access) {
  switch (access & 0xff) {
    case kAccessRead: return "read";
    case kAccessClose: return "close";
    case kAccessExec: return "exec";
    case kAccessRename: return "rename";
    default: return "other";
  }
}

DeviceCore::Bounds DeviceCore::BoundsForDescriptorLimit(uint64_t limit) {
  Bounds full;
  const uint64_t room = limit > kReservedDescriptors ? limit - kReservedDescriptors : 0;
  if (room >= full.total) return full;
  Bounds fit;
  fit.total = std::max<size_t>(room, kAccountsAtTheirBound);
  fit.perAccount = std::max<size_t>(1, fit.total / kAccountsAtTheirBound);
  return fit;
}

DeviceCore::DeviceCore(ReplyFn reply, CompleteFn complete, std::chrono::milliseconds timeout, pid_t self)
    : reply_(std::move(reply)), complete_(std::move(complete)), timeout_(timeout), self_(self) {}

bool DeviceCore::TakeFault(uint32_t command, Fault* fault) {
  auto it = faults_.find(command);
  if (it == faults_.end() || it->second.times == 0) return false;
  *fault = it->second;
  if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
  return true;
}

void DeviceCore::SetFault(uint32_t command, int error, int32_t result, int times) {
  faults_[command] = Fault{error, result, times};
}

void DeviceCore::ClearFaults() { faults_.clear(); }

int DeviceCore::Open(uint64_t connection, pid_t pid) {
  Fault fault;
  if (TakeFault(kWireOpen, &fault)) return fault.error ? fault.error : EIO;
  connections_[connection] = Connection{pid, false, false, 0};
  return 0;
}

void DeviceCore::Close(uint64_t connection) {
  if (!connections_.erase(connection)) return;
  std::erase(readers_, connection);
  // Events handed to this descriptor and not answered are allowed now; with
  // the last descriptor gone, so is every queued event.
  bool last = connections_.empty();
  for (auto it = pending_.begin(); it != pending_.end();) {
    auto next = std::next(it);
    if (it->second.reader == connection || (last && it->second.reader == 0)) {
      ++readerGone_;
      Finish(it, kVerdictAllow, Outcome::kReaderGone);
    }
    it = next;
  }
}

bool DeviceCore::Waiting(uint64_t connection) const {
  auto it = connections_.find(connection);
  return it != connections_.end() && it->second.waiting;
}

void DeviceCore::Fail(uint64_t connection, int error) {
  Reply r;
  r.error = error;
  reply_(connection, r);
}

void DeviceCore::Command(uint64_t connection, uint32_t command, const std::vector<uint8_t>& block) {
  auto c = connections_.find(connection);
  if (c == connections_.end()) return;
  int size = ArgumentBlockSize(command);
  const bool longGetAct = command == kGetAct && block.size() == kGetActIdentitySize;
  if (size < 0 || (block.size() != static_cast<size_t>(size) && !longGetAct)) return Fail(connection, EINVAL);
  if (c->second.waiting) return Fail(connection, EBUSY);
  Fault fault;
  if (TakeFault(command, &fault)) {
    if (fault.error) return Fail(connection, fault.error);
    Reply r;
    r.result = fault.result;
    r.block = block;
    return reply_(connection, r);
  }
  Reply r;
  r.block = block;
  uint32_t word = size == static_cast<int>(kWordBlockSize) ? GetU32(block.data()) : 0;
  switch (command) {
    case kExemptProc:
      c->second.exempt = true;
      break;
    case kGetFl:
      PutU32(r.block.data(), flags_);
      break;
    case kSetFl:
      flags_ = word;
      break;
    case kCacheSet: {
      cacheSetting_ = word;
      size_t capacity = word == 0 ? 0 : word == 1 ? kDefaultCacheEntries : word;
      while (cache_.size() > capacity) CacheDrop(cacheOrder_.front());
      break;
    }
    case kCacheFlush:
      cache_.clear();
      cacheOrder_.clear();
      ++flushCount_;
      break;
    case kSetEg:
      if (word > kEgUnload) return Fail(connection, EINVAL);
      mode_ = word;
      if (word == kEgDisable) {
        // Nobody will be asked about what was still queued.
        for (auto it = pending_.begin(); it != pending_.end();) {
          auto next = std::next(it);
          if (it->second.reader == 0) Finish(it, kVerdictAllow, Outcome::kDisabled);
          it = next;
        }
      } else if (word == kEgUnload) {
        // Every blocked fetch returns ESHUTDOWN and every pending access goes on.
        std::deque<uint64_t> blocked;
        blocked.swap(readers_);
        for (uint64_t reader : blocked) {
          auto rc = connections_.find(reader);
          if (rc == connections_.end() || !rc->second.waiting) continue;
          rc->second.waiting = false;
          Fail(reader, ESHUTDOWN);
        }
        while (!pending_.empty()) Finish(pending_.begin(), kVerdictAllow, Outcome::kUnload);
      }
      break;
    case kGetAct:
      // After an unload every fetch fails until the device is enabled again,
      // so a reader that comes late is not left blocked.
      if (mode_ == kEgUnload) return Fail(connection, ESHUTDOWN);
      c->second.waiting = true;
      c->second.capacity = GetU32(block.data());
      c->second.blockSize = block.size();
      c->second.wantDescriptor = longGetAct && (GetU32(block.data() + kGetActSize) & kGetActWantDescriptor) != 0;
      readers_.push_back(connection);
      Dispatch();
      return;
    case kSetRsp: {
      SetRspRequest answer = DecodeSetRsp(block.data());
      auto it = pending_.find(answer.token1);
      // An event no longer held (answered for itself at its time-out, or
      // released) is not this reader's fault: ENOENT, as fanotify answers a
      // response to an event it does not hold. An answer that names an
      // event it was not handed is refused.
      if (it == pending_.end()) return Fail(connection, ENOENT);
      if (it->second.reader == 0 || static_cast<uint32_t>(it->second.reader) != answer.token2 ||
          it->second.token3 != answer.token3)
        return Fail(connection, EINVAL);
      Finish(it, answer.verdict, Outcome::kVerdict);
      break;
    }
  }
  reply_(connection, r);
}

bool DeviceCore::IsExempt(pid_t pid) const {
  for (const auto& [id, c] : connections_)
    if (c.exempt && c.pid == pid && (!alive_ || alive_(id))) return true;
  return false;
}

void DeviceCore::Submit(Event event) {
  event.id = nextId_++;
  if (nextId_ == 0) nextId_ = 1;
  event.token3 = event.id * 0x9E3779B1u ^ 0x5A17C3E5u;
  event.created = Clock::now();
  event.deadline = event.created + timeout_;
  event.reader = 0;

  uint32_t kind = event.access & 0xff;
  if (event.pid == self_) return FinishUnseen(event, Outcome::kSelf);
  if (IsExempt(event.pid)) return FinishUnseen(event, Outcome::kExempt);
  if (mode_ != kEgEnable) return FinishUnseen(event, Outcome::kDisabled);
  // Live accesses reach the reader only when the flag word asks for their
  // kind. The kernel's permission event of an open does not say whether the
  // file is opened for reading or for writing: with writes asked for, every
  // open is handed on (a superset of the opens for writing).
  if (event.source == Source::kLive) {
    bool wanted = (kind == kAccessRead && (flags_ & (kFlagReads | kFlagWrites))) ||
                  (kind == kAccessExec && (flags_ & kFlagExecs));
    if (!wanted) return FinishUnseen(event, Outcome::kNotWatched);
  }
  if (cacheSetting_ != 0 && event.key && CacheHit(*event.key)) return FinishUnseen(event, Outcome::kCached);
  if (event.uidUnread) {
    event.uid = uidOf_ ? uidOf_(event.pid) : kUnknownUid;
    event.uidUnread = false;
  }
  if (connections_.empty()) return FinishUnseen(event, Outcome::kNoReader);
  if (pending_.size() >= bounds_.total || pendingByAccount_[event.uid] >= bounds_.perAccount) return Deny(event);
  // Writes from here on must reach the cache before the reader's verdict
  // can put the file in it.
  if (cacheSetting_ != 0 && event.key && watch_ && !event.outsideTrees) {
    switch (watch_(event)) {
      case Watch::kWatched:
        break;
      case Watch::kRenewed:
        ForgetWatched();
        break;
      case Watch::kUnwatched:
        event.changed = true;
        break;
    }
  } else if (event.key && watch_) {
    // Handed on while nothing is cached, so its writes are not watched: a
    // cache turned on before its verdict does not take it.
    event.changed = true;
  }
  AddPending(std::move(event));
  Dispatch();
}

void DeviceCore::AddPending(Event event) {
  uint32_t id = event.id;
  ++pendingByAccount_[event.uid];
  pending_.emplace(id, std::move(event));
  queue_.push_back(id);
}

void DeviceCore::Deny(const Event& event) {
  ++boundDenials_;
  ++deniedByAccount_[event.uid];
  ++unreported_[event.uid];
  Record(event, kVerdictDeny, Outcome::kBound);
  complete_(event, kVerdictDeny, Outcome::kBound);
}

std::map<uint32_t, uint64_t> DeviceCore::TakeBoundReport(Clock::time_point now) {
  std::map<uint32_t, uint64_t> due;
  if (unreported_.empty() || (lastReport_ && now - *lastReport_ < kBoundReportInterval)) return due;
  due.swap(unreported_);
  lastReport_ = now;
  return due;
}

std::optional<Clock::time_point> DeviceCore::NextBoundReport() const {
  if (unreported_.empty()) return std::nullopt;
  return lastReport_ ? *lastReport_ + kBoundReportInterval : Clock::now();
}

namespace {

// `size` halved for every `step` of `waited`.
int64_t HalvedBy(int64_t size, Clock::duration waited, Clock::duration step) {
  if (size <= 0 || waited <= Clock::duration::zero()) return size;
  const auto halvings = waited / step;
  return halvings >= 63 ? 0 : size >> halvings;
}

}  // namespace

int64_t AgedQueueSize(int64_t size, Clock::duration waited) { return HalvedBy(size, waited, kQueueAgingStep); }

int64_t QueueWeight(int64_t size, Clock::duration waited) {
  return HalvedBy(size, waited, size < kSmallQueueBytes ? Clock::duration(kSmallQueueAgingStep) : kQueueAgingStep);
}

std::deque<uint32_t>::iterator DeviceCore::NextQueued(Clock::time_point now) {
  // Each opener's account gets a turn: the events already in readers' hands,
  // by account.
  std::map<uint32_t, uint32_t> inHand;
  for (const auto& [id, e] : pending_)
    if (e.reader != 0) ++inHand[e.uid];
  auto handed = [&inHand](uint32_t uid) {
    auto it = inHand.find(uid);
    return it == inHand.end() ? 0u : it->second;
  };
  auto best = queue_.end();
  bool bestUrgent = false;
  int64_t bestSize = 0;
  uint32_t bestHanded = 0;
  for (auto q = queue_.begin(); q != queue_.end(); ++q) {
    auto it = pending_.find(*q);
    if (it == pending_.end()) continue;
    const Event& e = it->second;
    const bool urgent = e.deadline - now <= timeout_ / 2;
    const int64_t size = QueueWeight(e.key ? e.key->size : 0, now - e.created);
    const uint32_t hand = handed(e.uid);
    // The queue is in arrival order: a later event wins by its account
    // having fewer events in readers' hands, then by being more urgent, or
    // (neither urgent) by being smaller. The account comes first: one
    // account's events whose waits are half over (a flood that outlasts
    // half the wait) never hold another account's fresh one back until
    // that one's wait runs out too.
    const bool better =
        hand < bestHanded ||
        (hand == bestHanded && ((urgent && !bestUrgent) || (!urgent && !bestUrgent && size < bestSize)));
    if (best == queue_.end() || better) {
      best = q;
      bestUrgent = urgent;
      bestSize = size;
      bestHanded = hand;
    }
  }
  return best;
}

void DeviceCore::Dispatch() {
  // Ids of events that ended while queued are dropped on the way.
  std::erase_if(queue_, [this](uint32_t id) {
    auto it = pending_.find(id);
    return it == pending_.end() || it->second.reader != 0;
  });
  while (!queue_.empty() && !readers_.empty()) {
    uint64_t reader = readers_.front();
    readers_.pop_front();
    auto c = connections_.find(reader);
    if (c == connections_.end() || !c->second.waiting) continue;
    auto next = NextQueued(Clock::now());
    if (next == queue_.end()) {
      readers_.push_front(reader);
      break;
    }
    Event& event = pending_.find(*next)->second;
    queue_.erase(next);
    Deliver(reader, event);
  }
}

void DeviceCore::Deliver(uint64_t connection, Event& event) {
  Connection& c = connections_[connection];
  c.waiting = false;
  event.reader = connection;
  ++delivered_;
  GetActRequest out;
  out.capacity = c.capacity;
  out.token1 = event.id;
  out.token2 = static_cast<uint32_t>(connection);
  out.token3 = event.token3;
  out.pathLength = static_cast<int32_t>(event.path.size());
  out.value = event.value;
  out.access = event.access;
  out.outsideTrees = event.outsideTrees;
  // What the reader may plan with: the events still queued, and how long
  // this one may still wait before the device answers for it.
  out.queued = static_cast<uint16_t>(std::min<size_t>(queue_.size(), 0xFFFF));
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(event.deadline - Clock::now()).count();
  out.waitLeftMs = static_cast<uint32_t>(std::clamp<int64_t>(left, 1, 0xFFFFFFFF));
  if (event.file) {
    out.hasIdentity = true;
    out.fileDev = event.file->device;
    out.fileIno = event.file->inode;
    out.openerUid = event.uid;
    auto denied = deniedByAccount_.find(event.uid);
    out.boundDenials = denied == deniedByAccount_.end() ? 0 : denied->second;
  }
  // A live event's origin is the descriptor of the opened file.
  if (c.wantDescriptor && c.blockSize == kGetActIdentitySize && event.source == Source::kLive)
    out.descriptor = static_cast<int>(event.origin);
  Reply r;
  r.descriptor = out.descriptor;
  r.block.resize(c.blockSize == kGetActIdentitySize ? kGetActIdentitySize : kGetActSize);
  EncodeGetAct(out, 0, r.block.data());
  if (r.block.size() == kGetActIdentitySize) EncodeGetActIdentity(out, r.block.data());
  r.data = event.path.substr(0, std::min<size_t>(event.path.size(), c.capacity));
  reply_(connection, r);
}

void DeviceCore::Finish(std::map<uint32_t, Event>::iterator it, uint32_t verdict, Outcome outcome) {
  Event event = std::move(it->second);
  pending_.erase(it);
  if (auto account = pendingByAccount_.find(event.uid); account != pendingByAccount_.end() && --account->second == 0)
    pendingByAccount_.erase(account);
  if (event.reader == 0) std::erase(queue_, event.id);
  if (verdict == kVerdictAllow && (outcome == Outcome::kVerdict || outcome == Outcome::kAnswered) && event.key &&
      !event.changed && !event.outsideTrees && !(writers_ && writers_(event)))
    CacheInsert(*event.key);
  Record(event, verdict, outcome);
  complete_(event, verdict, outcome);
}

void DeviceCore::FinishUnseen(const Event& event, Outcome outcome) {
  Record(event, kVerdictAllow, outcome);
  complete_(event, kVerdictAllow, outcome);
}

void DeviceCore::CacheInsert(const CacheKey& key) {
  if (cacheSetting_ == 0) return;
  size_t capacity = cacheSetting_ == 1 ? kDefaultCacheEntries : cacheSetting_;
  auto [it, added] = cache_.try_emplace(key.file, key);
  if (!added) {
    it->second = key;
    return;
  }
  cacheOrder_.push_back(key.file);
  while (cache_.size() > capacity) CacheDrop(cacheOrder_.front());
}

bool DeviceCore::CacheHit(const CacheKey& key) {
  auto it = cache_.find(key.file);
  if (it == cache_.end()) return false;
  if (it->second == key) return true;
  // The same file with another size or change time: what was known is stale.
  CacheDrop(key.file);
  return false;
}

void DeviceCore::CacheDrop(const FileId& file) {
  if (!cache_.erase(file)) return;
  std::erase(cacheOrder_, file);
}

bool DeviceCore::Changed(const FileId& file) {
  bool concerned = cache_.count(file) != 0;
  CacheDrop(file);
  for (auto& [id, event] : pending_) {
    if (event.key && event.key->file == file) {
      event.changed = true;
      concerned = true;
    }
  }
  if (concerned) ++changes_;
  return concerned;
}

void DeviceCore::ForgetWatched() {
  cache_.clear();
  cacheOrder_.clear();
  for (auto& [id, event] : pending_) event.changed = true;
}

void DeviceCore::Record(const Event& event, uint32_t verdict, Outcome outcome) {
  int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - event.created).count();
  log_.push_back(LogEntry{event.id, event.path, event.access, event.pid, verdict, outcome, us});
  if (log_.size() > kLogEntries) log_.pop_front();
}

bool DeviceCore::Answer(uint32_t id, uint32_t verdict) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return false;
  Finish(it, verdict, Outcome::kAnswered);
  return true;
}

uint32_t DeviceCore::PendingFor(const std::string& path) const {
  for (const auto& [id, event] : pending_)
    if (event.path == path) return id;
  return 0;
}

std::optional<Clock::time_point> DeviceCore::Expire(Clock::time_point now) {
  std::optional<Clock::time_point> next;
  for (auto it = pending_.begin(); it != pending_.end();) {
    auto following = std::next(it);
    if (it->second.deadline <= now) {
      ++timeouts_;
      Finish(it, kVerdictAllow, Outcome::kTimeout);
    } else if (!next || it->second.deadline < *next) {
      next = it->second.deadline;
    }
    it = following;
  }
  return next;
}

void DeviceCore::ReleaseAll() {
  while (!pending_.empty()) Finish(pending_.begin(), kVerdictAllow, Outcome::kShutdown);
}

namespace {

// A path as the state shows it: whole up to `room` bytes, else its start
// and its end around a mark that says how many bytes were left out.
std::string ShownPath(const std::string& path, size_t room) {
  if (path.size() <= room) return path;
  const size_t tail = room / 3;
  const size_t head = room - tail;
  return path.substr(0, head) + "[... " + std::to_string(path.size() - head - tail) + " bytes cut ...]" +
         path.substr(path.size() - tail);
}

}  // namespace

std::string DeviceCore::StateText(size_t room) const {
  std::string out;
  char line[512];
  auto add = [&](std::string* to, const char* format, auto... args) {
    snprintf(line, sizeof line, format, args...);
    *to += line;
  };
  add(&out, "mode: %u\n", mode_);
  add(&out, "flags: 0x%08x\n", flags_);
  add(&out, "cache: %u\n", cacheSetting_);
  add(&out, "cache entries: %zu\n", cache_.size());
  add(&out, "flush count: %u\n", flushCount_);
  add(&out, "cache drops on change: %llu\n", static_cast<unsigned long long>(changes_));
  std::set<pid_t> exempt;
  size_t waiting = 0;
  for (const auto& [id, c] : connections_) {
    if (c.exempt && (!alive_ || alive_(id))) exempt.insert(c.pid);
    waiting += c.waiting;
  }
  out += "exempt pids:";
  for (pid_t pid : exempt) add(&out, " %d", static_cast<int>(pid));
  out += "\n";
  add(&out, "descriptors: %zu\n", connections_.size());
  add(&out, "waiting readers: %zu\n", waiting);
  add(&out, "pending: %zu\n", pending_.size());
  add(&out, "pending bound: %zu per account, %zu in all\n", bounds_.perAccount, bounds_.total);
  add(&out, "bound denials: %llu\n", static_cast<unsigned long long>(boundDenials_));
  size_t accounts = 0;
  for (const auto& [uid, count] : deniedByAccount_)
    if (accounts++ < kStatePendingLines) add(&out, "bound denials of uid %lld: %u\n", uid == kUnknownUid ? -1LL : static_cast<long long>(uid), count);
  add(&out, "delivered: %llu\n", static_cast<unsigned long long>(delivered_));
  add(&out, "timeouts: %llu\n", static_cast<unsigned long long>(timeouts_));
  add(&out, "reader gone: %llu\n", static_cast<unsigned long long>(readerGone_));
  size_t shown = 0;
  size_t queuedLeft = 0;
  for (const auto& [id, e] : pending_) {
    if (shown == kStatePendingLines) {
      queuedLeft += e.reader == 0;
      continue;
    }
    ++shown;
    add(&out, "event %u pid %d access 0x%x %s %s ", id, static_cast<int>(e.pid), e.access, KindName(e.access),
        e.reader ? "delivered" : "queued");
    out += ShownPath(e.path, kStatePathRoom) + "\n";
  }
  if (shown < pending_.size())
    add(&out, "events not listed: %zu (%zu queued, %zu delivered)\n", pending_.size() - shown, queuedLeft,
        pending_.size() - shown - queuedLeft);
  // The newest log entries that fit, oldest first.
  std::vector<std::string> lines;
  size_t used = out.size();
  const std::string omittedRoom(64, ' ');
  for (auto l = log_.rbegin(); l != log_.rend(); ++l) {
    std::string text;
    add(&text, "log %u pid %d access 0x%x %s verdict %u %s %lld.%03lld ms ", l->id, static_cast<int>(l->pid),
        l->access, KindName(l->access), l->verdict, OutcomeName(l->outcome),
        static_cast<long long>(l->latencyUs / 1000), static_cast<long long>(l->latencyUs % 1000));
    text += ShownPath(l->path, kStatePathRoom) + "\n";
    if (used + text.size() + omittedRoom.size() > room) break;
    used += text.size();
    lines.push_back(std::move(text));
  }
  if (lines.size() < log_.size()) add(&out, "log entries not listed: %zu\n", log_.size() - lines.size());
  for (auto l = lines.rbegin(); l != lines.rend(); ++l) out += *l;
  return out;
}

}  // namespace koregd
