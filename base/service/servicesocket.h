// The local sockets of the product's services. Each service listens on a
// file-system socket in the root-owned runtime directory, whose mode says
// who may connect: a user can neither take the name while the service
// restarts nor reach a root-only service at all. The service may also keep
// its abstract name of the same spelling, bound when free and never needed:
// an abstract name has no owner, so a user may hold it.
//
// Clients connect to the file first and fall back to the abstract name only
// when no service listens on the file; every client still checks that the
// peer is root (SocketPeerCredentials) before it trusts the answer.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <string>

namespace kor {

// The runtime directory of every service socket (also its pid files).
inline constexpr char kRuntimeDirectory[] = "/run/korvalis";

// Modes of the socket files: root's own services, and services every local
// account may reach (their peer checks decide what a caller may ask).
inline constexpr mode_t kRootOnlySocket = 0600;
inline constexpr mode_t kEveryAccountSocket = 0666;

// "<directory>/<name>".
std::string ServiceSocketPath(const char* directory, const char* name);

// Makes the runtime directory when it is missing (mode 0755) and checks that
// it is a directory (not a link) owned by the effective user and writable by
// nobody else: 0, or -1 with errno (ENOTDIR, EPERM for a foreign owner or a
// mode others may write).
int PrepareRuntimeDirectory(const char* directory);

// Why a listen on a socket of `directory` failed with `error`, in words: the
// runtime directory's own fault when PrepareRuntimeDirectory refuses it
// (not a directory, another owner, a mode others may write), else the
// system's text for `error`.
std::string ServiceListenCause(const char* directory, int error);

// Listens on <directory>/<name> with `mode` (non-blocking, close-on-exec,
// backlog 128) after PrepareRuntimeDirectory. A socket file nobody listens
// on any more is replaced; one a live service answers on is left alone:
// -1 with EADDRINUSE. The listening descriptor, or -1 with errno.
int ServiceListen(const char* directory, const char* name, mode_t mode);

// The abstract name `name`, bound when free: the descriptor, or -1 with
// errno (EADDRINUSE when someone holds it); no service depends on it.
int ServiceListenAbstract(const char* name);

// A connection to the service `name`: the socket in the runtime directory,
// else (no socket file, nobody listening on it, or no permission to it) the
// abstract name. A leading NUL of `name` is skipped. The descriptor, or -1
// or -3 (time-out) as SocketConnect, errno from the last attempt.
int ServiceConnect(const char* name, const struct timeval* timeout);
// The same with the directory given (tests).
int ServiceConnectIn(const char* directory, const char* name, const struct timeval* timeout);

}  // namespace kor
