// Link settings from hostile bytes through both imports and the location
// entry (the first byte picks one), then the refresh of the settings in
// force and their text.
#include <cstdint>
#include <string>

#include "comm/fuzz/linkengine.h"
#include "comm/store/exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  cve::Communicator& communicator = linkfuzz::Engine();
  const unsigned char* bytes = data + 1;
  const unsigned int length = static_cast<unsigned int>(size - 1);
  try {
    switch (data[0] % 4) {
      case 0: communicator.ImportKolink(bytes, length); break;
      case 1: communicator.ImportKolink("Sales", bytes, length); break;
      case 2: communicator.UseLocationCommunicationSettings(bytes, length); break;
      default: communicator.UseGroupCommunicationSettings(); break;
    }
  } catch (const util::IllegalArgumentException&) {
  }
  communicator.GetEngine().RefreshKoLinkIfNeeded();
  std::string text;
  communicator.GetCurrentCommunicationSettings(text);
  communicator.GetContext();
  return 0;
}
