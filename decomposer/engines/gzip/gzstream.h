// The gzip stream layer: reads and writes gzip files through the dec_*
// calls, so that memory files (mem://) serve as well as real ones (zlib's
// own gz functions work on descriptors and paths only). The reader parses
// each header itself, keeps the first stored file name, recognises the
// compress (1F 9D) and LZH (1F A0) signatures for the decoders, and
// delivers every gzip member of a file as `gzip -dc` does; bytes behind a
// member that begin no gzip header end the data without error. The writer
// writes a header with the caller's modification time and stored name, the
// deflate data, and the trailer at close. Seeking, character and line
// reads, formatted writes and the other calls of zlib's gz interface are
// left out: nothing here uses them.
#pragma once

#include <zlib.h>

#include <cstdint>

#include "decomposer/io/fileops.h"

namespace decomposer {

enum GzMethod : int32_t {
  GZ_METHOD_UNKNOWN = -1,
  GZ_METHOD_COMPRESS = 1,
  GZ_METHOD_LZH = 3,
  GZ_METHOD_DEFLATE = 8,
};

// Error states.
enum GzError : int32_t {
  GZ_OK = 0,
  GZ_END = 1,          // the data ended where it should
  GZ_FILE_ERROR = -1,
  GZ_STREAM_ERROR = -2,
  GZ_DATA_ERROR = -3,
  GZ_MEMORY = -4,
  GZ_TRUNCATED = -5,  // the file ended inside the compressed data
};

inline constexpr uint32_t kGzStoredNameRoom = 4096;  // 4095 characters and the terminator

struct GzStreamState {
  bool writing = false;
  int32_t method = GZ_METHOD_UNKNOWN;
  int32_t err = GZ_OK;
  bool eof = false;  // the file has no more bytes
  bool streamReady = false;
  DecFile file = nullptr;
  char* path = nullptr;
  char storedName[kGzStoredNameRoom] = {};
  bool hasStoredName = false;
  // Reading: the input buffer and its unread part.
  uint8_t* in = nullptr;
  uint32_t inCount = 0, inPos = 0;
  // Writing: the output buffer, the data's CRC-32 and length.
  uint8_t* out = nullptr;
  uint32_t crc = 0;
  uint64_t total = 0;
  z_stream stream{};
};

// Mode "rb" or "wb" (a digit sets the level); null on failure, nothing
// left open. Reading fails for data that is no gzip, compress or LZH file
// and for a gzip header this reader refuses (method other than deflate,
// reserved flags).
GzStreamState* GzStreamOpen(const char* path, const char* mode, uint32_t mtime, const char* storedName);
// Bytes delivered, 0 at the end (see err: GZ_END, or GZ_TRUNCATED when the
// file ended inside a member), -1 on an error.
int32_t GzStreamRead(GzStreamState* s, void* buffer, uint32_t length);
// GzStreamRead, and in *produced the bytes put into `buffer` before an
// error that makes it answer -1 (the count it answers otherwise).
int32_t GzStreamReadSome(GzStreamState* s, void* buffer, uint32_t length, uint32_t* produced);
// The length, or 0 on an error.
int32_t GzStreamWrite(GzStreamState* s, const void* buffer, uint32_t length);
// 0, the error state, or -1 when closing the file fails; -2 for null.
int32_t GzStreamClose(GzStreamState* s);

}  // namespace decomposer
