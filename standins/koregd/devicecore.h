// The device semantics that koregd serves: open descriptors (connections),
// the mode, flag word and clean-file cache, exempt processes, the events
// waiting for a verdict and the blocked GETACT calls, the faults a test asked
// for and the verdict log. It does no I/O: the server hands it requests and
// events and it answers through two callbacks. Single-threaded: only the
// server's loop calls it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace koregd {

using Clock = std::chrono::steady_clock;

// The size a queued event counts for in the order of the queue once it has
// waited `waited`: its file's size halved for every kQueueAgingStep, so that
// a larger file's place improves with its wait and a stream of smaller ones
// cannot hold it back until its wait is half over.
inline constexpr std::chrono::milliseconds kQueueAgingStep{250};
int64_t AgedQueueSize(int64_t size, Clock::duration waited);
// Files under kSmallQueueBytes are all over soon: among them the order by
// size only lets the smallest go first while waits are short. Their sizes
// halve for every kSmallQueueAgingStep of wait, so that a stream of the
// smallest files holds a larger small one (a 600 KB jar behind 15 KB
// tarballs) back for some ten milliseconds, not half a second.
inline constexpr int64_t kSmallQueueBytes = int64_t(1) << 20;
inline constexpr std::chrono::milliseconds kSmallQueueAgingStep{2};
// What an event of a file of `size` bytes counts for in the order once it
// has waited `waited`.
int64_t QueueWeight(int64_t size, Clock::duration waited);

// A file: its device and inode.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  auto operator<=>(const FileId&) const = default;
};

// What the clean-file cache knows of a file's contents: its identity, size
// and inode change time. The change time is set by the kernel on every
// change and no writer can put it back (unlike the modification time); it
// comes from a coarse clock, so writes are also reported one by one
// (DeviceCore::Changed) and drop the entry at once.
struct CacheKey {
  FileId file;
  int64_t size = 0;
  int64_t ctimeNs = 0;
  auto operator<=>(const CacheKey&) const = default;
};

// Where an event came from and who must learn its verdict.
enum class Source { kScript, kLive };

struct Event {
  uint32_t id = 0;  // token 1
  uint32_t token3 = 0;
  uint32_t access = 0;
  uint16_t value = 0;
  std::string path;
  pid_t pid = 0;
  // The file the kernel opened and the opener's real uid, when known (live
  // events): handed to readers that ask for the long GETACT block.
  std::optional<FileId> file;
  uint32_t uid = 0xFFFFFFFFu;
  // The uid is read only once the event may wait or be handed on (the
  // opener still waits then): an open answered from the cache, or unseen,
  // needs none.
  bool uidUnread = false;
  std::optional<CacheKey> key;
  bool changed = false;  // written to since it was seen: never cached
  // Its path read back outside the watched trees (live events): handed on
  // for the verdict only, never cached.
  bool outsideTrees = false;
  Source source = Source::kScript;
  uint64_t origin = 0;  // the control connection or the fanotify event descriptor
  uint64_t reader = 0;  // the connection it was delivered to; 0 while queued
  Clock::time_point created;
  Clock::time_point deadline;
};

// One device command's answer, in wire terms.
struct Reply {
  int32_t result = 0;
  int error = 0;  // errno of a failed write, else 0
  std::vector<uint8_t> block;
  std::string data;
  // A fetch that asked for it: the opened file's descriptor (the live
  // event's own, which stays koregd's), passed with the reply; -1 for none.
  int descriptor = -1;
};

// How an event ended.
enum class Outcome {
  kVerdict,     // a reader answered with SETRSP
  kAnswered,    // koregctl answered it
  kSelf,        // koregd's own access
  kExempt,      // an exempt process
  kDisabled,    // the device was not enabled
  kNotWatched,  // the flag word does not cover this kind
  kCached,      // found in the clean-file cache
  kNoReader,    // no descriptor open
  kReaderGone,  // its reader closed, or the last descriptor closed
  kTimeout,     // nobody answered in time
  kUnload,      // released by SETEG 2
  kBound,       // denied unseen: its account's (or every account's) waiting opens at their bound
  kShutdown,    // koregd stopped
};
const char* OutcomeName(Outcome outcome);

// Kind names of the access word's low byte ("read", "close", "exec", "rename").
const char* KindName(uint32_t access);

class DeviceCore {
 public:
  using ReplyFn = std::function<void(uint64_t connection, const Reply& reply)>;
  using CompleteFn = std::function<void(const Event& event, uint32_t verdict, Outcome outcome)>;
  // Asked, before an event with a cache key is handed to a reader, to report
  // the file's writes from now on (Changed); returns how that went.
  enum class Watch { kWatched, kRenewed, kUnwatched };
  using WatchFn = std::function<Watch(const Event& event)>;

  // The events that may wait for a verdict at once: each holds a descriptor
  // of its file and, for a live event, a process blocked in its open. Past
  // its account's bound or the total an event is denied, never let through
  // unseen: one account's flood meets its own bound and every other
  // account's opens are still scanned. Openers whose account cannot be told
  // (kUnknownUid) share one bound of their own.
  struct Bounds {
    size_t perAccount = 1024;
    size_t total = 8192;
  };
  // Descriptors kept free beside the pending events: connections, the
  // fanotify group and one read of its events.
  static constexpr size_t kReservedDescriptors = 512;
  // The total bound is this many accounts at their bound.
  static constexpr size_t kAccountsAtTheirBound = 8;
  // The bounds that fit a descriptor limit: the full ones when it holds
  // them and kReservedDescriptors beside them, else smaller ones in the
  // same proportion (at least one event per account).
  static Bounds BoundsForDescriptorLimit(uint64_t limit);
  // How often the denials at the bounds are reported (TakeBoundReport).
  static constexpr std::chrono::seconds kBoundReportInterval{60};
  static constexpr size_t kDefaultCacheEntries = 4096;
  static constexpr size_t kLogEntries = 256;

  DeviceCore(ReplyFn reply, CompleteFn complete, std::chrono::milliseconds timeout, pid_t self);
  void SetBounds(Bounds bounds) { bounds_ = bounds; }
  const Bounds& bounds() const { return bounds_; }
  // The denials at the bounds not yet reported, by account, once they are
  // due: at the first denial, then at most once per kBoundReportInterval.
  // Empty when none is due.
  std::map<uint32_t, uint64_t> TakeBoundReport(Clock::time_point now);
  // When the next report may fall due (denials wait to be reported).
  std::optional<Clock::time_point> NextBoundReport() const;
  uint64_t BoundDenials() const { return boundDenials_; }
  // Without a watcher, cache keys are trusted as they are (scripted events).
  void SetWatcher(WatchFn watch) { watch_ = std::move(watch); }
  // Asked before a clean verdict puts an event's file in the cache: whether
  // it may be open for writing now (then it is not put there). Without one
  // nothing is asked (scripted events).
  using WritersFn = std::function<bool(const Event& event)>;
  void SetWriterCheck(WritersFn writers) { writers_ = std::move(writers); }
  // Whether the process that opened a descriptor still lives. Its
  // exemption is its own: once it is gone, its number may be another
  // process's, whoever holds the descriptor now. Without a check every
  // opener counts as alive.
  using AliveFn = std::function<bool(uint64_t connection)>;
  void SetAliveCheck(AliveFn alive) { alive_ = std::move(alive); }
  // Reads the real uid of an event's opener (Event::uidUnread).
  using UidFn = std::function<uint32_t(pid_t pid)>;
  void SetUidReader(UidFn uidOf) { uidOf_ = std::move(uidOf); }

  // A new descriptor: 0, or the errno that refuses the open.
  int Open(uint64_t connection, pid_t pid);
  void Close(uint64_t connection);
  // One command from a connection; the reply comes through ReplyFn, at once
  // or (GETACT) when an event arrives or the device unloads.
  void Command(uint64_t connection, uint32_t command, const std::vector<uint8_t>& block);
  // True while a GETACT of this connection waits.
  bool Waiting(uint64_t connection) const;

  // A new access. Its verdict comes through CompleteFn, at once when the
  // event is not delivered.
  void Submit(Event event);
  // The file was written to: its cache entry goes, and pending events for it
  // are not cached when allowed. False when nothing here concerns the file.
  bool Changed(const FileId& file);
  // koregctl's answer to a pending event; false when no such event pends.
  bool Answer(uint32_t id, uint32_t verdict);
  // Id of the oldest pending event for `path`, 0 when none.
  uint32_t PendingFor(const std::string& path) const;
  bool Pending(uint32_t id) const { return pending_.count(id) != 0; }
  // Allows events whose time is up; returns the next deadline.
  std::optional<Clock::time_point> Expire(Clock::time_point now);
  // Allows every pending event (koregd stops).
  void ReleaseAll();

  // Faults: the next `times` opens (command 0) or commands with this word
  // fail with errno `error`, or, when error is 0, return `result`. times < 0
  // means every one.
  void SetFault(uint32_t command, int error, int32_t result, int times);
  void ClearFaults();

  // The state, the pending events and the verdict log in at most `room`
  // bytes, whatever the paths and the number pending: a path longer than
  // kStatePathRoom is cut in its middle with a mark saying how much, the
  // pending events past kStatePendingLines are summarised in one line,
  // and the oldest log entries give way when the text would pass `room`.
  static constexpr size_t kStatePathRoom = 240;
  static constexpr size_t kStatePendingLines = 64;
  std::string StateText(size_t room = SIZE_MAX) const;

 private:
  struct Connection {
    pid_t pid = 0;
    bool exempt = false;
    bool waiting = false;
    uint32_t capacity = 0;
    size_t blockSize = 0;  // of the waiting GETACT: the long block carries the identity
    bool wantDescriptor = false;  // the waiting GETACT asked for the opened file
  };
  struct Fault {
    int error = 0;
    int32_t result = 0;
    int times = 0;
  };
  struct LogEntry {
    uint32_t id;
    std::string path;
    uint32_t access;
    pid_t pid;
    uint32_t verdict;
    Outcome outcome;
    int64_t latencyUs;
  };

  void Finish(std::map<uint32_t, Event>::iterator it, uint32_t verdict, Outcome outcome);
  void FinishUnseen(const Event& event, Outcome outcome);
  void Deliver(uint64_t connection, Event& event);
  // Hands queued events to waiting readers. The next one out is of the
  // account with the fewest events in readers' hands; of its events, the
  // oldest among those whose wait is more than half over, else the
  // smallest file, its size aged by its wait (QueueWeight): a flood of
  // costly files cannot hold a small one (a plain file, a small container)
  // behind it, a stream of small ones cannot hold a larger one for long,
  // one account's flood cannot hold another account's open, and none waits
  // out its time-out while others of its account are served.
  void Dispatch();
  std::deque<uint32_t>::iterator NextQueued(Clock::time_point now);
  void Fail(uint64_t connection, int error);
  bool TakeFault(uint32_t command, Fault* fault);
  bool IsExempt(pid_t pid) const;
  void CacheInsert(const CacheKey& key);
  bool CacheHit(const CacheKey& key);
  void CacheDrop(const FileId& file);
  // Writes may have gone unreported: forget what the cache knows.
  void ForgetWatched();
  void Record(const Event& event, uint32_t verdict, Outcome outcome);
  void Deny(const Event& event);
  void AddPending(Event event);

  ReplyFn reply_;
  CompleteFn complete_;
  std::chrono::milliseconds timeout_;
  pid_t self_;

  std::map<uint64_t, Connection> connections_;
  std::deque<uint64_t> readers_;          // connections blocked in GETACT, in arrival order
  std::map<uint32_t, Event> pending_;     // by id: queued and delivered events
  std::deque<uint32_t> queue_;            // ids of queued (undelivered) events, oldest first
  std::map<uint32_t, Fault> faults_;

  uint32_t mode_ = 0;
  uint32_t flags_ = 0;
  uint32_t cacheSetting_ = 0;
  uint32_t flushCount_ = 0;
  WatchFn watch_;
  WritersFn writers_;
  AliveFn alive_;
  UidFn uidOf_;
  std::map<FileId, CacheKey> cache_;
  std::list<FileId> cacheOrder_;  // oldest first, for eviction

  uint32_t nextId_ = 1;
  uint64_t timeouts_ = 0;
  uint64_t readerGone_ = 0;
  uint64_t delivered_ = 0;
  uint64_t changes_ = 0;
  std::deque<LogEntry> log_;

  Bounds bounds_;
  std::map<uint32_t, size_t> pendingByAccount_;
  uint64_t boundDenials_ = 0;
  // Every account's denials at the bounds since the start (wrapping at
  // 2^32): each event handed on tells its own account's count.
  std::map<uint32_t, uint32_t> deniedByAccount_;
  std::map<uint32_t, uint64_t> unreported_;
  std::optional<Clock::time_point> lastReport_;
};

}  // namespace koregd
