/*
 * Turns a definitions image into tables in memory and hands them out through reference-counted
 * handles. CreateTyperDefinition makes the shared object, puts it in the caller's slot and loads
 * it: Load reads the image into a temporary buffer and checks signature and version, then Parse
 * copies the tables and checks their references. The queries call EnsureLoaded first and return
 * pointers into the reader's own storage, so table pointers last only until Clear or the reader's
 * destruction.
 */
#include "decomposer/typer/typerdef.h"

#include <cstdlib>
#include <memory>
#include <new>

#include "decomposer/datasource/dataaccessor.h"

namespace DecTyper {

using foundation::MakeStatus;
using foundation::SYSTEM_STATUS_CONVERTED_EXCEPTION;
using foundation::SYSTEM_STATUS_OUT_OF_MEMORY;
using namespace ktydef;

namespace {

// True when [offset, offset + count * width) lies inside `size` bytes.
bool Inside(uint64_t offset, uint64_t count, uint64_t width, uint64_t size) {
  // The offset is tested first so that size - offset cannot wrap, and the product is formed in 64
  // bits. Offset 100 with 3 records of 8 bytes in 120 bytes fails, as 24 is more than the 20 left.
  return offset <= size && count * width <= size - offset;
}

bool EntryInside(const std::vector<uint8_t>& pool, uint32_t reference, bool text) {
  if (reference >= pool.size()) return false;
  // An entry is a length byte n followed by n bytes. Reference 10 with n = 5 covers bytes 11 to
  // 15, so the pool needs at least 16 bytes; a text entry must also have its zero at byte 15,
  // which lets NameText return a plain C string.
  uint64_t n = pool[reference];
  if (uint64_t(reference) + 1 + n > pool.size()) return false;
  return !text || (n >= 1 && pool[reference + n] == 0);
}

// A candidate list ends at a zero word, so a list without one would lead a reader past the end of
// the array.
bool ListEnds(const std::vector<uint32_t>& words, uint32_t start) {
  for (size_t i = start; i < words.size(); ++i)
    if (words[i] == 0) return true;
  return false;
}

}  // namespace

TyperDefFile::~TyperDefFile() { Clear(); }

void TyperDefFile::Clear() {
  // Swapping with an empty vector gives the memory back, which clear() would not promise.
  std::vector<ContentTypeRecord>().swap(contentTypes_);
  std::vector<RuleRecord>().swap(rules_);
  std::vector<PatternRecord>().swap(patterns_);
  std::vector<RangeCheckRecord>().swap(rangeChecks_);
  std::vector<uint8_t>().swap(patternPool_);
  std::vector<uint8_t>().swap(namePool_);
  std::vector<IndexNode>().swap(nodes_);
  std::vector<uint32_t>().swap(candidates_);
  for (uint32_t& w : header_) w = 0;
}

// Copies the tables of a version-1 image and checks every offset, count and
// reference against the image, so that matching can trust them.
Status TyperDefFile::Parse(const uint8_t* image, uint32_t size) {
  const Status bad = MakeTyperStatus(TYPER_STATUS_DEF_BAD_FILE, "T_ID12");
  const uint32_t at = GetLe32(image + 16);
  if (!Inside(at, 1, kSectionHeaderSize, size)) return bad;
  for (uint32_t i = 0; i < kSectionHeaderWords; ++i) header_[i] = GetLe32(image + at + 4 * i);
  const uint32_t* h = header_;
  // The pools carry no size of their own: the pattern pool ends where the name pool starts, and
  // the name pool where the nodes start. With offsets 400, 1000 and 1600 both hold 600 bytes. Out
  // of order, the assign calls below would get an end before their start.
  if (!Inside(h[kContentTypeOffset], h[kContentTypeCount], kContentTypeRecordSize, size) ||
      !Inside(h[kRuleOffset], h[kRuleCount], kRuleRecordSize, size) ||
      !Inside(h[kPatternOffset], h[kPatternCount], kPatternRecordSize, size) ||
      !Inside(h[kRangeCheckOffset], h[kRangeCheckCount], kRangeCheckRecordSize, size) ||
      h[kPatternPoolOffset] > h[kNamePoolOffset] || h[kNamePoolOffset] > h[kNodeOffset] ||
      !Inside(h[kNodeOffset], h[kNodeCount], kIndexNodeSize, size) || h[kCandidateOffset] > size)
    return bad;

  contentTypes_.resize(h[kContentTypeCount]);
  DecodeLe(image + h[kContentTypeOffset], h[kContentTypeCount], contentTypes_.data());
  rules_.resize(h[kRuleCount]);
  DecodeLe(image + h[kRuleOffset], h[kRuleCount], rules_.data());
  patterns_.resize(h[kPatternCount]);
  DecodeLe(image + h[kPatternOffset], h[kPatternCount], patterns_.data());
  rangeChecks_.resize(h[kRangeCheckCount]);
  DecodeLe(image + h[kRangeCheckOffset], h[kRangeCheckCount], rangeChecks_.data());
  patternPool_.assign(image + h[kPatternPoolOffset], image + h[kNamePoolOffset]);
  namePool_.assign(image + h[kNamePoolOffset], image + h[kNodeOffset]);
  nodes_.resize(h[kNodeCount]);
  DecodeLe(image + h[kNodeOffset], h[kNodeCount], nodes_.data());
  // No count is read for the candidate lists, so words are taken up to the end of the image; 10
  // remaining bytes give 2 words and the last 2 bytes are dropped.
  candidates_.resize((size - h[kCandidateOffset]) / 4);
  for (size_t i = 0; i < candidates_.size(); ++i) candidates_[i] = GetLe32(image + h[kCandidateOffset] + 4 * i);

  // Width 1 makes Inside count records instead of bytes: first rule 8 with 3 rules needs at least
  // 11 rules.
  for (const ContentTypeRecord& t : contentTypes_) {
    if (!EntryInside(namePool_, t.className, true) || !EntryInside(namePool_, t.typeName, true) ||
        !EntryInside(namePool_, t.subtypeName, true) || !Inside(t.firstRule, t.ruleCount, 1, rules_.size()))
      return bad;
  }
  for (const RuleRecord& r : rules_) {
    if (!Inside(r.firstPattern, r.patternCount, 1, patterns_.size()) ||
        !Inside(r.firstRangeCheck, r.rangeCheckCount, 1, rangeChecks_.size()))
      return bad;
  }
  for (const PatternRecord& p : patterns_)
    if (!EntryInside(patternPool_, p.poolOffset, false)) return bad;
  for (const IndexNode& node : nodes_) {
    for (uint32_t entry : node.entries) {
      // Only an entry with the list flag is used as a position in the candidate words; other
      // entries are not checked here.
      if (!(entry & kEntryList)) continue;
      uint32_t start = entry & kEntryNumberMask;
      if (start >= candidates_.size() || !ListEnds(candidates_, start)) return bad;
    }
  }
  return Status();
}

// The do block runs once, and break leaves it for the shared tail that frees the buffer and wraps
// a failure.
Status TyperDefFile::Load() {
  if (loaded_) return Status();
  Status status;
  uint8_t* image = nullptr;
  do {
    foundation::AttributeCollection properties;
    status = source_.GetAttributeCollection(0, properties);
    if (!status.IsOK()) break;
    foundation::AttributeValue value;
    status = properties.GetAttribute(dataSource::SizeKey(), 0, value);
    if (!status.IsOK()) break;
    uint64_t size64 = 0;
    status = value.GetValue(size64);
    if (!status.IsOK()) break;
    if (size64 == 0) {
      AddTyperStatus(TYPER_STATUS_DEF_BAD_FILE, status, "T_ID13");
      break;
    }
    // Tested before the cast, so the size cannot be cut down to 32 bits and the allocation stays
    // bounded.
    if (size64 > kMaxImageSize) {
      AddTyperStatus(TYPER_STATUS_DEF_BAD_FILE, status, "T_ID12");
      break;
    }
    const uint32_t size = static_cast<uint32_t>(size64);
    try {
      image = static_cast<uint8_t*>(malloc(size));
      if (!image) {
        status = MakeStatus(SYSTEM_STATUS_OUT_OF_MEMORY, "T_ID11");
        break;
      }
      {
        dataSource::DataAccessor reader(source_, dataSource::kByteOrderLittleEndian);
        uint32_t copied = 0;
        status = reader.Read(0, image, size, &copied);
        // A read that succeeds but delivers fewer bytes would leave the end of the buffer unset,
        // so it is turned into a failure.
        if (status.IsOK() && copied != size) status = MakeStatus(foundation::SYSTEM_STATUS_INDEX_OUT_OF_RANGE, nullptr);
      }
      if (!status.IsOK()) break;
      // Set once the bytes are in, so a later query does not read the source again; a failed read
      // leaves it false and the next query tries again.
      loaded_ = true;
      // The size test comes first and keeps memcmp inside the buffer.
      if (size < kFileHeaderSize || memcmp(image, kSignature, sizeof kSignature) != 0) {
        AddTyperStatus(TYPER_STATUS_DEF_BAD_FILE, status, "T_ID12");
        break;
      }
      version_ = GetLe32(image + 8);
      if (version_ == 0) {
        AddTyperStatus(TYPER_STATUS_DEF_OLD_VERSION, status, "T_ID12");
        break;
      }
      if (version_ > kVersion) {
        AddTyperStatus(TYPER_STATUS_DEF_UNSUPPORTED_VERSION, status, "T_ID12");
        break;
      }
      status = Parse(image, size);
    } catch (const std::bad_alloc&) {
      // bad_alloc derives from std::exception, so its handler has to stand before the general one
      // below.
      status = MakeStatus(SYSTEM_STATUS_OUT_OF_MEMORY, "T_ID11");
    } catch (const Status& thrown) {
      status = thrown;
    } catch (const std::exception&) {
      status = MakeStatus(SYSTEM_STATUS_CONVERTED_EXCEPTION, "T_ID11");
    }
  } while (false);
  free(image);
  // No half-filled tables stay behind, and the load failure is added on top of the cause already
  // in the status.
  if (!status.IsOK()) {
    Clear();
    AddTyperStatus(TYPER_STATUS_DEF_LOAD_FAILED, status, "T_ID12");
  }
  return status;
}

Status TyperDefFile::EnsureLoaded() { return loaded_ ? Status() : Load(); }

Status TyperDefFile::GetIndex(uint32_t& nodeCount, const IndexNode*& nodes, const uint32_t*& candidates,
                              uint32_t& candidateWords) {
  Status s = EnsureLoaded();
  if (!s.IsOK()) {
    nodeCount = 0;
    return s;
  }
  nodeCount = static_cast<uint32_t>(nodes_.size());
  nodes = nodes_.data();
  candidates = candidates_.data();
  candidateWords = static_cast<uint32_t>(candidates_.size());
  return s;
}

Status TyperDefFile::GetContentTypes(uint32_t& count, const ContentTypeRecord*& records, const uint8_t*& namePool) {
  Status s = EnsureLoaded();
  if (!s.IsOK()) return s;
  count = static_cast<uint32_t>(contentTypes_.size());
  records = contentTypes_.data();
  namePool = namePool_.data();
  return s;
}

Status TyperDefFile::GetRules(uint32_t& count, const RuleRecord*& records) {
  Status s = EnsureLoaded();
  if (!s.IsOK()) return s;
  count = static_cast<uint32_t>(rules_.size());
  records = rules_.data();
  return s;
}

Status TyperDefFile::GetPatterns(uint32_t& count, const PatternRecord*& records, const uint8_t*& patternPool) {
  Status s = EnsureLoaded();
  if (!s.IsOK()) return s;
  count = static_cast<uint32_t>(patterns_.size());
  records = patterns_.data();
  patternPool = patternPool_.data();
  return s;
}

Status TyperDefFile::GetRangeChecks(uint32_t& count, const RangeCheckRecord*& records) {
  Status s = EnsureLoaded();
  if (!s.IsOK()) return s;
  count = static_cast<uint32_t>(rangeChecks_.size());
  records = rangeChecks_.data();
  return s;
}

Status TyperDefFile::GetVersion(uint32_t& version) {
  Status s = EnsureLoaded();
  if (!s.IsOK()) return s;
  version = version_;
  return s;
}

Status TyperDefFile::GetSectionHeader(const uint32_t*& words, uint32_t& patternPoolSize, uint32_t& namePoolSize) {
  Status s = EnsureLoaded();
  if (!s.IsOK()) return s;
  words = header_;
  patternPoolSize = static_cast<uint32_t>(patternPool_.size());
  namePoolSize = static_cast<uint32_t>(namePool_.size());
  return s;
}

// --- Shared definitions ----------------------------------------------------------------

TyperDefinition::TyperDefinition(const TyperDefinition& other) : impl_(other.impl_) {
  if (impl_) impl_->AddRef();
}

TyperDefinition& TyperDefinition::operator=(const TyperDefinition& other) {
  Reset(other.impl_);
  return *this;
}

TyperDefinition::~TyperDefinition() {
  if (impl_) impl_->Release();
}

void TyperDefinition::Reset(TyperDefinition_Impl* impl) {
  if (impl == impl_) return;
  // The new reference is taken before the old one is dropped, as dropping the old object could
  // otherwise release the last hold on the new one.
  if (impl) impl->AddRef();
  if (impl_) impl_->Release();
  impl_ = impl;
}

Status CreateTyperDefinition(const dataSource::DataSource& source, TyperDefinition& slot) {
  // The load needs a few copies of the image: make sure the memory is there.
  void* probe = malloc(0x280000);
  // 0x280000 is 2,621,440 bytes; the block is only tried for and freed at once, and the slot is
  // still untouched on this failure.
  if (!probe) return MakeStatus(SYSTEM_STATUS_OUT_OF_MEMORY, "T_ID8");
  free(probe);
  TyperDefinition_Impl* impl = nullptr;
  try {
    impl = new TyperDefinition_Impl(source);
  } catch (...) {
    return MakeStatus(SYSTEM_STATUS_OUT_OF_MEMORY, "T_ID8");
  }
  // The slot takes its reference before the load, so a failed load needs no delete here and the
  // object stays reachable.
  slot.Reset(impl);
  return impl->Load();
}

Status CreateTyperDefinitionFromFile(const char* path, TyperDefinition& slot) {
  dataSource::DataSource source;
  Status s = dataSource::MakeFileDataSource(path, 1048576, source, 0);
  if (!s.IsOK()) return s;
  return CreateTyperDefinition(source, slot);
}

}  // namespace DecTyper
