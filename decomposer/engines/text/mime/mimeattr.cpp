/*
 * Turns a block of header text into name and value attributes that a host looks up by key.
 * AddEntry stores each field as offsets from the block's origin, so the origin has to be set
 * before it and before the Record calls. SetBlock then takes the text and ends and trims names and
 * values in place. Values and non-standard keys are built on first lookup and kept in their entry.
 * The content type and the parameter value are cut out of the block around recorded positions,
 * also on first request.
 */
#include "decomposer/engines/text/mime/mimeattr.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

struct MIMEAttrStandardRow {
  uint32_t keyword;
  const char* name;
};

// Header keywords whose fields answer to the process-wide standard keys.
const MIMEAttrStandardRow kMIMEAttrStandard[] = {
    {14, "return-path"},   {15, "received"},        {16, "reply-to"},
    {17, "from"},          {18, "sender"},          {19, "date"},
    {20, "to"},            {21, "cc"},              {22, "bcc"},
    {23, "message-id"},    {24, "in-reply-to"},     {25, "references"},
    {26, "keywords"},      {27, "subject"},         {28, "comments"},
    {29, "encrypted"},     {33, "id"},              {36, "content-type"},
    {37, "content-disposition"}, {38, "content-description"}, {39, "content-transfer-encoding"},
    {40, "content-id"},    {41, "mime-version"},    {42, "importance"},
    {131, "organization"}, {132, "author"},         {133, "priority"},
    {134, "delivered-to"}, {135, "content-location"}, {136, "thread-topic"},
    {137, "thread-index"}, {138, "mailer"},         {139, "content-length"},
    {156, "accept-language"}, {157, "msmail-priority"}, {159, "apparently-to"},
    {160, "egroups-return"}, {161, "list-unsubscribe"}, {162, "list-subscribe"},
    {163, "auto-submitted"}, {164, "originating-ip"}, {165, "mailer-version"},
    {166, "list-id"},      {167, "list-post"},      {168, "list-help"},
    {169, "errors-to"},    {170, "mailing-list"},   {171, "ms-has-attach"},
    {172, "ms-tnef-correlator"}, {173, "mime-autoconverted"}, {174, "content-class"},
    {175, "precedence"},   {176, "originalarrivaltime"}, {177, "mimeole"},
    {178, "list-archive"},
};

bool MIMEAttrBlank(char c) { return c == ' ' || c == '\t'; }
bool MIMEAttrStop(char c) { return c == ' ' || c == '\t' || c == 0 || c == ';' || c == ':' || c == '\r' || c == '\n'; }

char* MIMEAttrCopyText(const char* text, uint32_t length) {
  char* copy = static_cast<char*>(malloc(size_t(length) + 1));
  if (!copy) return nullptr;
  memcpy(copy, text, length);
  copy[length] = 0;
  return copy;
}

// Trims blanks from both ends of block[start, start+length) and ends the
// text with a zero byte.
void MIMEAttrTrimField(char* block, uint32_t* start, uint32_t* length) {
  while (*length > 0 && MIMEAttrBlank(block[*start])) {
    ++*start;
    --*length;
  }
  while (*length > 0 && MIMEAttrBlank(block[*start + *length - 1])) --*length;
  // The byte after the text must lie inside the block; SetBlock checks this before calling. With
  // start 0 and length 4 over blank, "a", blank, tab, the loops leave start 1 and length 1, and
  // the zero lands at index 2.
  block[*start + *length] = 0;
}

}  // namespace

const CDecAttributeKey* MIMEStandardKey(uint32_t keyword) {
  for (const MIMEAttrStandardRow& row : kMIMEAttrStandard) {
    if (row.keyword == keyword) return DecFindAttributeKey(row.name);
  }
  return nullptr;
}

CMIMEAttributeCollection::CKeyValue::~CKeyValue() {
  // The value goes first because it was built with the key. Standard keys are shared and are not
  // stored in the entry, so only a key made by EntryKey is deleted.
  delete value;
  if (ownsKey) delete key;
}

CMIMEAttributeCollection::~CMIMEAttributeCollection() {
  // Entries go before the block, since their keys and values were built over its text.
  for (uint32_t i = 0; i < count_; ++i) delete entries_[i];
  free(block_);
  free(contentType_);
  free(parameterValue_);
  free(recorded_);
}

// Returns the new count, not the index. The key length leaves out the one separator before the
// value: with origin 100, key at 100 and value at 105, the key is offset 0, length 4, and the
// value starts at offset 5.
uint32_t CMIMEAttributeCollection::AddEntry(uint32_t keyword, uint32_t keyPosition, uint32_t valuePosition,
                                            uint32_t valueLength) {
  auto* entry = new (std::nothrow) CKeyValue();
  if (!entry) throw kMIMEEntryCreationFailed;
  entry->keyword = keyword;
  entry->keyStart = keyPosition - origin_;
  entry->keyLength = valuePosition - keyPosition - 1;
  entry->valueStart = valuePosition - origin_;
  entry->valueLength = valueLength;
  try {
    entries_[count_] = entry;
  } catch (...) {
    // Storing into the array can throw. The count has not moved yet, so the destructor would not
    // reach this entry and it has to be deleted here.
    delete entry;
    throw;
  }
  if (keyword == 36) contentTypeEntry_ = count_;
  return ++count_;
}

// Call this after the last AddEntry: entries get their block pointer here, and without one
// EntryKey yields null. The zero bytes overwrite the separator after a name and the byte after a
// value, so both ends must lie strictly inside the block. An entry that does not fit is left
// untrimmed.
void CMIMEAttributeCollection::SetBlock(char* text, uint32_t length) {
  free(block_);
  block_ = text;
  blockLength_ = text ? length : 0;
  if (!block_) return;
  for (uint32_t i = 0; i < count_; ++i) {
    CKeyValue* e = entries_[i];
    e->block = block_;
    uint64_t keyEnd = uint64_t(e->keyStart) + e->keyLength;
    uint64_t valueEnd = uint64_t(e->valueStart) + e->valueLength;
    if (e->keyStart < blockLength_ && e->valueStart < blockLength_ && keyEnd < blockLength_ &&
        valueEnd < blockLength_) {
      block_[keyEnd] = 0;
      block_[valueEnd] = 0;
      MIMEAttrTrimField(block_, &e->keyStart, &e->keyLength);
      MIMEAttrTrimField(block_, &e->valueStart, &e->valueLength);
    }
  }
}

// Until a block is set its length is 0 and only the lower bound is checked, which is why the
// getters test the recorded positions again. On failure the output keeps its earlier value.
bool CMIMEAttributeCollection::Relative(uint32_t position, int64_t* out) const {
  if (position <= origin_) return false;
  uint32_t relative = position - origin_;
  if (blockLength_ != 0 && relative >= blockLength_) return false;
  *out = relative;
  return true;
}

void CMIMEAttributeCollection::RecordContentTypeSlash(uint32_t position) { Relative(position, &contentTypeSlash_); }

void CMIMEAttributeCollection::RecordParameterEquals(uint32_t position) { Relative(position, &parameterEquals_); }

void CMIMEAttributeCollection::RecordText(uint32_t position, const char* text, uint32_t length) {
  int64_t unused;
  // The position is only a filter: text that does not lie in this block is ignored, and earlier
  // recorded text stays.
  if (!Relative(position, &unused)) return;
  char* copy = MIMEAttrCopyText(text, length);
  if (!copy) throw kMIMEOutOfMemory;
  free(recorded_);
  recorded_ = copy;
  recordedLength_ = length;
}

// A standard key wins over the field's own name and is looked up anew on each call. Otherwise a
// key is made from the name in the block, kept in the entry and marked as owned.
const CDecAttributeKey* CMIMEAttributeCollection::EntryKey(CKeyValue* e) {
  if (e->key) return e->key;
  if (!e->block) return nullptr;
  if (const CDecAttributeKey* standard = MIMEStandardKey(e->keyword)) return standard;
  if (e->keyStart >= blockLength_ || uint64_t(e->keyStart) + e->keyLength > blockLength_) return nullptr;
  auto* key = new (std::nothrow) CDecAttributeKey(0, e->block + e->keyStart, e->keyLength, 1);
  if (!key) return nullptr;
  e->key = key;
  e->ownsKey = 1;
  return key;
}

IDecAttribute* CMIMEAttributeCollection::EntryValue(CKeyValue* e) {
  if (e->value) return e->value;
  if (e->keyStart >= blockLength_ || e->valueStart > blockLength_ ||
      uint64_t(e->valueStart) + e->valueLength > blockLength_) {
    return nullptr;
  }
  auto* value = new (std::nothrow) CDecTextGeneric(EntryKey(e), e->block + e->valueStart, e->valueLength, 1);
  if (!value) return nullptr;
  e->value = value;
  return value;
}

const CDecAttributeKey* CMIMEAttributeCollection::GetKeyAt(uint32_t index) {
  if (index >= count_ || !block_) return nullptr;
  return EntryKey(entries_[index]);
}

// The index n counts matching fields from zero, so with two "received" fields n = 1 gives the
// second. Fields without a key are passed over and do not count.
IDecAttribute* CMIMEAttributeCollection::FindByKey(const CDecAttributeKey* key, uint32_t n) {
  if (!block_ || !key) return nullptr;
  for (uint32_t i = 0; i < count_; ++i) {
    CKeyValue* e = entries_[i];
    if (!e) break;
    const CDecAttributeKey* own = EntryKey(e);
    if (!own || !key->EqualsPtr(own)) continue;
    if (n == 0) return EntryValue(e);
    --n;
  }
  return nullptr;
}

uint32_t CMIMEAttributeCollection::CountByKey(const CDecAttributeKey* key) {
  if (!block_ || !key) return 0;
  uint32_t n = 0;
  for (uint32_t i = 0; i < count_; ++i) {
    CKeyValue* e = entries_[i];
    if (!e) break;
    const CDecAttributeKey* own = EntryKey(e);
    if (own && key->EqualsPtr(own)) ++n;
  }
  return n;
}

// The text holds zero bytes where SetBlock ended names and values, so callers need the length to
// see all of it.
const char* CMIMEAttributeCollection::GetBlock(uint32_t* length) {
  if (length) *length = blockLength_;
  return block_;
}

// Widens from the recorded slash to both sides, so " text/html; x" gives "text/html". Going back,
// a zero byte also stops the scan, because SetBlock may have put one in place of the colon after
// the name. The copy is kept for later calls; on a null return the length is not written.
const char* CMIMEAttributeCollection::GetContentType(uint32_t* length) {
  if (contentType_) {
    if (length) *length = contentTypeLength_;
    return contentType_;
  }
  if (contentTypeSlash_ < 0 || !block_ || uint64_t(contentTypeSlash_) >= blockLength_) return nullptr;
  uint32_t p = uint32_t(contentTypeSlash_);
  uint32_t first = p;
  auto before = [](char c) { return c == ' ' || c == '\t' || c == 0 || c == ':'; };
  if (!before(block_[p])) {
    while (first > 0 && !before(block_[first - 1])) --first;
  }
  uint32_t last = p + 1;
  while (last < blockLength_ && !MIMEAttrStop(block_[last])) ++last;
  char* copy = MIMEAttrCopyText(block_ + first, last - first);
  if (!copy) return nullptr;
  contentType_ = copy;
  contentTypeLength_ = last - first;
  if (length) *length = contentTypeLength_;
  return contentType_;
}

// Copies from just after the recorded "=" up to a blank, a separator, a line end or a zero byte:
// "charset=utf-8;" gives "utf-8". Quotes are copied like other characters.
const char* CMIMEAttributeCollection::GetParameterValue(uint32_t* length) {
  if (parameterValue_) {
    if (length) *length = parameterValueLength_;
    return parameterValue_;
  }
  if (parameterEquals_ < 0 || !block_ || uint64_t(parameterEquals_) + 1 >= blockLength_) return nullptr;
  uint32_t first = uint32_t(parameterEquals_) + 1;
  uint32_t last = first;
  while (last < blockLength_ && !MIMEAttrStop(block_[last])) ++last;
  char* copy = MIMEAttrCopyText(block_ + first, last - first);
  if (!copy) return nullptr;
  parameterValue_ = copy;
  parameterValueLength_ = last - first;
  if (length) *length = parameterValueLength_;
  return parameterValue_;
}

const char* CMIMEAttributeCollection::GetRecordedText(uint32_t* length) {
  if (length) *length = recordedLength_;
  return recorded_;
}

bool CMIMEAttributeCollection::GetBlockOrigin(uint32_t* offset) {
  if (offset) *offset = origin_;
  return block_ != nullptr;
}
