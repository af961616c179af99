/*
 * Implements attribute keys, text attributes and the collection that owns the attributes, with a
 * constant table of known keys. A caller can look a key up by name, wrap it with a value in a text
 * attribute and add that to a collection, which later finds it by comparing keys. Keys and texts
 * carry a borrowed flag, and zero means the destructor releases the memory. Names and texts are
 * released with free and key objects with delete, so memory handed over must come from the
 * matching allocator, and borrowed memory must outlive its holder.
 */
#include "decomposer/core/decattr.h"

#include <cstdlib>
#include <cstring>

namespace {

char* CopyBytes(const char* text, uint32_t length) {
  char* copy = static_cast<char*>(malloc(size_t(length) + 1));
  if (!copy) return nullptr;
  memcpy(copy, text, length);
  copy[length] = 0;
  return copy;
}

// Folds ASCII letters only, independent of the locale; bytes from 0x80 up pass unchanged.
char Fold(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

struct KeyRow {
  int32_t id;
  const char* name;
};

// "name" and "pathname" share id 4 with the first mail header name.
const char* const kHeaderNames[] = {
    "accept-language", "apparently-to", "author", "auto-submitted", "bcc", "cc", "comments", "content-class",
    "content-description", "content-disposition", "content-id", "content-length", "content-location",
    "content-transfer-encoding", "content-type", "date", "delivered-to", "egroups-return", "encrypted",
    "errors-to", "from", "id", "importance", "in-reply-to", "keywords", "list-archive", "list-help", "list-id",
    "list-post", "list-subscribe", "list-unsubscribe", "mailer", "mailer-version", "mailing-list", "message-id",
    "mimeole", "mime-autoconverted", "mime-version", "msmail-priority", "ms-has-attach", "ms-tnef-correlator",
    "organization", "originalarrivaltime", "originating-ip", "precedence", "priority", "received", "references",
    "reply-to", "return-path", "sender", "subject", "thread-index", "thread-topic", "to"};

constexpr uint32_t kAttributeKeyCount = 3 + sizeof kHeaderNames / sizeof kHeaderNames[0];
// Three fixed rows plus 55 header names make 58.
static_assert(kAttributeKeyCount == 58);

struct KeyTable {
  CDecAttributeKey keys[kAttributeKeyCount];
  KeyTable() {
    keys[0] = CDecAttributeKey(4, "name", 4, 1);
    keys[1] = CDecAttributeKey(4, "pathname", 8, 1);
    keys[2] = CDecAttributeKey(3, "parentattributecollectionid", 27, 1);
    // A header's id follows from its position: "bcc" is at i = 4, so it gets id 8 and lands in
    // keys[7]. Inserting a name in the middle shifts the ids of all names after it.
    for (uint32_t i = 0; i < kAttributeKeyCount - 3; ++i) {
      keys[3 + i] = CDecAttributeKey(int32_t(4 + i), kHeaderNames[i], uint32_t(strlen(kHeaderNames[i])), 1);
    }
  }
};

const KeyTable g_keys;

}  // namespace

CDecAttributeKey::CDecAttributeKey(int32_t id, const char* name, uint32_t length, uint32_t mode)
    : id_(id), name_(name), borrowed_(mode), length_(length) {
  // A null name skips the copy and leaves the nonzero mode as the flag, so nothing is freed. Mode
  // 0 takes over the caller's malloc block instead of copying it.
  if (mode == kDecAttrCopy && name) {
    name_ = CopyBytes(name, length);
    borrowed_ = 0;
  }
}

// A copy shares the source's name pointer even when the source owns it, so the source must live
// longer unless MakeOwned is called on the copy.
CDecAttributeKey::CDecAttributeKey(const CDecAttributeKey& other)
    : id_(other.id_), name_(other.name_), borrowed_(1), length_(other.length_) {}

CDecAttributeKey& CDecAttributeKey::operator=(const CDecAttributeKey& other) {
  if (this == &other) return *this;
  if (!borrowed_) free(const_cast<char*>(name_));
  id_ = other.id_;
  name_ = other.name_;
  length_ = other.length_;
  borrowed_ = 1;
  return *this;
}

CDecAttributeKey::~CDecAttributeKey() {
  if (!borrowed_) free(const_cast<char*>(name_));
}

bool CDecAttributeKey::Equals(const CDecAttributeKey& key) const { return Matches(key.id_, key.name_, key.length_); }

bool CDecAttributeKey::EqualsPtr(const CDecAttributeKey* key) const { return key && Equals(*key); }

bool CDecAttributeKey::Matches(int32_t id, const char* name, uint32_t length) const {
  // Without a name to compare, the id alone decides.
  if (!name) return id == id_;
  // Two nonzero ids settle the match and the names are not read. Names count only when either id
  // is 0: id 0 with "Subject" matches the table's "subject".
  if (id != 0 && id_ != 0) return id == id_;
  if (length != length_) return false;
  if (length == 0) return true;
  if (!name_) return false;
  for (uint32_t i = 0; i < length; ++i) {
    if (Fold(name[i]) != Fold(name_[i])) return false;
  }
  return true;
}

void CDecAttributeKey::MakeOwned() {
  if (!borrowed_ || !name_) return;
  char* copy = CopyBytes(name_, length_);
  // When memory runs out the key stays borrowed and keeps its old name.
  if (!copy) return;
  name_ = copy;
  borrowed_ = 0;
}

const char* CDecAttributeKey::GetName(uint32_t* length) const {
  if (length) *length = length_;
  return name_;
}

const CDecAttributeKey* DecFindAttributeKey(const char* name) {
  if (!name) return nullptr;
  for (const CDecAttributeKey& key : g_keys.keys) {
    uint32_t n;
    const char* text = key.GetName(&n);
    // Case matters here, unlike in Matches: "subject" is found, "Subject" is not. Comparing
    // lengths first keeps memcmp within both strings.
    if (strlen(name) == n && memcmp(text, name, n) == 0) return &key;
  }
  return nullptr;
}

const CDecAttributeKey* DecAttributeKeyTable(uint32_t* count) {
  if (count) *count = kAttributeKeyCount;
  return g_keys.keys;
}

CDecTextGeneric::CDecTextGeneric(const CDecAttributeKey* key, const char* text, uint32_t length, uint32_t mode)
    : key_(key), keyBorrowed_(1) {
  SetText(text, length, mode);
}

CDecTextGeneric::CDecTextGeneric(CDecAttributeKey* key, uint32_t keyBorrowed, const char* text, uint32_t length,
                                 uint32_t mode)
    : key_(key), keyBorrowed_(keyBorrowed) {
  SetText(text, length, mode);
}

CDecTextGeneric::~CDecTextGeneric() {
  if (!keyBorrowed_) delete key_;
  if (!textBorrowed_) free(const_cast<char*>(text_));
}

// Overwrites the old text without freeing it, so it is for constructors only; SetValue is the one
// that replaces a text.
void CDecTextGeneric::SetText(const char* text, uint32_t length, uint32_t mode) {
  length_ = length;
  if (mode == kDecAttrCopy && text) {
    text_ = CopyBytes(text, length);
    textBorrowed_ = 0;
  } else {
    text_ = text;
    textBorrowed_ = mode;
  }
}

const char* CDecTextGeneric::GetValue(uint32_t* length) {
  if (length) *length = length_;
  return text_;
}

void CDecTextGeneric::SetKey(const CDecAttributeKey* key, uint32_t borrowed) {
  // Passing the present key again only changes the flag; without the pointer test the key would be
  // deleted while still in use.
  if (!keyBorrowed_ && key_ != key) delete key_;
  key_ = key;
  keyBorrowed_ = borrowed;
}

// Stores the pointer without copying, whatever the flag: kDecAttrCopy would count as borrowed
// here, and 0 hands over a malloc block.
void CDecTextGeneric::SetValue(const char* text, uint32_t length, uint32_t borrowed) {
  if (!textBorrowed_ && text_ != text) free(const_cast<char*>(text_));
  text_ = text;
  length_ = length;
  textBorrowed_ = borrowed;
}

CGenericAttributeCollection::~CGenericAttributeCollection() {
  for (uint32_t i = 0; i < count_; ++i) delete attributes_[i];
}

const CDecAttributeKey* CGenericAttributeCollection::GetKeyAt(uint32_t index) {
  if (count_ == 0 || index >= count_) return nullptr;
  return attributes_[index]->GetKey();
}

// Here n counts matches from 0 in the order they were added: n = 1 skips the first match and
// returns the second. A null key matches nothing, and the result still belongs to the collection.
IDecAttribute* CGenericAttributeCollection::FindByKey(const CDecAttributeKey* key, uint32_t n) {
  for (uint32_t i = 0; i < count_; ++i) {
    const CDecAttributeKey* k = attributes_[i]->GetKey();
    if (k && k->EqualsPtr(key)) {
      if (n == 0) return attributes_[i];
      --n;
    }
  }
  return nullptr;
}

uint32_t CGenericAttributeCollection::CountByKey(const CDecAttributeKey* key) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < count_; ++i) {
    const CDecAttributeKey* k = attributes_[i]->GetKey();
    if (k && k->EqualsPtr(key)) ++n;
  }
  return n;
}

void CGenericAttributeCollection::Add(IDecAttribute* attribute) {
  if (!attribute) return;
  attributes_[count_] = attribute;
  ++count_;
}
