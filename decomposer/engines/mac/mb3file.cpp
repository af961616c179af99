/*
 * Recognises a MacBinary file by its 128-byte header, tells where its two forks lie and how their
 * children are named, and writes the file anew when a fork or the name has changed. ReadHeader
 * stores the header and lengths only after its checks have passed, and the other methods compute
 * from them, so a successful ReadHeader must come first. Rebuild takes the fork bytes from files
 * outside the container and reads the input only for the secondary header.
 */
#include "decomposer/engines/mac/mb3file.h"

#include <boost/crc.hpp>
#include <cstdio>
#include <cstring>
#include <string>

#include "decomposer/io/deccalls.h"

using namespace decomposer;

namespace {

uint32_t Mb3Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void Mb3PutBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

}  // namespace

uint16_t CMB3File::HeaderCrc(const uint8_t* header) {
  boost::crc_optimal<16, 0x1021, 0, 0, false, false> crc;
  crc.process_bytes(header, 124);
  return crc.checksum();
}

DECRESULT CMB3File::ReadHeader(DecFile input, uint64_t size) {
  uint8_t h[128];
  if (dec_fread(h, 1, sizeof h, input) != sizeof h) return 1;
  const bool third = memcmp(h + 102, "mBIN", 4) == 0;
  const bool crcOk = h[0] == 0 && h[74] == 0 && HeaderCrc(h) == (uint16_t(h[124]) << 8 | h[125]);
  bool sizeOk = false;
  if (h[82] == 0 && h[1] >= 1 && h[1] <= 63) sizeOk = Mb3Be32(h + 87) <= kMaxResourceFork;
  // A header marked "mBIN" must have a valid CRC. With neither the mark nor the CRC it can still
  // pass, as the oldest form, if bytes 101 to 125 are all zero.
  if (!sizeOk || (!crcOk && third)) return 1;
  if (!crcOk) {
    for (int i = 101; i <= 125; ++i)
      if (h[i]) return 1;
  }
  const uint32_t data = Mb3Be32(h + 83), rsrc = Mb3Be32(h + 87);
  const uint16_t secondary = uint16_t(h[120]) << 8 | h[121];
  const uint16_t paddedSecondary = uint16_t(Padded(secondary));
  // Forks of 14 and 300 bytes pad to 128 and 384, so without a secondary header the total is 640
  // and sizes from 640 to 644 are accepted. The sum is 64-bit, so large lengths cannot wrap it.
  const uint64_t total = 128 + uint64_t(paddedSecondary) + Padded(data) + Padded(rsrc);
  if (size < total || size > total + 4) return 1;
  memcpy(header_, h, sizeof h);
  dataLength_ = data;
  rsrcLength_ = rsrc;
  paddedSecondary_ = paddedSecondary;
  open_ = true;
  return 0;
}

void CMB3File::ForgetHeader() {
  memset(header_, 0, sizeof header_);
  open_ = false;
  dataLength_ = rsrcLength_ = 0;
  paddedSecondary_ = 0;
}

uint64_t CMB3File::ForkOffset(int fork) const {
  const uint64_t data = 128 + uint64_t(paddedSecondary_);
  return fork == 1 ? data : fork == 2 ? data + Padded(dataLength_) : 0;
}

DECRESULT CMB3File::GetForkName(char* buffer, size_t size) {
  if (!buffer || size == 0) return DecErr(DECERR_INVALID_PARAMS);
  if (fork_ > 2) return DecErr(DECERR_CONTAINER_ACCESS);
  if (fork_ < 1) return DecErr(DECERR_SIZE_UNKNOWN);
  const size_t length = header_[1];
  const std::string field(reinterpret_cast<const char*>(header_ + 2), strnlen(reinterpret_cast<const char*>(header_ + 2), 63));
  const std::string name(reinterpret_cast<const char*>(header_ + 2), length);
  // The 10 covers "_rsc_", ".rsc" and the ending zero. In a buffer of 20, "report.doc" keeps its
  // 10 characters and the resource name takes 19 plus the zero.
  const size_t usable = size < 10 ? 0 : std::min(length, size - 10);
  std::string child = fork_ == 1 ? std::string(name.c_str()).substr(0, usable)
                                 : ("_rsc_" + field + ".rsc").substr(0, usable + 9);
  snprintf(buffer, size, "%s", child.c_str());
  return 0;
}

bool CMB3File::Rebuild(DecFile out) {
  uint8_t h[128];
  memcpy(h, header_, sizeof h);
  std::string paths[2];
  uint32_t lengths[2] = {dataLength_, rsrcLength_};
  for (int fork = 1; fork <= 2; ++fork) {
    const int i = fork - 1;
    const uint32_t deleted = fork == 1 ? kDataDeleted : kRsrcDeleted;
    const uint32_t replaced = fork == 1 ? kDataReplaced : kRsrcReplaced;
    // Deletion wins when both flags are set; the length 0 then makes the copy loop skip the fork.
    if (flags_ & deleted) {
      lengths[i] = 0;
    } else if (flags_ & replaced) {
      uint64_t size = 0;
      if (!FileSize(replacement_[i], &size) || size > UINT32_MAX) return false;
      lengths[i] = uint32_t(size);
      paths[i] = replacement_[i];
    } else {
      // An untouched fork comes from the file it was extracted into.
      paths[i] = forkTemp_[i];
    }
  }
  Mb3PutBe32(h + 83, lengths[0]);
  Mb3PutBe32(h + 87, lengths[1]);
  if (flags_ & kNewName) {
    memcpy(h + 2, newName_.data(), newName_.size());
    h[1] = uint8_t(newName_.size());
  }
  // The CRC covers the lengths and the name, so it is computed after both are in place.
  const uint16_t crc = HeaderCrc(h);
  h[124] = uint8_t(crc >> 8);
  h[125] = uint8_t(crc);
  if (dec_fwrite(h, 1, sizeof h, out) != sizeof h) return false;
  // The secondary header is kept as it stood, padding included.
  if (paddedSecondary_ &&
      (dec_fseek64(input_, 128, SEEK_SET) != 0 || !CopyBytes(input_, out, paddedSecondary_)))
    return false;
  for (int i = 0; i < 2; ++i) {
    if (lengths[i] == 0) continue;
    DecStream in(dec_fopen(paths[i].c_str(), "rb"));
    // ForkOffset expects the next fork at a multiple of 128: 9 bytes of data are followed by 119
    // zeros.
    if (!in || !CopyBytes(in.get(), out, lengths[i]) || !WriteZeros(out, Padded(lengths[i]) - lengths[i]))
      return false;
  }
  return true;
}
