#include "decomposer/tools/signalcleanup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

constexpr int kMaxDirectories = 4;
constexpr size_t kPathSize = 4096;

// Written before the count is raised, read only by the handler: the
// handler sees whole paths.
char g_directories[kMaxDirectories][kPathSize];
volatile sig_atomic_t g_directoryCount = 0;
char g_partial[kPathSize];
volatile sig_atomic_t g_partialFd = -1;
// Bit 0: the clean-up is held back (CleanupSignalsHeld); above it, the
// number of a signal that came meanwhile. Lock-free, so the handler on any
// thread and the holder agree without a lock: either the handler finds
// the hold and leaves the signal to the holder, or it finds none (the
// holder's notes complete) and cleans up itself.
std::atomic<int> g_hold{0};
static_assert(std::atomic<int>::is_always_lock_free);

struct LinuxDirent64 {
  unsigned long long d_ino;
  long long d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Only system calls: the handler may run in the middle of anything.
void EmptyAndRemove(const char* path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    alignas(8) char buffer[8192];
    for (;;) {
      long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        auto* entry = reinterpret_cast<LinuxDirent64*>(buffer + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) unlinkat(fd, name, 0);
      }
    }
    close(fd);
  }
  rmdir(path);
}

void CleanUpAndEnd(int signal) {
  if (g_partialFd >= 0) unlinkat(g_partialFd, g_partial, 0);
  for (int i = 0; i < g_directoryCount; ++i) EmptyAndRemove(g_directories[i]);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigaction(signal, &fallback, nullptr);
  raise(signal);
}

void OnSignal(int signal) {
  int hold = g_hold.load();
  while (hold & 1) {
    // Held: the first signal is noted for the holder.
    if ((hold >> 1) != 0 || g_hold.compare_exchange_weak(hold, hold | (signal << 1))) return;
  }
  CleanUpAndEnd(signal);
}

}  // namespace

void CleanupOnSignals() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigfillset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGPIPE}) sigaction(signal, &action, nullptr);
}

void CleanupAddDirectory(const char* path) {
  if (!path || g_directoryCount >= kMaxDirectories || strlen(path) >= kPathSize) return;
  memcpy(g_directories[g_directoryCount], path, strlen(path) + 1);
  g_directoryCount = g_directoryCount + 1;
}

void CleanupSetPartial(int dirFd, const char* name) {
  g_partialFd = -1;
  if (!name || strlen(name) >= kPathSize) return;
  memcpy(g_partial, name, strlen(name) + 1);
  g_partialFd = dirFd;
}

CleanupSignalsHeld::CleanupSignalsHeld() { g_hold.store(1); }

CleanupSignalsHeld::~CleanupSignalsHeld() {
  const int signal = g_hold.exchange(0) >> 1;
  if (signal != 0) CleanUpAndEnd(signal);
}
