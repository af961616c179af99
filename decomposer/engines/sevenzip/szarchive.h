// The 7z archive database: the signature header, the (possibly encoded)
// header with its pack, folder and substream records, and the file
// records with UTF-16 names and modification times, read from an open
// stream at the archive's start offset. Every count is checked against
// the header bytes left before anything is allocated for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decomposer/codecs/szcoders/szdec.h"

namespace sevenzip {

// Results beyond the ones of szdec.h.
constexpr SRes SZ_ERROR_DATA = 1;
constexpr SRes SZ_ERROR_CRC = 3;
constexpr SRes SZ_ERROR_UNSUPPORTED = 4;
constexpr SRes SZ_ERROR_INPUT_EOF = 6;
constexpr SRes SZ_ERROR_READ = 8;
constexpr SRes SZ_ERROR_ARCHIVE = 16;
constexpr SRes SZ_ERROR_NO_ARCHIVE = 17;
constexpr SRes SZ_ERROR_ENCRYPTED = 18;

// The largest header, packed or unpacked, that is read.
constexpr uint64_t kMaxHeaderSize = uint64_t(256) << 20;
constexpr uint32_t kMaxCoders = 64;
constexpr uint32_t kMaxFolderStreams = 64;

struct SzCoder {
  uint64_t methodId = 0;
  uint32_t numStreams = 1;  // packed-side streams
  std::vector<uint8_t> props;
};

struct SzBond {
  uint32_t inIndex;   // a coder input stream
  uint32_t outIndex;  // a coder (each coder has one output)
};

struct SzFolder {
  std::vector<SzCoder> coders;
  std::vector<SzBond> bonds;
  std::vector<uint32_t> packStreams;  // coder input stream per pack stream
  std::vector<uint64_t> unpackSizes;  // one per coder
  uint32_t mainStream = 0;            // the coder whose output is unbound
  uint32_t firstPackStream = 0;       // into the database's pack streams
  bool crcDefined = false;
  uint32_t crc = 0;
  uint32_t firstItem = 0;             // first item with data in this folder
  uint32_t numSubstreams = 1;
  uint64_t UnpackSize() const { return unpackSizes.empty() ? 0 : unpackSizes[mainStream]; }
};

struct SzItem {
  bool hasStream = false;
  bool isDir = false;
  int32_t folder = -1;     // -1: no data
  uint64_t offset = 0;     // within the folder's output
  uint64_t size = 0;
  bool crcDefined = false;
  uint32_t crc = 0;
  bool mtimeDefined = false;
  uint64_t mtime = 0;      // 100 ns units since 1601-01-01
  bool hasName = false;
  uint32_t nameStart = 0;  // UTF-16 units into the database's names
  uint32_t nameLength = 0;
};

struct SzDatabase {
  // Where the archive starts in its file, and where pack position 0 lies.
  int64_t archiveStart = 0;
  int64_t dataStart = 0;
  std::vector<uint64_t> packSizes;
  std::vector<uint64_t> packOffsets;  // from dataStart, one per pack stream
  std::vector<SzFolder> folders;
  std::vector<SzItem> items;
  std::vector<uint16_t> names;
  // The engine's fields: the archive's start offset property, its path and
  // whether CRCs are tested.
  uint32_t startOffset = 0;
  std::string path;
  bool enforceCRC = false;
  // The start header was all zeros (an archive whose writer never came
  // back to fill it in) and the header was found at the end of the file.
  bool startHeaderRecovered = false;

  void Clear();
  // The item's name as UTF-8 (surrogate pairs joined, unpaired halves as
  // U+FFFD), at most maxBytes bytes.
  std::string ItemName(const SzItem& item, size_t maxBytes) const;
};

// Reads the database of the archive whose signature header lies at
// `start` of the stream. SZ_OK; SZ_ERROR_NO_ARCHIVE without the signature;
// SZ_ERROR_MEM; SZ_ERROR_ENCRYPTED for an encrypted header; other SRes for
// a damaged or unsupported one.
SRes SzArchiveOpen(SzDatabase& db, DecFile stream, int64_t start);

// The header parser alone over header bytes (the fuzz target's road):
// `decodeEncoded` false stops at an encoded header with SZ_ERROR_UNSUPPORTED.
SRes SzParseHeader(SzDatabase& db, const uint8_t* data, size_t size, DecFile stream, bool decodeEncoded);

uint32_t SzCrc32(const uint8_t* data, size_t size, uint32_t crc = 0);

}  // namespace sevenzip
