// The sequence-number reset: raw bytes as the 468 body, and the same bytes
// as a plain text the harness encrypts with the key, so the parser behind
// the decryption is reached. Only IllegalArgumentException may come out,
// and then the counter is unchanged.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "comm/channel/commchannel.h"
#include "comm/channel/payload.h"
#include "comm/store/exceptions.h"
#include "comm/store/log.h"

namespace {

const char kKey[] = "00112233445566778899aabbccddeeff";

void Resync(const std::vector<unsigned char>& body) {
  static log4cpp::Category* category = &cve::logline::Category("cve.commchannel");
  util::SynchronizedNumber<unsigned int> csn;
  csn.SetValue(12345);
  try {
    cve::CommChannel::ResyncCSN(kKey, body, csn, category);
  } catch (const util::IllegalArgumentException&) {
    if (csn.GetValue() != 12345) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Resync(std::vector<unsigned char>(data, data + size));
  Resync(cve::EncryptData(kKey, data, static_cast<unsigned int>(size)));
  return 0;
}
