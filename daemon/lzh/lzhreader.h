// A self-contained reader of LHA/LZH archives that extracts the named
// members to files one after the other. Nothing in the daemon calls it (the
// daemon looks inside LHA archives through the decomposer's LHA engine); it
// decodes with that engine's LHA library, so each method has one decoder.
//
// Headers of levels 0, 1 and 2 with the extended headers of the file name
// and the MS-DOS attribute; methods "-lh0-" to "-lh5-", "-lz4-", "-lzs-"
// and "-lz5-". Every member's CRC-16 is compared, every write checked, and
// a member above the reader's output limit refused; a failed member leaves
// no output file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct LzhStream {
  std::string path;  // the archive; its name must end in ".lzh" (any case)
  int32_t fd = -1;   // -1: the reader opens the path itself
};

struct LzhHeader {
  uint8_t headerSize = 0;  // the archive's first header byte
  char method[5] = {};
  uint32_t packedSize = 0;  // level 1: less the extended headers
  uint32_t unpackedSize = 0;
  uint32_t timeStamp = 0;
  uint8_t attribute = 0;
  uint8_t level = 0;
  char name[256] = {};  // at most 255 bytes
  uint16_t crc16 = 0;
  uint8_t osId = 0;
  // Where the member's data starts in the archive.
  uint64_t dataOffset = 0;
};

struct LzhDecoderState;

struct LzhReader {
  LzhStream* stream = nullptr;  // not owned
  std::unique_ptr<LzhDecoderState> state;
  std::unique_ptr<LzhHeader> header;
  bool ownsDescriptor = false;
  // Members whose unpacked size is above this many bytes fail; 0: no limit.
  uint64_t outputLimit = 0;
  LzhReader();
  ~LzhReader();
  LzhReader(const LzhReader&) = delete;
  LzhReader& operator=(const LzhReader&) = delete;
};

// 0 ready; -2 not an LZH archive (name or bytes 2 and 3 not "-l"); -5 the
// path cannot be opened or its first 4 bytes read; -4 out of memory.
int32_t LzhOpen(LzhReader* reader);
// Extracts the next member with a name to outputPath: 0 done (*name is the
// header's name, valid until the next call); -1 the member failed (no
// output file is left); -99 no named member remains or a header is
// invalid; -4 out of memory.
int32_t LzhExtractNext(const char* outputPath, const char** name, LzhReader* reader);
void LzhClose(LzhReader* reader);

// The steps below the three calls, for tests and the fuzz targets.
// 1 a header was read; 0 end of archive; -1 invalid header; -4 no memory.
int32_t LzhReadHeader(LzhDecoderState* state, int32_t fd, LzhHeader* header);
bool LzhExtractMember(LzhDecoderState* state, int32_t fd, LzhHeader* header, const char* outputPath);
// The index of a method the reader takes, or -1.
int LzhMethodIndex(const char method[5]);
// The CRC-16 of the format (reflected polynomial 0xA001, initial 0).
uint16_t LzhCrc16(uint16_t crc, const void* data, size_t length);
