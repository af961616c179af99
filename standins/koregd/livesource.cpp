#include "standins/koregd/livesource.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/device/devtransport.h"

namespace koregd {

namespace {

constexpr uint64_t kPermission = FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM;

std::string LinkTarget(int fd) {
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t len = readlink(link, target, sizeof target);
  return len > 0 ? std::string(target, static_cast<size_t>(len)) : std::string();
}

}  // namespace

uint32_t RealUid(pid_t pid) {
  char name[64];
  snprintf(name, sizeof name, "/proc/%d/status", static_cast<int>(pid));
  int fd = open(name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return kor::dev::kUnknownUid;
  char text[4096];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return kor::dev::kUnknownUid;
  text[n] = '\0';
  const char* line = strstr(text, "\nUid:");
  unsigned long uid = 0;
  if (!line || sscanf(line + 5, "%lu", &uid) != 1 || uid >= kor::dev::kUnknownUid) return kor::dev::kUnknownUid;
  return static_cast<uint32_t>(uid);
}

LiveSource::~LiveSource() {
  // Closing the group lets the kernel allow whatever is still unanswered.
  if (fd_ >= 0) close(fd_);
}

bool LiveSource::Place(int fd, const FileFacts& facts, std::string* path, uint64_t* device, std::string* fsPath) {
  *path = LinkTarget(fd);
  if (path->empty() || (*path)[0] != '/') return false;
  const MountEntry* mount = mounts_.Find(facts.mountId);
  if (!mount) return false;
  *device = mount->device;
  std::optional<std::string> place = FileSystemPath(*mount, *path);
  if (!place) return false;
  *fsPath = std::move(*place);
  return true;
}

bool LiveSource::Start(const std::vector<std::string>& paths, std::string* error,
                       std::vector<std::string>* skipped) {
  // An unlimited queue: past the kernel's bound of queued events it would
  // drop a permission event, which lets its open through unseen. koregd
  // reads every event and denies those past its own bounds instead.
  fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE,
                      O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fd_ < 0) {
    *error = std::string("fanotify_init: ") + strerror(errno);
    return false;
  }
  std::set<uint64_t> marked;
  for (const std::string& path : paths) {
    int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
    FileFacts facts;
    if (fd < 0 || !ExamineDescriptor(fd, &facts)) {
      skipped->push_back(path + ": " + strerror(errno));
      if (fd >= 0) close(fd);
      continue;
    }
    Tree tree{0, {}};
    std::string seen;
    bool placed = Place(fd, facts, &seen, &tree.device, &tree.path);
    close(fd);
    if (!placed) {
      *error = path + ": cannot find its place in its file system";
      return false;
    }
    trees_.push_back(tree);
    if (!marked.insert(tree.device).second) continue;
    // The whole file system: no window for directories made later, and bind
    // mounts of the tree are the same file system.
    if (fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kPermission, AT_FDCWD, path.c_str()) != 0) {
      *error = "fanotify_mark " + path + ": " + strerror(errno);
      return false;
    }
  }
  if (trees_.empty()) {
    *error = skipped->empty() ? "nothing to watch" : skipped->front();
    return false;
  }
  return true;
}

LiveSource::Where LiveSource::Locate(int fd, const FileFacts& facts, std::string* path) {
  std::string fsPath;
  uint64_t device = 0;
  if (!Place(fd, facts, path, &device, &fsPath)) {
    // A file whose place cannot be told is handed on rather than let through.
    return path->empty() ? Where::kElsewhere : Where::kInside;
  }
  bool treeFileSystem = false;
  for (const Tree& tree : trees_) {
    if (tree.device != device) continue;
    if (InTree(tree.path, fsPath)) return Where::kInside;
    treeFileSystem = true;
  }
  return treeFileSystem ? Where::kOutsideOnTreeFileSystem : Where::kElsewhere;
}

void LiveSource::Allow(int fd) {
  fanotify_response response{};
  response.fd = fd;
  response.response = FAN_ALLOW;
  ssize_t n;
  do {
    n = write(fd_, &response, sizeof response);
  } while (n < 0 && errno == EINTR);
  close(fd);
}

void LiveSource::ReadEvents(const std::function<void(Event)>& submit,
                            const std::function<bool(const FileId&)>& changed) {
  // Each event read holds a descriptor until it is answered: one read takes
  // at most what DeviceCore::kReservedDescriptors leaves room for.
  alignas(fanotify_event_metadata) char buffer[4096];
  // A few reads at a time: openers whose opens are denied at once and who
  // open again at once never run dry, and the loop must also serve the
  // readers' answers and fetches meanwhile.
  for (int reads = 0; reads < kReadsAtATime; ++reads) {
    ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      --reads;
      continue;
    }
    if (n < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOMEM)) {
      // The kernel could not give the event a descriptor and denied its
      // open: said at most once a minute.
      ++unreadable_;
      const auto now = Clock::now();
      if (!lastUnreadable_ || now - *lastUnreadable_ >= DeviceCore::kBoundReportInterval) {
        lastUnreadable_ = now;
        syslog(LOG_WARNING, "an open was denied by the kernel: its event cannot be read (%m); %llu so far",
               static_cast<unsigned long long>(unreadable_));
      }
    }
    if (n <= 0) return;
    auto* meta = reinterpret_cast<fanotify_event_metadata*>(buffer);
    for (; FAN_EVENT_OK(meta, n); meta = FAN_EVENT_NEXT(meta, n)) {
      if (meta->vers != FANOTIFY_METADATA_VERSION || meta->fd < 0) {
        if (meta->fd >= 0) close(meta->fd);
        continue;
      }
      FileFacts facts;
      bool known = ExamineDescriptor(meta->fd, &facts);
      if (!(meta->mask & kPermission)) {
        if ((meta->mask & FAN_MODIFY) && known) {
          FileId file{facts.device, facts.inode};
          if (!changed(file) && marked_.erase(file))
            fanotify_mark(fd_, FAN_MARK_REMOVE, FAN_MODIFY, meta->fd, nullptr);
        }
        close(meta->fd);
        continue;
      }
      std::string path;
      const Where where = known ? Locate(meta->fd, facts, &path) : Where::kElsewhere;
      // What is open for writing may change under any verdict without a
      // write event: it leaves the cache, whichever name it was opened by.
      // A file the device cannot know (on no watched file system, never
      // handed on) is not asked about.
      const FileId file{facts.device, facts.inode};
      const bool writers = known && facts.regular && (where != Where::kElsewhere || marked_.count(file)) &&
                           writers_.MayBeWritten(meta->fd);
      if (writers) changed(file);
      if (where != Where::kInside) ++outside_;
      if (where == Where::kElsewhere) {
        Allow(meta->fd);
        continue;
      }
      Event event;
      event.source = Source::kLive;
      event.origin = static_cast<uint64_t>(meta->fd);
      event.pid = meta->pid;
      event.access = (meta->mask & FAN_OPEN_EXEC_PERM) ? kor::dev::kAccessExec : kor::dev::kAccessRead;
      event.path = std::move(path);
      event.file = file;
      event.uidUnread = true;  // DeviceCore reads it through RealUid once needed
      if (facts.regular) event.key = CacheKey{file, facts.size, facts.ctimeNs};
      event.changed = writers;
      // Read back outside after a lookup that may have passed through a
      // tree: no rename or exchange makes such an open go unscanned.
      event.outsideTrees = where == Where::kOutsideOnTreeFileSystem;
      if (event.outsideTrees) ++outsideScanned_;
      submit(std::move(event));
    }
    // Room was left for one more event: the queue was empty when it was
    // read, and the caller's wait sees any that came since.
    if (static_cast<size_t>(n) + sizeof(fanotify_event_metadata) <= sizeof buffer) return;
  }
}

LiveSource::Watch LiveSource::WatchChanges(uint64_t origin, const FileId& file) {
  if (marked_.count(file)) return Watch::kWatched;
  bool renewed = false;
  if (marked_.size() >= kMaxChangeMarks) {
    // Inode marks only: the file system marks stay.
    fanotify_mark(fd_, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
    marked_.clear();
    renewed = true;
  }
  if (fanotify_mark(fd_, FAN_MARK_ADD, FAN_MODIFY, static_cast<int>(origin), nullptr) != 0) return Watch::kUnwatched;
  marked_.insert(file);
  return renewed ? Watch::kRenewed : Watch::kWatched;
}

void LiveSource::Respond(uint64_t origin, bool deny) {
  fanotify_response response{};
  response.fd = static_cast<int>(origin);
  response.response = deny ? FAN_DENY : FAN_ALLOW;
  ssize_t n;
  do {
    n = write(fd_, &response, sizeof response);
  } while (n < 0 && errno == EINTR);
  close(response.fd);
}

}  // namespace koregd
