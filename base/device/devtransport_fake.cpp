/*
 * Plays the device in memory, with a queue of events and a log of commands. PushEvent queues an
 * event, a GETACT write waits for it and records its tokens as delivered, and a SETRSP write must
 * name those tokens to settle it. One mutex guards the state, and the condition variable wakes
 * readers and watchers when an event arrives, a handle closes, the mode changes or a reader begins
 * to wait. Faults set beforehand replace the normal handling of a command.
 */
#include "base/device/devtransport_fake.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kor::dev {

// Closes the descriptors of events still queued. One handed to a reader has left the queue and
// belongs to that reader.
FakeDeviceTransport::~FakeDeviceTransport() {
  for (int fd : handles_) close(fd);
  for (const Event& event : events_)
    if (event.descriptor >= 0) close(event.descriptor);
}

int FakeDeviceTransport::Open() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (openError_) {
    errno = openError_;
    return -1;
  }
  // A real descriptor keeps the numbers unique and closable.
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) handles_.insert(fd);
  return fd;
}

// The handle leaves the set before waiters are woken, so a reader blocked on it finds it gone and
// returns EBADF.
int FakeDeviceTransport::Close(int handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!handles_.erase(handle)) {
    errno = EBADF;
    return -1;
  }
  exempt_.erase(handle);
  changed_.notify_all();
  return close(handle);
}

// The error stays in force for later opens until a call with 0 clears it.
void FakeDeviceTransport::FailOpen(int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  openError_ = error;
}

// Replaces an earlier fault for the same command. A positive count is used up, 0 disables the
// fault and a negative count lasts: with times 2, two writes are affected and the third runs
// normally.
void FakeDeviceTransport::Fail(uint32_t command, int error, int32_t result, int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_[command] = Fault{error, result, times};
}

// Queues a duplicate of the descriptor, so the caller still owns and closes its own. If
// duplication fails, nothing is queued.
bool FakeDeviceTransport::PushEvent(const Event& event) {
  Event queued = event;
  if (event.descriptor >= 0) {
    queued.descriptor = fcntl(event.descriptor, F_DUPFD_CLOEXEC, 0);
    if (queued.descriptor < 0) return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(queued);
  changed_.notify_all();
  return true;
}

size_t FakeDeviceTransport::DescriptorsHanded() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handedDescriptors_;
}

// The caller must hold the mutex.
bool FakeDeviceTransport::TakeFault(uint32_t command, Fault* fault) {
  auto it = faults_.find(command);
  if (it == faults_.end() || it->second.times == 0) return false;
  *fault = it->second;
  if (it->second.times > 0) --it->second.times;
  return true;
}

ssize_t FakeDeviceTransport::GetAct(std::unique_lock<std::mutex>& lock, int handle, GetActRequest* request) {
  // The mode alone could miss an unload that is followed by another mode before this reader wakes;
  // the changed count still reveals it.
  uint64_t generation = unloads_;
  ++blocked_;
  // Wakes WaitForBlockedReaders, whose condition depends on the count just raised.
  changed_.notify_all();
  changed_.wait(lock, [&] {
    return mode_ == kEgUnload || unloads_ != generation || !handles_.count(handle) || !events_.empty();
  });
  --blocked_;
  // Unload is checked before the closed handle, and both before the queue, so a reader that fails
  // here takes no event from it.
  if (mode_ == kEgUnload || unloads_ != generation) {
    errno = ESHUTDOWN;
    return -1;
  }
  if (!handles_.count(handle)) {
    errno = EBADF;
    return -1;
  }
  Event event = events_.front();
  events_.pop_front();
  // The opened file goes to a fetch that asks for it, as the device service
  // hands it over; otherwise the copy is dropped.
  request->descriptor = -1;
  if (event.descriptor >= 0 && request->wantDescriptor) {
    request->descriptor = event.descriptor;
    ++handedDescriptors_;
  } else if (event.descriptor >= 0) {
    close(event.descriptor);
  }
  // The tokens let SETRSP tell a matching answer from a mixed-up one: with serial 7 on handle 5
  // they are 7, 5 and 0xFFFFFFF8.
  request->token1 = ++serial_;
  request->token2 = static_cast<uint32_t>(handle);
  request->token3 = ~serial_;
  request->value = event.value;
  request->access = event.access;
  request->hasIdentity = event.hasIdentity;
  request->fileDev = event.fileDev;
  request->fileIno = event.fileIno;
  request->openerUid = event.openerUid;
  request->outsideTrees = event.outsideTrees;
  request->waitLeftMs = event.waitLeftMs;
  // A non-negative pathLength in the event overrides the true size, so a test can report a length
  // that differs from the path.
  request->pathLength = event.pathLength >= 0 ? event.pathLength : static_cast<int32_t>(event.path.size());
  if (request->path && request->capacity) {
    size_t n = std::min<size_t>(event.path.size(), request->capacity);
    memcpy(request->path, event.path.data(), n);
    // The terminator is added only if room is left: a 10-byte path gets one with capacity 16, but
    // none with capacity 10.
    if (n < request->capacity) request->path[n] = '\0';
  }
  delivered_[request->token1] = Delivered{request->token2, request->token3};
  return static_cast<ssize_t>(kRecordSize64);
}

// Checks run in a fixed order: handle, argument, injected fault, then the command itself. Each way
// out adds one log entry, so refused commands show up in Log as well.
ssize_t FakeDeviceTransport::Write(int handle, DeviceCommand* command) {
  std::unique_lock<std::mutex> lock(mutex_);
  Sent sent;
  sent.handle = handle;
  sent.command = command->command;
  int size = ArgumentBlockSize(command->command);
  auto* word = static_cast<uint32_t*>(command->argument);
  // Taken before the command runs, so the log shows the word as sent, not the one GETFL puts in
  // its place.
  if (size == static_cast<int>(kWordBlockSize) && word) sent.word = *word;
  if (command->command == kSetRsp && command->argument) sent.answer = *static_cast<SetRspRequest*>(command->argument);

  auto fail = [&](int error) -> ssize_t {
    sent.error = error;
    log_.push_back(sent);
    errno = error;
    return -1;
  };
  if (!handles_.count(handle)) return fail(EBADF);
  if (size < 0 || (size > 0 && !command->argument)) return fail(EINVAL);
  Fault fault;
  if (TakeFault(command->command, &fault)) {
    // With error 0 the write succeeds and reports the chosen result, but the command has no effect
    // on the state.
    if (fault.error) return fail(fault.error);
    command->result = fault.result;
    log_.push_back(sent);
    return static_cast<ssize_t>(kRecordSize64);
  }
  command->result = 0;
  switch (command->command) {
    case kExemptProc:
      exempt_.insert(handle);
      break;
    case kGetFl:
      *word = flags_;
      break;
    case kSetFl:
      flags_ = *word;
      break;
    case kCacheSet:
      cache_ = *word;
      break;
    case kCacheFlush:
      ++flushes_;
      break;
    case kSetEg:
      // A mode above 2 is refused before anything changes.
      if (*word > kEgUnload) return fail(EINVAL);
      mode_ = *word;
      if (mode_ == kEgUnload) {
        ++unloads_;
        // Events handed out before the unload can no longer be answered; a later SETRSP for one
        // gets ENOENT.
        delivered_.clear();
      }
      changed_.notify_all();
      break;
    case kGetAct: {
      // The lock is released while waiting, so other threads can push events, close handles or
      // send commands. The log entry therefore follows the order in which fetches finish, not the
      // order they began.
      ssize_t n = GetAct(lock, handle, static_cast<GetActRequest*>(command->argument));
      sent.error = n < 0 ? errno : 0;
      log_.push_back(sent);
      // Restored because adding to the log may have changed errno.
      if (n < 0) errno = sent.error;
      return n;
    }
    case kSetRsp: {
      const SetRspRequest& answer = sent.answer;
      auto it = delivered_.find(answer.token1);
      // An event the device no longer holds, as fanotify answers it; an
      // answer that does not match the event it names is refused.
      if (it == delivered_.end()) return fail(ENOENT);
      if (it->second.token2 != answer.token2 || it->second.token3 != answer.token3) return fail(EINVAL);
      // Each event takes one answer, and a repeat gets ENOENT. A mismatched answer returns earlier
      // and leaves the event open for the right one.
      delivered_.erase(it);
      break;
    }
  }
  log_.push_back(sent);
  return static_cast<ssize_t>(kRecordSize64);
}

std::vector<FakeDeviceTransport::Sent> FakeDeviceTransport::Log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

uint32_t FakeDeviceTransport::Mode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mode_;
}

uint32_t FakeDeviceTransport::Flags() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return flags_;
}

uint32_t FakeDeviceTransport::CacheSetting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cache_;
}

uint32_t FakeDeviceTransport::FlushCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return flushes_;
}

bool FakeDeviceTransport::Exempt(int handle) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return exempt_.count(handle) != 0;
}

size_t FakeDeviceTransport::OpenHandles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handles_.size();
}

// Lets a test know that readers are really waiting before it pushes, closes or unloads; false
// means the time ran out first.
bool FakeDeviceTransport::WaitForBlockedReaders(int count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return blocked_ >= count; });
}

}  // namespace kor::dev
