// Extraction of one entry: the data path through which packed bytes are
// read from the archive and decoded bytes written out, where the size
// limit, the compression-ratio guard and the abort flag act; and the
// extractor that positions the archive, decodes or copies and checks the
// entry's checksum.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "decomposer/engines/rar/rararchive.h"
#include "decomposer/engines/rar/rarcrypt.h"
#include "decomposer/engines/rar/rarhash.h"
#include "decomposer/engines/rar/rarunpack.h"

namespace DecRarEngine {

// The engine's limits, copied into each archive handle when it opens.
struct ExtractLimits {
  int64_t sizeLimit = INT64_MAX;  // bytes of one entry's output
  uint32_t ratio = 0;             // 0: no ratio check
  uint64_t threshold = 0;         // output below this is never ratio-checked
  const std::atomic<uint8_t>* abort = nullptr;
  uint64_t windowCap = 0;  // 0: the decompressor's default
  bool interpretFilters = false;  // test aid, see UnpackLimits
};

class DataIO : public UnpackIO {
 public:
  explicit DataIO(const ExtractLimits& limits) : limits_(limits) {}
  // A null output discards what is written (still counted and checked).
  void Begin(Archive* archive, File* output, int64_t packedSize, HashType hash);
  int ReadPacked(uint8_t* buffer, size_t count) override;
  bool WriteOutput(const uint8_t* buffer, size_t count) override;
  HashValue Result() { return checksum_.Result(); }
  uint64_t bytesWritten() const { return written_; }
  bool sizeMark() const { return sizeMark_; }
  bool ratioMark() const { return ratioMark_; }
  bool abortMark() const { return abortMark_; }
  bool writeFailed() const { return writeFailed_; }
  void ClearMarks() { sizeMark_ = ratioMark_ = writeFailed_ = false; }
  // An entry decoded with its output discarded for a solid stream's window
  // alone (the entries after it need it): the entry limits are not its own,
  // as it may be passed over for them, but its bytes cost the walk's
  // budget as written ones do. Until the next Begin.
  void SetWindowOnly(bool on) { windowOnly_ = on; }
  // Packed bytes pass through the cipher (null: none) from here on.
  void SetCipher(CipherState* cipher) {
    cipher_ = cipher;
    carryPos_ = carryLength_ = 0;
  }

 private:
  int ReadRaw(uint8_t* buffer, size_t count);
  int ReadDeciphered(uint8_t* buffer, size_t count);

  ExtractLimits limits_;
  CipherState* cipher_ = nullptr;
  uint8_t carry_[16] = {};
  size_t carryPos_ = 0, carryLength_ = 0;
  Archive* archive_ = nullptr;
  File* output_ = nullptr;
  int64_t packedLeft_ = 0;
  uint64_t read_ = 0;
  uint64_t written_ = 0;
  DataChecksum checksum_;
  bool sizeMark_ = false, ratioMark_ = false, abortMark_ = false, writeFailed_ = false;
  bool windowOnly_ = false;
};

class Extractor {
 public:
  Extractor(Archive* archive, ExitState* exit, const ExtractLimits& limits);
  // Extracts the archive's current file entry into a new file at path, or
  // decodes it with the output discarded when path is null (for a solid
  // window alone with windowOnly: see DataIO::SetWindowOnly). Returns a
  // library code; the archive is left at the next block whatever the
  // outcome.
  int ExtractEntry(const char* path, bool windowOnly = false);
  DataIO& io() { return io_; }
  // A solid stream that could not be decoded to its end: later entries
  // that depend on it cannot be decoded.
  bool solidBroken() const { return solidBroken_; }
  void MarkSolidBroken() { solidBroken_ = true; }
  // Where passwords for encrypted entries come from: true with a password.
  void SetPasswordSource(std::function<bool(std::string*)> source) { passwordSource_ = std::move(source); }

 private:
  int Decode(File* output, bool windowOnly);
  int SetUpCipher(const EntryRecord& e);

  Archive* archive_;
  ExitState* exit_;
  DataIO io_;
  UnpackLimits unpackLimits_;
  DecompressorBlock unpack_;
  DecPpmd7::ZeroedBlock storedBuffer_;
  uint32_t handled_ = 0;
  bool solidBroken_ = false;
  std::function<bool(std::string*)> passwordSource_;
  CipherState cipher_;
  uint8_t hashKey_[32] = {};
};

}  // namespace DecRarEngine
