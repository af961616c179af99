/*
 * Finds the content types whose patterns and range checks fit a data source. Identify first reads
 * one byte per index node and collects the candidates listed for that byte, then runs
 * TestCandidate on them in that order and adds the matches to the list. Running out of data counts
 * as "no match", while other read errors end the call. Typer is a counted handle that forwards to
 * a shared TyperImpl, which holds the definitions that the table pointers come from.
 */
#include "decomposer/typer/typer.h"

#include <new>
#include <vector>

#include "decomposer/datasource/dataaccessor.h"

namespace DecTyper {

using dataSource::DataAccessor;
using foundation::MakeStatus;
using foundation::SYSTEM_STATUS_CONVERTED_EXCEPTION;
using foundation::SYSTEM_STATUS_INDEX_OUT_OF_RANGE;
using foundation::SYSTEM_STATUS_OUT_OF_MEMORY;
using namespace ktydef;

namespace {

constexpr uint32_t kWindowSize = 512;

// `namePool` must be the pool that came with the content types; the pattern pool has the same
// pointer type but other contents.
ContentType FromRecord(const ContentTypeRecord& record, const uint8_t* namePool) {
  const char* className = NameText(namePool, record.className);
  const char* typeName = NameText(namePool, record.typeName);
  return ContentType(ContentClassFromName(className), MediaTypeFromName(typeName), typeName,
                     NameText(namePool, record.subtypeName));
}

// The i-th candidate of a node entry; 0 when there is none.
uint32_t LookUp(const IndexNode& node, uint8_t byte, uint32_t i, const uint32_t* candidates, uint32_t words) {
  uint32_t entry = node.entries[byte];
  if (entry & kEntryList) {
    uint32_t at = entry & kEntryNumberMask;
    // Counts from the start of the list on each call. For an entry that starts at word 29 with
    // five numbers, i = 4 returns word 33 and i = 5 meets the zero at word 34. The bound on `at`
    // ends a list that has no zero.
    for (uint32_t step = 0; at < words; ++at, ++step) {
      if (candidates[at] == 0) return 0;
      if (step == i) return candidates[at];
    }
    return 0;
  }
  // Answering for i = 0 alone is what ends the caller's loop, which asks for further candidates
  // until it gets 0.
  if (entry & kEntryOne) return i == 0 ? entry : 0;
  return 0;
}

bool EndOfData(const Status& s) { return dataSource::HasSystemCode(s, SYSTEM_STATUS_INDEX_OUT_OF_RANGE); }

// Borrowed pointers into the definitions; nothing here frees them.
struct Tables {
  uint32_t typeCount = 0, ruleCount = 0, patternCount = 0, rangeCount = 0;
  const ContentTypeRecord* types = nullptr;
  const uint8_t* namePool = nullptr;
  const RuleRecord* rules = nullptr;
  const PatternRecord* patterns = nullptr;
  const uint8_t* patternPool = nullptr;
  const RangeCheckRecord* ranges = nullptr;
};

// Tests every rule of one candidate. Sets `matched`; a failure other than
// the end of the data is returned.
Status TestCandidate(const dataSource::DataSource& data, const Tables& t, uint32_t c, bool& matched) {
  // An early return with an OK status therefore means "no match", not an error.
  matched = false;
  const ContentTypeRecord& type = t.types[c];
  // Byte order belongs to the content type, so each candidate gets its own reader.
  DataAccessor reader(data, (type.byteOrderFlag & 1) ? dataSource::kByteOrderBigEndian
                                                     : dataSource::kByteOrderLittleEndian);
  reader.SetWindowSize(kWindowSize);
  // All rules must hold, and within a rule all patterns and range checks, so the first miss
  // settles the candidate.
  for (uint32_t r = 0; r < type.ruleCount; ++r) {
    const RuleRecord& rule = t.rules[type.firstRule + r];
    for (uint32_t p = 0; p < rule.patternCount; ++p) {
      const PatternRecord& pattern = t.patterns[rule.firstPattern + p];
      const uint8_t* bytes = t.patternPool + pattern.poolOffset;
      // A pooled pattern starts with its length: "AB" is stored as 2, 'A', 'B'.
      uint32_t n = bytes[0];
      for (uint32_t k = 0; k < n; ++k) {
        uint32_t position = rule.base + pattern.offset + k;  // 32-bit sums
        uint8_t byte = 0;
        Status s;
        if (!reader.ReadByte(position, &byte, &s)) return EndOfData(s) ? Status() : s;
        if (byte != bytes[1 + k]) return Status();
      }
    }
    for (uint32_t q = 0; q < rule.rangeCheckCount; ++q) {
      const RangeCheckRecord& check = t.ranges[rule.firstRangeCheck + q];
      // A check of another width is passed over and cannot reject the candidate.
      if (check.width != 1 && check.width != 2 && check.width != 4) continue;
      uint32_t value = 0;
      Status s = reader.ReadValue(uint32_t(rule.base + check.offset), check.width, &value);
      if (!s.IsOK()) return EndOfData(s) ? Status() : s;
      // Both limits are inclusive: for 0x100 to 0x1FF, the value 0x1FF still passes.
      if (value < check.minimum || value > check.maximum) return Status();
    }
  }
  matched = true;
  return Status();
}

}  // namespace

// --- Handle -------------------------------------------------------------------------

Typer::Typer(const Typer& other) : impl_(other.impl_) {
  if (impl_) impl_->AddRef();
}

Typer& Typer::operator=(const Typer& other) {
  if (impl_ == other.impl_) return *this;
  // The new reference is taken before the old one is dropped, so the new object survives even if
  // that release destroys `other`.
  if (other.impl_) other.impl_->AddRef();
  if (impl_) impl_->Release();
  impl_ = other.impl_;
  return *this;
}

Typer::~Typer() {
  if (impl_) impl_->Release();
}

Status Typer::GetContentTypes(ContentTypeList& list) const {
  if (!impl_) return MakeStatus(foundation::SYSTEM_STATUS_UNINITIALIZED, "T_ID7");
  return impl_->GetContentTypes(list);
}

Status Typer::Identify(const dataSource::DataSource& data, ContentTypeList& list) const {
  if (!impl_) return MakeStatus(foundation::SYSTEM_STATUS_UNINITIALIZED, "T_ID7");
  // A virtual call that lands in TyperImpl's override. TyperImpl is itself a Typer whose own impl_
  // stays null.
  return impl_->Identify(data, list);
}

Status CreateTyper(const TyperDefinition& definitions, Typer& out) {
  try {
    TyperImpl* impl = new TyperImpl(definitions);
    impl->AddRef();
    // The old object is released after the new one exists, so a failure leaves `out` unchanged.
    if (out.impl_) out.impl_->Release();
    out.impl_ = impl;
  } catch (...) {
    return MakeStatus(SYSTEM_STATUS_OUT_OF_MEMORY, "T_ID6");
  }
  return Status();
}

// --- Implementation ------------------------------------------------------------------

Status TyperImpl::GetContentTypes(ContentTypeList& list) const {
  list.Reset();
  TyperDefinition_Impl* defs = definitions_.Get();
  uint32_t count = 0;
  const ContentTypeRecord* records = nullptr;
  const uint8_t* namePool = nullptr;
  if (!defs || !defs->GetContentTypes(count, records, namePool).IsOK())
    return MakeTyperStatus(TYPER_STATUS_DEF_LOAD_FAILED, "T_ID9");
  // The status of Add is dropped, so a record the list does not take does not stop the listing.
  for (uint32_t i = 0; i < count; ++i) (void)list.Add(FromRecord(records[i], namePool));
  return Status();
}

Status TyperImpl::Identify(const dataSource::DataSource& data, ContentTypeList& list) const {
  list.Reset();
  try {
    TyperDefinition_Impl* defs = definitions_.Get();
    uint32_t nodeCount = 0, words = 0;
    const IndexNode* nodes = nullptr;
    const uint32_t* candidates = nullptr;
    if (!defs || !defs->GetIndex(nodeCount, nodes, candidates, words).IsOK())
      return MakeTyperStatus(TYPER_STATUS_DEF_LOAD_FAILED, "T_ID9");

    Tables t;
    if (!defs->GetContentTypes(t.typeCount, t.types, t.namePool).IsOK() ||
        !defs->GetRules(t.ruleCount, t.rules).IsOK() ||
        !defs->GetPatterns(t.patternCount, t.patterns, t.patternPool).IsOK() ||
        !defs->GetRangeChecks(t.rangeCount, t.ranges).IsOK())
      return MakeTyperStatus(TYPER_STATUS_DEF_LOAD_FAILED, "T_ID9");

    std::vector<uint32_t> sequence;
    {
      DataAccessor reader(data, dataSource::kByteOrderLittleEndian);
      reader.SetWindowSize(kWindowSize);
      for (uint32_t k = 0; k < nodeCount; ++k) {
        uint8_t byte = 0;
        Status s;
        if (!reader.ReadByte(nodes[k].dataOffset, &byte, &s)) {
          // Node offsets are not in ascending order (0, 4, 25, 44, 20, 14 in the built-in image).
          // A 22-byte source misses 25 and 44 but still has bytes at 20 and 14, so the loop must
          // go on.
          if (EndOfData(s)) continue;
          return s;
        }
        for (uint32_t i = 0;; ++i) {
          uint32_t answer = LookUp(nodes[k], byte, i, candidates, words);
          if (answer == 0) break;
          uint32_t number = answer & kEntryNumberMask;
          // A number the definitions do not hold is no candidate.
          if (number < t.typeCount) sequence.push_back(number);
        }
      }
    }

    for (uint32_t c : sequence) {
      bool matched = false;
      Status s;
      try {
        s = TestCandidate(data, t, c, matched);
      } catch (const std::bad_alloc&) {
        return MakeStatus(SYSTEM_STATUS_OUT_OF_MEMORY, "D_ID12");
      } catch (const std::exception&) {
        return MakeStatus(SYSTEM_STATUS_CONVERTED_EXCEPTION, "D_ID12");
      }
      if (!s.IsOK()) return s;
      if (matched) {
        Status added = list.Add(FromRecord(t.types[c], t.namePool));
        if (!added.IsOK()) return added;
      }
    }
    // A successful call therefore leaves at least one entry, even for empty data, where all nodes
    // are skipped.
    if (list.Count() == 0) return list.Add(UnknownContentType());
  } catch (const std::bad_alloc&) {
    return MakeStatus(SYSTEM_STATUS_OUT_OF_MEMORY, "T_ID9");
  } catch (const Status& s) {
    return s;
  } catch (const std::exception&) {
    return MakeStatus(SYSTEM_STATUS_CONVERTED_EXCEPTION, "T_ID9");
  }
  return Status();
}

}  // namespace DecTyper
