#include "decomposer/tools/signalcleanup.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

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

void OnSignal(int signal) {
  if (g_partialFd >= 0) unlinkat(g_partialFd, g_partial, 0);
  for (int i = 0; i < g_directoryCount; ++i) EmptyAndRemove(g_directories[i]);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigaction(signal, &fallback, nullptr);
  raise(signal);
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

CleanupSignalsHeld::CleanupSignalsHeld() {
  sigset_t held;
  sigemptyset(&held);
  for (int signal : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&held, signal);
  pthread_sigmask(SIG_BLOCK, &held, &before_);
}

CleanupSignalsHeld::~CleanupSignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
