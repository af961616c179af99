// A private sandbox for end-to-end tests and the demo: new mount, network,
// IPC and PID namespaces in which the product's fixed directories are private.
//
//   /etc, /var, /opt,  overlays whose writes land on a private tmpfs, so the
//   /usr               programs can create /etc/Korvalis.conf, /etc/korvalis,
//                      /var/log/korvalis and their home directory, and
//                      `dpkg -i` can install the product's packages, while
//                      the host's files stay untouched;
//   /tmp               an overlay too when asked (SandboxOptions), so that
//                      nothing the sandboxed programs write reaches the
//                      host's /tmp; else the host's own;
//   /run, /dev/shm     fresh tmpfs (pid files, POSIX semaphores); the
//                      overlays' upper layers live in /run/.sandbox;
//   /dev               an overlay too, so a test may add /dev/log; fresh
//                      pseudo-terminals;
//   /proc              remounted for the new PID namespace;
//   network            only a loopback interface (brought up); it also gives
//                      a private abstract-socket namespace;
//   IPC                private System V semaphores.
//
// The first process of the PID namespace reaps every orphan (daemons double
// fork) and, when the sandboxed program ends, the kernel ends whatever it
// left running.
#pragma once

#include <string>

namespace testkit {

struct SandboxOptions {
  // /tmp private to the sandbox (an overlay whose writes stay in memory).
  bool privateTmp = false;
};

// Enters the sandbox. Returns in the sandboxed process only (true); the
// callers above it wait and exit with its status. Returns false with a reason
// when the namespaces cannot be made (no privilege): the caller decides
// whether to skip. Must be called while the process has a single thread.
bool EnterSandbox(std::string* error, const SandboxOptions& options = {});

// True inside a sandbox made by EnterSandbox (also in its children).
bool InSandbox();

}  // namespace testkit
