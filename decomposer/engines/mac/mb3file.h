// MacBinary I, II and III files: a 128-byte header (name, fork lengths,
// CRC-16/XMODEM of its first 124 bytes, "mBIN" for III), an optional
// secondary header, then the data and resource forks, each padded with
// zeros to a multiple of 128 bytes.
#pragma once

#include "decomposer/engines/mac/forkfile.h"

class CMB3File : public CForkFile {
 public:
  static constexpr uint32_t kMaxResourceFork = 0x7FFFFF;

  using CForkFile::CForkFile;
  ~CMB3File() override { Close(); }

  DECRESULT GetForkName(char* buffer, size_t size) override;

  static uint16_t HeaderCrc(const uint8_t* header);
  static uint64_t Padded(uint64_t length) { return (length + 127) / 128 * 128; }

 protected:
  DECRESULT ReadHeader(DecFile input, uint64_t size) override;
  bool IsOpen() const override { return open_; }
  uint64_t ForkOffset(int fork) const override;
  uint64_t ForkLength(int fork) const override { return fork == 1 ? dataLength_ : fork == 2 ? rsrcLength_ : 0; }
  uint64_t ForkStoredLength(int fork) const override { return Padded(ForkLength(fork)); }
  size_t MaxNewName() const override { return 63; }
  bool Rebuild(DecFile out) override;
  void ForgetHeader() override;

 private:
  uint8_t header_[128] = {};
  bool open_ = false;
  uint32_t dataLength_ = 0;
  uint32_t rsrcLength_ = 0;
  uint16_t paddedSecondary_ = 0;  // 16-bit: lengths from 65409 pad to 0
};
