// Random byte streams, cut at random points, into the framed message layer:
// a tray connection (its processor and the tray status service, on a
// manager that is not serving and starts no threads) and a client-side
// processor carrying the tray status listener and the update answer
// service.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "base/service/ipcclient.h"
#include "daemon/tray/trayconnection.h"
#include "daemon/tray/traymanager.h"

namespace {

struct NullTransport : MessageTransport {
  int32_t Read(uint8_t*, int32_t, int32_t* error) override {
    *error = -1;
    return -1;
  }
  int32_t Write(const uint8_t*, int32_t length, int32_t*) override { return length; }
  void WakeUp() override {}
};

struct Listener : StatusListenerMessageService {
  void OnStatus(uint32_t, const uint8_t* rest, int32_t length) override {
    if (length >= 12) seen ^= rest[11];
  }
  uint8_t seen = 0;
};

TrayIPCManager& Manager() {
  static TrayIPCManager* manager = [] {
    auto* m = new TrayIPCManager("Korvalis-trayIPC-fuzz", "");
    TrayServices services;
    services.startThread = [](void (*)(void*), void*, const char*) { return false; };
    m->SetServices(services);
    return m;
  }();
  return *manager;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t chunk = (data[0] % 32) + 1;
  ++data;
  --size;

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) return 0;
  static char userBuffer[16384];
  {
    TrayIPCConnection connection(pair[0], &Manager(), 1);
    if (connection.Init(userBuffer, sizeof userBuffer)) {
      for (size_t at = 0; at < size; at += chunk) {
        const size_t n = size - at < chunk ? size - at : chunk;
        if (write(pair[1], data + at, n) != static_cast<ssize_t>(n)) break;
        if (!connection.ReadFromSocket()) break;
      }
    }
  }
  close(pair[1]);

  NullTransport transport;
  MessageProcessor client(&transport);
  client.SetPayloadLimit(kClientPayloadLimit);
  Listener listener;
  MessageServiceAdapter updates(3, 0);
  client.RegisterService(&listener);
  client.RegisterService(&updates);
  for (size_t at = 0; at < size; at += chunk) {
    const size_t n = size - at < chunk ? size - at : chunk;
    if (!client.OnDataReceived(data + at, static_cast<int32_t>(n))) break;
  }
  return 0;
}
