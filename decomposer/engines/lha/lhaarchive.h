// CLHAArchive: one LHA archive read through the decomposer's IO (member
// headers of levels 0, 1 and 2, extraction with the decoders) and, for a
// rebuild, the new archive written beside it (lhawriter.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "decomposer/engines/lha/lhacodec.h"
#include "decomposer/engines/lha/lhadecoder.h"
#include "decomposer/engines/lha/lhaencoder.h"
#include "decomposer/engines/lha/lhaerrors.h"

namespace KorLHA {

struct CLHAHeader {
  uint32_t headerSize;  // from the header's first byte to the data
  uint32_t sizeFieldWidth;
  char method[6];
  uint32_t packedSize;
  uint32_t uncompressedSize;  // below 2^31 after a successful read
  uint8_t attribute;
  uint8_t level;
  char name[1024];
  uint32_t dataCrc;
  bool crcPresent;
  uint32_t headerCrc;
  uint8_t osId;
  uint8_t version;
  uint32_t time;  // MS-DOS stamp for levels 0 and 1, Unix time for level 2
  uint16_t unixMode;
  uint16_t userId, groupId;
  char userName[256], groupName[256];
  uint32_t headerStart;
};

class CLHAArchive {
 public:
  static constexpr uint32_t kHeaderBufferSize = 4096;
  CLHAArchive();
  ~CLHAArchive();
  CLHAArchive(const CLHAArchive&) = delete;
  CLHAArchive& operator=(const CLHAArchive&) = delete;

  _E_LHA_ERROR Open(const char* path, uint32_t startOffset);
  _E_LHA_ERROR Rewind();
  _E_LHA_ERROR ReadHeader(CLHAHeader* header);
  _E_LHA_ERROR SkipMember(CLHAHeader* header);
  _E_LHA_ERROR ExtractMember(CLHAHeader* header, const char* outputPath);
  static _E_LHA_ERROR ConvertDelimiters(char* name);
  // One rebuild step: the archive's bytes up to the member, then the
  // member from source (modes 0 and 1) or nothing (mode 2).
  _E_LHA_ERROR CopyAndReplace(CLHAHeader* templateHeader, const char* newArchivePath, const char* sourcePath,
                              int mode);
  // Finishes a rebuild in progress and closes both streams.
  _E_LHA_ERROR Close();

  void AddError(_E_LHA_ERROR e) { errors_.Add(e); }
  _E_LHA_ERROR LastError() { return errors_.Last(); }
  CErrorList* Errors() { return &errors_; }
  void SetRatio(const RatioSettings& ratio) { ratio_ = ratio; }
  // Set when the output of the last extraction could not be opened: the
  // member was not extracted although no error was recorded.
  bool OutputFailed() const { return outputFailed_; }

  // Writer steps, public for tests of the header formats.
  _E_LHA_ERROR AddFile(const char* sourcePath, DecFile out, const CLHAHeader* templateHeader);
  _E_LHA_ERROR WriteMember(DecFile source, DecFile out, CLHAHeader* header);
  _E_LHA_ERROR WriteHeader(DecFile out, CLHAHeader* header);

 private:
  bool ReadLevel0(CLHAHeader* h, uint32_t* consumed);
  bool ReadLevel1(CLHAHeader* h, uint32_t* consumed);
  bool ReadLevel2(CLHAHeader* h, uint32_t* consumed);
  bool ReadCommonFields(CLHAHeader* h, uint32_t nameAt, bool withName);
  // Reads the extended headers starting with size first; their total in
  // *total. crc: the running header CRC, or null.
  bool ReadExtendedHeaders(CLHAHeader* h, uint32_t first, uint32_t* total, uint16_t* crc);
  bool ReadMore(uint32_t at, uint32_t count);
  uint8_t Byte(uint32_t at);
  uint16_t Word(uint32_t at);
  uint32_t Dword(uint32_t at);
  bool AtEnd();
  void Extract(CLHAHeader* header, const char* outputPath);

  CErrorList errors_;
  DecFile archive_ = nullptr;
  DecFile output_ = nullptr;
  uint64_t copyPosition_ = 0;
  std::string path_;
  std::unique_ptr<uint8_t[]> buffer_;
  uint64_t archiveSize_ = 0;
  uint32_t startOffset_ = 0;
  bool outputFailed_ = false;
  bool crcMismatch_ = false;
  RatioSettings ratio_;
  std::unique_ptr<CLHAEncoder> encoder_;
  std::unique_ptr<CLHADecoder> decoder_;
};

}  // namespace KorLHA
