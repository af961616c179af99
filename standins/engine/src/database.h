// Loaded definitions: the signatures of one "virscan1.dat", the automaton
// over their byte patterns and the index of their digests, plus the scanner
// that runs them over one file's bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "standins/engine/src/defs_format.h"
#include "standins/engine/src/matcher.h"
#include "standins/engine/src/sha256.h"

// A virus handle of the engine interface: one signature of a loaded set. The
// records live as long as the set, which threat lists and the engine share.
struct DroVirus {
  uint32_t magic;
  uint32_t index;
  const umbr::SigRecord* sig;
};

namespace umbr {

inline constexpr uint32_t kVirusMagic = 0x73726956;  // "Virs"

class Database {
 public:
  enum class LoadError { kNone, kNotFound, kDamaged, kMemory };

  // Builds the searchable form of a set (through its file form). Throws
  // std::bad_alloc, and std::invalid_argument when the set breaks a rule.
  static std::shared_ptr<const Database> Build(const DefsSet& set);
  // Builds it from the bytes of a definitions file, which the database
  // keeps: the signatures are read in place. Null with a message when the
  // file is damaged. Throws std::bad_alloc.
  static std::shared_ptr<const Database> FromFile(std::unique_ptr<uint8_t[]> bytes, size_t size,
                                                  std::string* message);
  // Loads "virscan1.dat" of a directory (the name is matched without regard
  // to case). Null with the reason and a message on failure.
  static std::shared_ptr<const Database> Load(const std::string& dir, LoadError* why,
                                              std::string* message);

  const DefsDate& date() const { return date_; }
  uint32_t size() const { return static_cast<uint32_t>(records_.size()); }
  const SigRecord& sig(uint32_t i) const { return records_[i]; }
  const DroVirus* virus(uint32_t i) const { return &viruses_[i]; }
  // Index of the signature with this virus id, or -1.
  int64_t FindById(uint32_t id) const;

  const Matcher& matcher() const { return *matcher_; }
  uint32_t PatternSignature(uint32_t patternId) const { return patternSig_[patternId]; }
  bool HasPatterns() const { return !patternSig_.empty(); }
  bool HasDigests() const { return !digests_.empty(); }
  const std::vector<uint32_t>* DigestMatches(const Digest& d) const;

 private:
  struct DigestHash {
    size_t operator()(const Digest& d) const {
      size_t h;
      static_assert(sizeof(h) <= sizeof(Digest));
      std::memcpy(&h, d.data(), sizeof(h));
      return h;
    }
  };
  std::unique_ptr<uint8_t[]> bytes_;  // the file, record data decoded; records_ point into it
  DefsDate date_;
  std::vector<SigRecord> records_;
  std::vector<DroVirus> viruses_;
  std::vector<std::pair<uint32_t, uint32_t>> byId_;  // (virus id, index), ascending
  std::unique_ptr<Matcher> matcher_;
  std::vector<uint32_t> patternSig_;  // pattern id -> signature index
  std::unordered_map<Digest, std::vector<uint32_t>, DigestHash> digests_;
};

// Runs a set over the bytes of one file, fed in pieces of any size.
class Scanner {
 public:
  struct Range {
    uint64_t begin, end;  // stream offsets, end exclusive
    uint32_t sig;
  };
  // Most ranges one scan records for a repair.
  static constexpr size_t kMaxRanges = 1u << 20;

  Scanner(const Database& db, bool collectRanges);
  void Feed(const uint8_t* data, size_t size);
  // Ends the stream; returns the indexes of the signatures found, ascending.
  std::vector<uint32_t> Finish();

  const std::vector<Range>& ranges() const { return ranges_; }
  bool rangesOverflowed() const { return overflow_; }

 private:
  void Found(uint32_t sig);

  const Database& db_;
  bool collect_;
  Matcher::ScanState state_;
  std::unique_ptr<Sha256> hash_;
  std::vector<uint8_t> seen_;  // allocated at the first finding
  std::vector<uint32_t> found_;
  std::vector<Range> ranges_;
  bool overflow_ = false;
};

}  // namespace umbr
