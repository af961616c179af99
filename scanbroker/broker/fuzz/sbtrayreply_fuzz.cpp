// Bytes from the scanning daemon's tray socket through a message processor
// carrying each reply handler.
#include <cstddef>
#include <cstdint>

#include "base/service/msglayer.h"
#include "scanbroker/broker/tray/trayreplies.h"

namespace {

class SbFuzzTransport : public MessageTransport {
 public:
  int32_t Read(uint8_t*, int32_t, int32_t*) override { return 0; }
  int32_t Write(const uint8_t*, int32_t length, int32_t*) override { return length; }
  void WakeUp() override {}
};

void FeedSb(MessageService* handler, const uint8_t* data, size_t size) {
  SbFuzzTransport transport;
  MessageProcessor processor(&transport);
  processor.SetPayloadLimit(65536);
  processor.RegisterService(handler);
  // In pieces of varying size, as reads deliver them.
  size_t at = 0;
  size_t step = 1;
  while (at < size) {
    const size_t n = step < size - at ? step : size - at;
    if (!processor.OnDataReceived(data + at, static_cast<int32_t>(n))) break;
    at += n;
    step = step * 3 % 61 + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CCommandScanListenerMessageService scan(nullptr);
  FeedSb(&scan, data, size);
  if (!scan.replied && scan.result != sb::kTrayUnreachable) __builtin_trap();
  EverGuardStatusListenerMessageService status(nullptr);
  FeedSb(&status, data, size);
  return 0;
}
