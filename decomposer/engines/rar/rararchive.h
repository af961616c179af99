// The RAR archive object: recognises the marker at the start offset the
// engine gives, walks the archive block by block and decodes each block
// header into the current header records.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "decomposer/engines/rar/rarcrypt.h"
#include "decomposer/engines/rar/rarfile.h"
#include "decomposer/engines/rar/rarheaders.h"

namespace DecRarEngine {

class Archive : public File {
 public:
  explicit Archive(ExitState* exit) : File(exit) {}

  void SetStartOffset(uint32_t offset) { startOffset_ = offset; }
  // Recognises the marker and reads the first blocks.
  bool OpenCheck(bool allowBroken);
  // Reads the block at the file position; 0 when none was read.
  size_t ReadBlock();
  bool SkipToNextBlock() { return Seek(nextBlockPos_, 0); }
  // Reads blocks until one of the type; 0 when none. code is 0x800402C8
  // when a seek to a next block failed.
  size_t FindBlock(uint32_t type, uint32_t* code);
  // Rewrites the file entry's attributes as a Unix mode.
  void MapAttributes();

  Format format() const { return format_; }
  uint32_t currentType() const { return currentType_; }
  int64_t currentBlockPos() const { return curBlockPos_; }
  int64_t nextBlockPos() const { return nextBlockPos_; }
  const EntryRecord& fileHead() const { return fileHead_; }
  EntryRecord& fileHead() { return fileHead_; }
  const MainRecord& mainHead() const { return mainHead_; }
  const EndRecord& endHead() const { return endHead_; }
  bool headersEncrypted() const { return headersEncrypted_; }
  bool headerBroken() const { return headerBroken_; }
  bool headerDecryptionFailed() const { return decryptFailed_; }
  bool volume() const { return volume_; }
  bool firstVolume() const { return firstVolume_; }
  bool solid() const { return solid_; }
  bool locked() const { return locked_; }
  bool hasRecovery() const { return recovery_; }
  bool newNumbering() const { return newNumbering_; }
  bool isSigned() const { return signed_; }
  // Set when a block needed a password that the handle does not have.
  bool passwordMissing() const { return passwordMissing_; }
  // Set when enciphered headers did not decipher (a wrong password).
  bool badHeaderPassword() const { return badHeaderPassword_; }
  // After a wrong header password: read the current block again.
  bool RetryHeader();
  // Where the password for enciphered headers comes from.
  void SetPasswordSource(std::function<bool(std::string*)> source) { passwordSource_ = std::move(source); }

 private:
  size_t ReadBlockPlain();
  size_t ReadHeader14();
  size_t ReadHeader15();
  size_t ReadHeader50();
  void ReadExtra50(EntryRecord* entry, size_t extraStart);
  void Normalise(EntryRecord* entry);
  // Reads n more header bytes into the buffer; the count read.
  size_t ReadMore(size_t n);
  // The end of the file inside a header: a warning unless the file ends
  // where a block would start.
  void EndOfData();
  void Broken();
  // At an enciphered header: reads its salt or vector and keys the cipher.
  bool BeginHeaderDecryption();

  BlockBuffer buffer_;
  Format format_ = kFormat15;
  uint32_t startOffset_ = 0;
  int64_t curBlockPos_ = 0;
  int64_t nextBlockPos_ = 0;
  int64_t fileLength_ = -1;
  uint32_t currentType_ = kHeadNone;
  uint32_t markerSize_ = 7;
  MainRecord mainHead_;
  EntryRecord fileHead_;
  EntryRecord serviceHead_;
  EndRecord endHead_;
  bool headersEncrypted_ = false, headerBroken_ = false, decryptFailed_ = false, silentOpen_ = true;
  bool volume_ = false, firstVolume_ = false, solid_ = false, locked_ = false, recovery_ = false;
  bool signed_ = false, newNumbering_ = false, commentPresent_ = false, passwordMissing_ = false;
  bool badHeaderPassword_ = false;
  // Enciphered headers.
  std::function<bool(std::string*)> passwordSource_;
  CipherState headerCipher_;
  bool decrypting_ = false;
  std::vector<uint8_t> plain_;
  size_t plainPos_ = 0;
  uint32_t cryptPrefix_ = 0;
  uint64_t lastHeaderSize_ = 0;
  uint8_t cryptSalt_[16] = {};
  uint32_t cryptExponent_ = 0;
  bool cryptCheckPresent_ = false;
  uint8_t cryptCheck_[8] = {};
};

}  // namespace DecRarEngine
