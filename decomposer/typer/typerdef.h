// Loaded typer definitions: the reader of a KTyDef image (TyperDefFile),
// which reads the whole image once, checks it and copies its tables, and
// the reference-counted definitions object that typers share.
#pragma once

#include <cstdint>
#include <vector>

#include "decomposer/datasource/datasource.h"
#include "decomposer/foundation/refcounted.h"
#include "decomposer/typer/ktydef.h"
#include "decomposer/typer/typerstatus.h"

namespace DecTyper {

using ktydef::ContentTypeRecord;
using ktydef::IndexNode;
using ktydef::PatternRecord;
using ktydef::RangeCheckRecord;
using ktydef::RuleRecord;

class TyperDefFile {
 public:
  explicit TyperDefFile(const dataSource::DataSource& source) : source_(source) {}
  TyperDefFile(const TyperDefFile&) = delete;
  TyperDefFile& operator=(const TyperDefFile&) = delete;
  virtual ~TyperDefFile();

  // Reads, checks and copies the image. An image whose headers, tables,
  // pools, names, patterns or candidate lists do not lie inside it, or one
  // over 16 MiB, fails as TYPER_STATUS_DEF_BAD_FILE.
  Status Load();
  Status EnsureLoaded();
  void Clear();

  // Each query runs EnsureLoaded first; on failure it fills nothing (the
  // index query reports 0 nodes). The arrays stay the reader's.
  Status GetIndex(uint32_t& nodeCount, const IndexNode*& nodes, const uint32_t*& candidates, uint32_t& candidateWords);
  Status GetContentTypes(uint32_t& count, const ContentTypeRecord*& records, const uint8_t*& namePool);
  Status GetRules(uint32_t& count, const RuleRecord*& records);
  Status GetPatterns(uint32_t& count, const PatternRecord*& records, const uint8_t*& patternPool);
  Status GetRangeChecks(uint32_t& count, const RangeCheckRecord*& records);
  Status GetVersion(uint32_t& version);
  // The little-endian section header as loaded (13 words) and the pool
  // sizes; for diagnosis.
  Status GetSectionHeader(const uint32_t*& words, uint32_t& patternPoolSize, uint32_t& namePoolSize);

 private:
  Status Parse(const uint8_t* image, uint32_t size);

  dataSource::DataSource source_;
  bool loaded_ = false;
  uint32_t version_ = 0;
  uint32_t header_[ktydef::kSectionHeaderWords] = {};
  std::vector<ContentTypeRecord> contentTypes_;
  std::vector<RuleRecord> rules_;
  std::vector<PatternRecord> patterns_;
  std::vector<RangeCheckRecord> rangeChecks_;
  std::vector<uint8_t> patternPool_;
  std::vector<uint8_t> namePool_;
  std::vector<IndexNode> nodes_;
  std::vector<uint32_t> candidates_;
};

class TyperDefinition_Impl;

// A shared reference to loaded definitions; copies share them.
class TyperDefinition {
 public:
  TyperDefinition() = default;
  TyperDefinition(const TyperDefinition& other);
  TyperDefinition& operator=(const TyperDefinition& other);
  ~TyperDefinition();

  TyperDefinition_Impl* Get() const { return impl_; }
  bool IsEmpty() const { return impl_ == nullptr; }
  // Holds `impl` (taking a reference), releasing what was held.
  void Reset(TyperDefinition_Impl* impl);

 private:
  TyperDefinition_Impl* impl_ = nullptr;
};

class TyperDefinition_Impl : public foundation::ReferenceCounted, public TyperDefinition {
 public:
  explicit TyperDefinition_Impl(const dataSource::DataSource& source) : file_(source) {}

  Status Load() { return file_.Load(); }
  Status GetIndex(uint32_t& nodeCount, const IndexNode*& nodes, const uint32_t*& candidates, uint32_t& words) {
    return file_.GetIndex(nodeCount, nodes, candidates, words);
  }
  Status GetContentTypes(uint32_t& count, const ContentTypeRecord*& records, const uint8_t*& namePool) {
    return file_.GetContentTypes(count, records, namePool);
  }
  Status GetRules(uint32_t& count, const RuleRecord*& records) { return file_.GetRules(count, records); }
  Status GetPatterns(uint32_t& count, const PatternRecord*& records, const uint8_t*& pool) {
    return file_.GetPatterns(count, records, pool);
  }
  Status GetRangeChecks(uint32_t& count, const RangeCheckRecord*& records) {
    return file_.GetRangeChecks(count, records);
  }
  Status GetVersion(uint32_t& version) { return file_.GetVersion(version); }
  Status GetSectionHeader(const uint32_t*& words, uint32_t& patternPoolSize, uint32_t& namePoolSize) {
    return file_.GetSectionHeader(words, patternPoolSize, namePoolSize);
  }

 private:
  TyperDefFile file_;
};

// Creates definitions over the image and loads them. The slot holds the new
// definitions whenever they could be created, also when the load failed.
Status CreateTyperDefinition(const dataSource::DataSource& source, TyperDefinition& slot);
// The same over an image file on disk.
Status CreateTyperDefinitionFromFile(const char* path, TyperDefinition& slot);

// The text of a name pool entry (the byte after its length byte).
inline const char* NameText(const uint8_t* namePool, uint32_t reference) {
  return reinterpret_cast<const char*>(namePool + reference + 1);
}

}  // namespace DecTyper
