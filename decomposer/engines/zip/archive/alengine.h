// Engines of the archive class library: decompressors that move a member's
// bytes from the archive storage to the member's storage, the "Binary
// copy" decompressor for stored members, the prototype set from which a
// collection makes each member's objects, and the shrink (method 1)
// decoder.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "decomposer/engines/zip/archive/alcrypto.h"
#include "decomposer/engines/zip/archive/alerror.h"
#include "decomposer/engines/zip/archive/alstorage.h"

namespace al {

class ALEngine {
 public:
  ALEngine(int32_t type, const char* name) : type_(type), name_(name) {}
  virtual ~ALEngine() = default;
  int32_t EngineType() const { return type_; }
  const char* EngineName() const { return name_; }
  ALErrorState& Error() { return error_; }
  int32_t Status() const { return error_.Code(); }

 protected:
  int32_t type_;
  const char* name_;
  ALErrorState error_;
};

class ALDecompressor : public ALEngine {
 public:
  using ALEngine::ALEngine;
  virtual std::unique_ptr<ALDecompressor> Clone(int32_t type) const = 0;
  // Moves at most compressedLength input bytes into the output; the
  // engine's code.
  virtual int32_t Decompress(ALStorage* input, ALStorage* output, int64_t compressedLength,
                             int64_t uncompressedSize) = 0;
  void SetZipFlags(uint16_t flags) { zipFlags_ = flags; }
  uint16_t ZipFlags() const { return zipFlags_; }
  virtual bool IsCopy() const { return false; }

 protected:
  uint16_t zipFlags_ = 0;
};

class ALCopyDecompressor : public ALDecompressor {
 public:
  ALCopyDecompressor() : ALDecompressor(0, "Binary copy") {}
  std::unique_ptr<ALDecompressor> Clone(int32_t type) const override;
  int32_t Decompress(ALStorage* input, ALStorage* output, int64_t compressedLength, int64_t) override;
  bool IsCopy() const override { return true; }
};

// Member data is only read here: a set holds decompressors, storage and
// crypto prototypes.
class ALPrototypeSet {
 public:
  ALPrototypeSet() = default;
  ALPrototypeSet(const ALPrototypeSet& other);
  ALPrototypeSet& operator=(const ALPrototypeSet&) = delete;
  void Add(std::unique_ptr<ALDecompressor> prototype) { decompressors_.push_back(std::move(prototype)); }
  void Add(std::unique_ptr<ALStorage> prototype) { storages_.push_back(std::move(prototype)); }
  void Add(std::unique_ptr<ALCrypto> prototype) { cryptos_.push_back(std::move(prototype)); }
  // The first prototype that answers the type, or none.
  std::unique_ptr<ALDecompressor> CreateDecompressor(int32_t type) const;
  std::unique_ptr<ALStorage> CreateStorage(const char* name, int32_t type) const;
  std::unique_ptr<ALCrypto> CreateCrypto(int32_t type) const;

 private:
  std::vector<std::unique_ptr<ALDecompressor>> decompressors_;
  std::vector<std::unique_ptr<ALStorage>> storages_;
  std::vector<std::unique_ptr<ALCrypto>> cryptos_;
};

// Decompressors [ALPkDecompressor, ALCopyDecompressor], storage [a
// nameless ALFile of 4096 bytes], no crypto object.
ALPrototypeSet MakeZipPrototypes();

// ZIP method 1 (dynamic LZW with partial clearing): 0, -1972 for a code
// outside the table or a full table, -1989 for a short write, -1 without
// memory.
int32_t Unshrink(ALStorage* input, ALStorage* output, int64_t uncompressedSize);

}  // namespace al
