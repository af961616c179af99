#include "scanbroker/logpipe/timer.h"

namespace kor::logpipe {

uint32_t CVelTimer::AddTask(ITimerTask* task, int64_t period) {
  if (!task || period == 0) return 0;
  uint32_t id = tasks_.empty() ? 1 : tasks_.rbegin()->first + 1;
  if (id == 0) return 0;
  tasks_[id] = {task, period, 0};
  return id;
}

void CVelTimer::Run(int64_t now) {
  // Walk by ID so that a task may change the table while it runs.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    uint32_t id = it->first;
    Entry& entry = it->second;
    if (entry.period > 0) {
      if (entry.due == 0) entry.due = now + entry.period;
      if (now >= entry.due) {
        entry.due += entry.period;
        entry.task->Execute(id, now);
      }
    }
    it = tasks_.upper_bound(id);
  }
}

}  // namespace kor::logpipe
