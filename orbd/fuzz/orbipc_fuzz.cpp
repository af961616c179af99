// Request frames in random chunks through one connection of orbd's socket:
// the framed message layer, the request service and every processor, with
// the client manager and the update relay present or not, as root or not.
// Input: one flags byte, then runs of (chunk length byte, chunk bytes).
#include <fcntl.h>
#include <log4cpp/Category.hh>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "bexutil/logging.h"
#include "orbd/core/clientmanager.h"
#include "orbd/core/tfmanager.h"
#include "orbd/ipc/ipcconnection.h"

namespace {

int32_t Handler(TfRequest* request, void*) { return int32_t(request->callerName[0]); }

void Drain(int fd) {
  uint8_t sink[65536];
  while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  util::logging::LoggingEngine::CheckInit();
  log4cpp::Category::getRoot().setPriority(log4cpp::Priority::FATAL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  if (flags & 1) orb::ClientManager::Create();
  if (flags & 2) orb::TfManager::GetInstance()->RegisterUpdateCallback(Handler, nullptr);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  {
    orb::IPCConnection connection(pair[0], (flags & 4) ? 65534 : 0);
    if (connection.InitService()) {
      size_t at = 1;
      while (at < size) {
        const size_t chunk = std::min<size_t>(size_t(data[at]) + 1, size - at - 1);
        ++at;
        if (!connection.Feed(data + at, int32_t(chunk))) break;
        at += chunk;
        connection.OnWritable();
        Drain(pair[1]);
        if (chunk == 0) break;
      }
    }
  }
  close(pair[1]);
  orb::TfManager::DestroyInstance();
  orb::ClientManager::Destroy();
  return 0;
}
