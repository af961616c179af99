// The pipeline's small timer: tasks with a period in seconds, run from the
// forwarder's passes with the time passed in. A late timer catches up by
// running a task on consecutive walks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

namespace kor::logpipe {

class ITimerTask {
 public:
  virtual int Execute(uint32_t taskId, int64_t now) = 0;
  virtual ~ITimerTask() = default;
};

class CVelTimer {
 public:
  virtual ~CVelTimer() = default;
  // The new task's ID (highest + 1), or 0 for a null task or a period of 0.
  uint32_t AddTask(ITimerTask* task, int64_t period);
  void Run(int64_t now);

  size_t size() const { return tasks_.size(); }
  int64_t period(uint32_t id) const {
    auto it = tasks_.find(id);
    return it == tasks_.end() ? 0 : it->second.period;
  }
  int64_t nextDue(uint32_t id) const {
    auto it = tasks_.find(id);
    return it == tasks_.end() ? 0 : it->second.due;
  }

 private:
  struct Entry {
    ITimerTask* task;
    int64_t period;
    int64_t due;  // 0: not yet scheduled
  };
  std::map<uint32_t, Entry> tasks_;
};

}  // namespace kor::logpipe
