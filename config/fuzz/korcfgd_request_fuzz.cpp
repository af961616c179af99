// Fuzz target: a byte stream from one root client, cut into receptions and
// fed to a session exactly as the service's read state does, every complete
// request dispatched to a fresh request server. The database lives in a
// scratch directory that is emptied after every input, so each input starts
// from the same empty database.
#include <dirent.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "config/configdb.h"
#include "config/regserver.h"
#include "config/session.h"
#include "testkit/fuzz/memoryscratch.h"

namespace {

class NoDevice : public DeviceLink {
 public:
  bool Register() override { return false; }
  void Close() override {}
};

std::string& Directory() {
  static std::string dir;
  return dir;
}

void EmptyDirectory() {
  DIR* d = opendir(Directory().c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    unlinkat(dirfd(d), e->d_name, 0);
  }
  closedir(d);
}

void RemoveDirectory() {
  EmptyDirectory();
  rmdir(Directory().c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Private System V semaphores when the kernel allows it, so the
  // notification sets the inputs make never touch the host's.
  unshare(CLONE_NEWIPC);
  // On tmpfs the database's syncs cost nothing.
  Directory() = fuzzkit::MemoryScratch("korcfgd-fuzz");
  DbSetDirectory(Directory() + "/");
  atexit(RemoveDirectory);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte sets the reception size (as a socket may cut a stream).
  size_t piece = static_cast<size_t>(data[0]) * 17 + 1;
  ++data;
  --size;
  {
    KorRegServer server(std::make_unique<NoDevice>());
    ClientSession session;
    session.socket = 7;
    session.peerPid = 4242;
    while (size > 0) {
      size_t n = size < piece ? size : piece;
      session.stream.Feed(data, n);
      data += n;
      size -= n;
      while (IpcMessage* request = session.stream.PopRequest()) {
        IpcMessage* reply = server.Dispatch(request, &session);
        if (reply == nullptr) continue;
        if (reply->PayloadLength() < 8 || reply->PayloadLength() > 8 + 10240) abort();
        session.stream.PushReply(reply);
      }
      size_t count = 0;
      while (session.stream.NextBytes(&count) != nullptr) session.stream.Consume(count);
    }
    server.CloseSubscriberHandles(7);
  }
  EmptyDirectory();
  return 0;
}
