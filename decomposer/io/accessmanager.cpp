/*
 * Keeps a stack of IO objects for each thread in two parallel arrays that share one slot index,
 * and one filter list used by all managers in the process. Every push, pop or change of delegate
 * moves a common generation number, which makes the answers cached by threads stale until
 * FindCurrentIO fills them again. Dispatches come in pairs: EnterDispatch copies the filters into
 * the dispatcher and links it to its thread's stack, and LeaveDispatch undoes both. While a
 * delegate is set, the stack, filter and dispatch calls go to it instead.
 */
#include "decomposer/io/accessmanager.h"

#include <new>

#include "decomposer/core/deccodes.h"

namespace {

// The process-wide filter list, newest first, and its mutex. Lock order:
// the manager lock first, this one second.
struct FilterList {
  std::recursive_mutex mutex;
  IOFilterListNode* head = nullptr;
};

FilterList& Filters() {
  static FilterList list;
  return list;
}

}  // namespace

CDecIOAccessManager::CDecIOAccessManager() {
  // Builds the list before this constructor finishes, so a manager with static lifetime is
  // destroyed before the list is.
  Filters();
  InvalidateCache();
}

CDecIOAccessManager::~CDecIOAccessManager() {
  InvalidateCache();
  if (delegate_.load()) {
    delegate_.store(nullptr);
    return;
  }
  // Freed slots hold null, which delete accepts.
  for (uint32_t i = 0; i < stacks_.Count(); ++i) delete stacks_[i];
}

void CDecIOAccessManager::InvalidateCache() { Generation().fetch_add(1); }

// The caller must hold `lock_`. Returns the slot in use by `self`, or -1. `firstFree` is
// meaningful only with -1, since a hit can return before the free slots were looked at: with slots
// A, free, B, a search for C gives -1 and a `firstFree` of 1.
int32_t CDecIOAccessManager::FindThread(pthread_t self, bool tryLast, int32_t* firstFree) {
  if (firstFree) *firstFree = -1;
  uint32_t n = threads_.Count();
  // The last index is a hint shared by all threads, so the slot's owner is still compared before
  // it is believed.
  if (tryLast && uint32_t(lastIndex_) < n) {
    const ThreadSlot& s = threads_[lastIndex_];
    if (s.used && pthread_equal(s.thread, self)) return lastIndex_;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const ThreadSlot& s = threads_[i];
    if (s.used) {
      if (pthread_equal(s.thread, self)) {
        lastIndex_ = int32_t(i);
        return int32_t(i);
      }
    } else if (firstFree && *firstFree < 0) {
      *firstFree = int32_t(i);
    }
  }
  return -1;
}

// Returns 0 or the out-of-memory code, and undoes a half-made slot or stack on failure, so no
// exception from growing the arrays reaches the caller.
int32_t CDecIOAccessManager::PushIO(IDecIO* io) {
  if (IDecIOAccessManager* d = delegate_.load()) return d->PushIO(io);
  InvalidateCache();
  // Nothing is stacked for null, so it must not be paired with a PopIO, which would take off the
  // object below.
  if (!io) return 0;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  pthread_t self = pthread_self();
  CDecIOStack* created = nullptr;
  int32_t index = -1;
  bool claimed = false;
  try {
    int32_t firstFree;
    index = FindThread(self, true, &firstFree);
    if (index < 0) {
      if (firstFree >= 0) {
        index = firstFree;
      } else {
        index = int32_t(threads_.Count());
        // Both entries are written before either count is raised; if one of these writes throws,
        // the counts still describe the old arrays.
        threads_[index] = ThreadSlot{};
        stacks_[index] = nullptr;
        threads_.SetCount(index + 1);
        stacks_.SetCount(index + 1);
      }
      // From here the slot belongs to this thread, and `claimed` tells the failure paths to give
      // it back.
      threads_[index] = ThreadSlot{self, true};
      claimed = true;
      lastIndex_ = index;
    }
    CDecIOStack* stack = stacks_[index];
    if (!stack) {
      stack = created = new (std::nothrow) CDecIOStack();
      if (!stack) {
        if (claimed) threads_[index] = ThreadSlot{};
        return int32_t(decomposer::DECERR_OUT_OF_MEMORY);
      }
      stacks_[index] = stack;
    }
    // Depth is raised only after the store succeeded, so a throw while the items grow leaves the
    // stack as it was.
    stack->items[stack->depth] = io;
    ++stack->depth;
    // The cache fills at the next GetCurrentIO. It is not pointed at `io`
    // here: a cache filled by another thread since the invalidation above
    // would then pair that thread with this thread's object.
    InvalidateCache();
    return 0;
  } catch (...) {
    // Only a stack made by this call is removed; one that already held objects stays.
    if (created) {
      stacks_[index] = nullptr;
      delete created;
    }
    if (claimed && index >= 0 && uint32_t(index) < threads_.Capacity()) threads_[index] = ThreadSlot{};
    return int32_t(decomposer::DECERR_OUT_OF_MEMORY);
  }
}

// Locally the top object is taken off whatever `io` is, so pops must come in the reverse order of
// the pushes.
void CDecIOAccessManager::PopIO(IDecIO* io) {
  if (IDecIOAccessManager* d = delegate_.load()) return d->PopIO(io);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  int32_t index = FindThread(pthread_self(), true, nullptr);
  if (index >= 0) {
    CDecIOStack* stack = stacks_[index];
    if (stack && stack->depth > 0) {
      --stack->depth;
      stack->items[stack->depth] = nullptr;
    }
    // The last pop gives the slot back for any thread to claim. After pushing A and B, the first
    // pop leaves depth 1 and keeps the stack; the second deletes it and clears both entries.
    if (!stack || stack->depth == 0) {
      delete stack;
      stacks_[index] = nullptr;
      threads_[index] = ThreadSlot{};
    }
  }
  InvalidateCache();
}

IDecIO* CDecIOAccessManager::FindCurrentIO() {
  // Read before the delegate (see FastEntry).
  const uint64_t before = Generation().load(std::memory_order_acquire);
  if (IDecIOAccessManager* d = delegate_.load(std::memory_order_relaxed)) return d->GetCurrentIO();
  pthread_t self = pthread_self();
  // Read before the stack: a change after this read moves the generation
  // past it, and the entry written below is not used again.
  const uint64_t generation = Generation().load(std::memory_order_acquire);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  int32_t index = FindThread(self, false, nullptr);
  if (index >= 0) {
    CDecIOStack* stack = stacks_[index];
    IDecIO* top = stack && stack->depth ? stack->items[stack->depth - 1] : nullptr;
    tCache_ = ThreadCache{this, generation, top};
    // PeekCurrentIO does not check which manager an entry came from, so only the process's own
    // manager may write this one.
    if (this == instance_.load(std::memory_order_relaxed)) tFast_ = FastEntry{before, top};
    return top;
  }
  // A thread without a stack borrows the lowest-indexed thread's object.
  for (uint32_t i = 0; i < threads_.Count(); ++i) {
    if (!threads_[i].used) continue;
    CDecIOStack* stack = stacks_[i];
    // The first used slot decides, even if it has nothing to offer. The borrowed object is not
    // cached, so such a thread searches again on each call.
    return stack && stack->depth ? stack->items[stack->depth - 1] : nullptr;
  }
  return nullptr;
}

int32_t CDecIOAccessManager::ThreadIndexForTest() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return FindThread(pthread_self(), false, nullptr);
}

// The filter must not be in the list already, because the links in its node are overwritten here.
// The list holds a reference until RemoveFilter.
void CDecIOAccessManager::AddFilter(IIOFilter* filter) {
  if (IDecIOAccessManager* d = delegate_.load()) return d->AddFilter(filter);
  if (!filter || !filter->GetListNode()) return;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  FilterList& list = Filters();
  std::lock_guard<std::recursive_mutex> listGuard(list.mutex);
  IOFilterListNode* node = filter->GetListNode();
  filterCount_.fetch_add(1);
  node->previous = nullptr;
  node->next = list.head;
  if (list.head) list.head->previous = node;
  list.head = node;
  filter->AddRef();
}

void CDecIOAccessManager::RemoveFilter(IIOFilter* filter) {
  if (IDecIOAccessManager* d = delegate_.load()) return d->RemoveFilter(filter);
  if (!filter) return;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  FilterList& list = Filters();
  std::lock_guard<std::recursive_mutex> listGuard(list.mutex);
  IOFilterListNode* node = filter->GetListNode();
  bool listed = false;
  // The node is looked for before it is unlinked, so a filter that is not listed changes neither
  // the links nor the count.
  for (IOFilterListNode* n = list.head; n && node; n = n->next) {
    if (n == node) {
      listed = true;
      break;
    }
  }
  if (listed) {
    if (node->previous) node->previous->next = node->next;
    if (node->next) node->next->previous = node->previous;
    if (list.head == node) list.head = node->next;
    node->next = node->previous = nullptr;
    filterCount_.fetch_sub(1);
  }
  filter->Release();
}

// Copies the listed filters, newest first, leaving out those already running in an outer dispatch
// of the same thread; a filter that does IO itself is thus not called again for it. With C, B and
// A listed and B running, C and A are copied and the count is 2.
void CDecIOAccessManager::EnterDispatch(CFileSystemDispatcher* dispatcher) {
  if (IDecIOAccessManager* d = delegate_.load()) return d->EnterDispatch(dispatcher);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  FilterList& list = Filters();
  std::lock_guard<std::recursive_mutex> listGuard(list.mutex);
  int32_t index = FindThread(dispatcher->Thread(), false, nullptr);
  if (index < 0 || !stacks_[index]) return;
  CDecIOStack* stack = stacks_[index];
  uint32_t copied = 0;
  try {
    for (IOFilterListNode* n = list.head; n; n = n->next) {
      IIOFilter* filter = n->owner;
      bool executing = false;
      for (DispatchNode* a = stack->activeDispatches; a; a = a->next)
        if (a->owner->CurrentFilter() == filter) executing = true;
      if (executing) continue;
      dispatcher->CopyFilter(filter);
      // Counted after the copy returned, so on a throw the number covers finished copies only.
      ++copied;
    }
  } catch (...) {
    // More than the inline filters and no memory: the call goes on with the
    // filters copied so far, unlinked.
    dispatcher->SetFilterCount(copied);
    return;
  }
  // Linking waits until all copies are made, so a failed copy leaves nothing to unlink.
  DispatchNode* node = dispatcher->Node();
  node->previous = nullptr;
  node->next = stack->activeDispatches;
  if (node->next) node->next->previous = node;
  stack->activeDispatches = node;
  dispatcher->SetLinked(true);
  dispatcher->SetFilterCount(copied);
}

void CDecIOAccessManager::LeaveDispatch(CFileSystemDispatcher* dispatcher) {
  if (IDecIOAccessManager* d = delegate_.load()) return d->LeaveDispatch(dispatcher);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  FilterList& list = Filters();
  std::lock_guard<std::recursive_mutex> listGuard(list.mutex);
  // The references belong to the copy, whether or not it was linked.
  dispatcher->ReleaseCopiedFilters();
  if (!dispatcher->Linked()) return;
  int32_t index = FindThread(dispatcher->Thread(), false, nullptr);
  // The thread's stack may have been freed by its last pop since the dispatch was entered; then
  // there is no list to unlink from.
  if (index < 0 || !stacks_[index]) return;
  CDecIOStack* stack = stacks_[index];
  DispatchNode* node = dispatcher->Node();
  // The node may be anywhere in the list, so both neighbours and the head are mended.
  if (node->previous) node->previous->next = node->next;
  if (node->next) node->next->previous = node->previous;
  if (stack->activeDispatches == node) stack->activeDispatches = node->next;
  node->next = node->previous = nullptr;
  dispatcher->SetLinked(false);
}

void CDecIOAccessManager::SetDelegate(IDecIOAccessManager* other) {
  // Delegating to itself would forward each call endlessly. Null is accepted and returns the work
  // to this manager.
  if (delegateLocked_.load() || other == this) return;
  // Stored before the generation moves, so a thread that sees the new generation also sees the new
  // delegate.
  delegate_.store(other);
  InvalidateCache();
}

void CDecIOAccessManager::LockDelegate() { delegateLocked_.store(true); }

namespace {
std::atomic<bool> g_delegateLocked{false};
}

// The first call fixes the delegate for good, so DecSetIOAccessManager has an effect only before
// it.
IDecIOAccessManager* DecGetIOAccessManager() {
  CDecIOAccessManager* instance = CDecIOAccessManager::GetInstance();
  if (!g_delegateLocked.exchange(true)) instance->LockDelegate();
  return instance;
}

// Goes to GetInstance directly, because DecGetIOAccessManager would lock the delegate before it
// could be set.
void DecSetIOAccessManager(IDecIOAccessManager* manager) { CDecIOAccessManager::GetInstance()->SetDelegate(manager); }
