/*
 * Implements the node that the decomposer and its engines pass around: names, a data file path,
 * permissions, sizes, times and a small table of named properties. DecNewFileObject builds a root
 * by setting the name and then the path. The first open of the data file leaves a stream and its
 * leading bytes, which later opens reuse until CloseCached. The collection describing the path is
 * likewise made when first needed. Property lookups rest on knownSlot_, which must stay in step
 * with properties_. The destructor frees strings, collections, candidates and stream; the parent
 * is just pointed to.
 */
#include "decomposer/core/decobj.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "decomposer/io/deccalls.h"

using decomposer::DecErr;

namespace {

// Results are tested by sign throughout (r < 0, r >= 0), so an error code has to be negative and 0
// stays the plain success value.
const DECRESULT kInvalid = DecErr(decomposer::DECERR_INVALID_PARAMS);
const DECRESULT kGeneric = DecErr(decomposer::DECERR_GENERIC);
const DECRESULT kNoMemory = DecErr(decomposer::DECERR_OUT_OF_MEMORY);

void Appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Adds one formatted field to the dump. A field longer than the buffer is cut by vsnprintf, not
// overrun, and the append may throw std::bad_alloc, which Dump catches.
void Appendf(std::string& out, const char* format, ...) {
  char line[kDecNameSize + 64];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  out += line;
}

// Whether two names of `length` characters agree past their first eight
// (their keys already do): word by word, the names being short.
bool SameAfterKey(const char* a, const char* b, uint32_t length) {
  // Starting at 8 means that names of up to eight characters pass at once, their key and length
  // having decided already. For length 20 the word loop compares characters 8 to 15 and the byte
  // loop 16 to 19; for length 13 the byte loop alone compares 8 to 12.
  uint32_t i = 8;
  for (; i + 8 <= length; i += 8) {
    // Copied out with memcpy because neither name need be aligned for a 64-bit read.
    uint64_t x, y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    if (x != y) return false;
  }
  for (; i < length; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// A name's first eight characters (zeros past its end) as one number.
constexpr uint64_t NameKey(const char* name) {
  uint64_t key = 0;
  // The first character lands in the lowest byte: "ab" gives 0x61 | 0x62 << 8 = 0x6261. The loop
  // stops at the terminator, so a short name is not read past its end, and the uint8_t cast keeps
  // a character above 0x7F from spreading its sign into the higher bytes.
  for (int i = 0; i < 8 && name[i]; ++i) key |= uint64_t(uint8_t(name[i])) << (8 * i);
  return key;
}

// Written out as a loop so that it can run in constant expressions, which the table and the
// static_asserts below need.
constexpr uint32_t NameLength(const char* name) {
  uint32_t n = 0;
  while (name[n]) ++n;
  return n;
}

// The keys the decomposer and its engines pass as literals, measured when
// the program is built. Equal literals share one address in the program,
// and a literal never changes: a name at one of these addresses is known
// without reading it. Any other address, even of equal text, is measured.
struct KnownName {
  // Compared as an address, not as text, when a name is looked up by KnownIndex.
  const char* text;
  uint32_t length;
  uint64_t key;
};
#define DEC_KNOWN_NAME(text) {text, NameLength(text), NameKey(text)}
// The position of an entry is its index in knownSlot_ and the value of the matching CDecObj
// constant, so a new key needs its place here, in those constants and in kKnownNames together.
constexpr KnownName kKnownKeys[] = {
    DEC_KNOWN_NAME(DECPROP_RETRY_IDENTIFY), DEC_KNOWN_NAME(DECPROP_CONTENT_TYPE),
    DEC_KNOWN_NAME(DECPROP_DEEP_IDENTIFY),  DEC_KNOWN_NAME(DECPROP_ARCHIVE_OFFSET),
    DEC_KNOWN_NAME(DECPROP_HOST_CHANGED),   DEC_KNOWN_NAME(DECPROP_ZIP_NAME),
    DEC_KNOWN_NAME(DECPROP_7Z_MARKER),      DEC_KNOWN_NAME(DECPROP_PACKAGE_KIND),
    DEC_KNOWN_NAME(DECPROP_OOXML_PACKAGE),  DEC_KNOWN_NAME(DECPROP_OLE_MARKER),
    DEC_KNOWN_NAME(DECPROP_NO_DELETE_MEMBERS), DEC_KNOWN_NAME(DECPROP_ZIP_TAIL),
};
#undef DEC_KNOWN_NAME
static_assert(sizeof kKnownKeys / sizeof kKnownKeys[0] == CDecObj::kKnownNames);
// These checks pin the entries that have a named index. Reordering the table without the constants
// then fails the build instead of quietly serving another property's slot.
static_assert(kKnownKeys[CDecObj::kKnownRetryIdentify].key == NameKey(DECPROP_RETRY_IDENTIFY) &&
              kKnownKeys[CDecObj::kKnownRetryIdentify].length == NameLength(DECPROP_RETRY_IDENTIFY));
static_assert(kKnownKeys[CDecObj::kKnownContentType].key == NameKey(DECPROP_CONTENT_TYPE) &&
              kKnownKeys[CDecObj::kKnownContentType].length == NameLength(DECPROP_CONTENT_TYPE));
static_assert(kKnownKeys[CDecObj::kKnownZipName].key == NameKey(DECPROP_ZIP_NAME) &&
              kKnownKeys[CDecObj::kKnownZipName].length == NameLength(DECPROP_ZIP_NAME));
static_assert(kKnownKeys[CDecObj::kKnownZipTail].key == NameKey(DECPROP_ZIP_TAIL) &&
              kKnownKeys[CDecObj::kKnownZipTail].length == NameLength(DECPROP_ZIP_TAIL));

// The index of a known name given by its literal's address, or -1.
inline int32_t KnownIndex(const char* name) {
  // A null name matches no literal and gives -1 as well, so callers have to test for null before
  // they measure the name.
  for (uint32_t i = 0; i < CDecObj::kKnownNames; ++i) {
    if (name == kKnownKeys[i].text) return int32_t(i);
  }
  return -1;
}

const char* Text(const char* text) { return text && *text ? text : "(null)"; }
const char* Flag(uint8_t flag) { return flag ? "True" : "False"; }

}  // namespace

// The depth is worked out once where it can be: a root is 0, its child 1, a grandchild 2. The
// typeid test accepts exactly CDecObj, because the cast reads a private field; with a parent of
// any other class, or one whose own depth is not known, depth_ keeps its initial value and
// GetDepth decides.
CDecObj::CDecObj(IDecObject* parent) : parent_(parent) {
  if (!parent) {
    depth_ = 0;
  } else if (typeid(*parent) == typeid(CDecObj)) {
    const int64_t above = static_cast<const CDecObj*>(parent)->depth_;
    if (above >= 0) depth_ = above + 1;
  }
  dataFile_[0] = 0;
  renameName_[0] = 0;
  // A byte fill is enough because the entries are single bytes. Zeros would not do: 0 is the index
  // of the first real slot.
  memset(knownSlot_, kNoSlot, sizeof knownSlot_);
}

CDecObj::~CDecObj() {
  // A short name lives inside the object (see SetName) and must not reach free.
  if (name_ != nameInline_) free(name_);
  free(name2_);
  CloseCached();
  // Slots past propertyEnd_ have not been used, and a slot without text holds null, which free
  // accepts.
  for (uint32_t i = 0; i < propertyEnd_; ++i) free(properties_[i].text);
  for (uint32_t i = 0; i < collections_.Count(); ++i) delete collections_[i];
  for (uint32_t i = 0; i < candidateCount_; ++i) free(candidates_[i]);
  free(dump_);
}

IDecAttributeCollection* CDecObj::GetAttributeCollection(uint32_t index) {
  // Made before the index is looked at, so that the path collection is found at index 0 although
  // nobody has asked for it until now.
  if (pathPending_) MakePathCollection();
  return index < collections_.Count() ? collections_[index] : nullptr;
}

void CDecObj::MakePathCollection() {
  // Cleared before anything can fail: if memory runs out the collection is simply missing, and
  // later calls do not try again.
  pathPending_ = false;
  auto* collection = new (std::nothrow) CGenericAttributeCollection();
  if (!collection) return;
  // The key table is fixed for the process: looked up once, not for every
  // member's object.
  static const CDecAttributeKey* const kPathKey = DecFindAttributeKey("pathname");
  auto* attribute = new (std::nothrow) CDecTextGeneric(kPathKey, dataFile_, pathLength_, 1);
  if (!attribute) {
    delete collection;
    return;
  }
  collection->Add(attribute);
  collections_.Append(collection);
}

// On entry *size is the room in the buffer, on return the bytes needed, both with the terminator.
// For "abc" and room 3 the buffer becomes empty, *size becomes 4 and the result is still 0, so a
// caller detects a short buffer by comparing sizes. A null name needs 0 bytes, and so does an
// empty one unless countEmpty is set. A null buffer just asks for the size.
DECRESULT CDecObj::CopyName(const char* name, char* buffer, uint32_t* size, bool countEmpty) {
  // Read before *size is overwritten below. Without a size the buffer is taken to hold
  // kDecNameSize bytes.
  uint32_t room = size ? *size : kDecNameSize;
  size_t length = name ? strlen(name) : 0;
  uint32_t need = (name && (length || countEmpty)) ? uint32_t(length + 1) : 0;
  if (size) *size = need;
  if (buffer) {
    if (need && room >= need) {
      memcpy(buffer, name, need);
    } else if (room != 0) {
      buffer[0] = 0;
    }
  }
  return 0;
}

DECRESULT CDecObj::GetName(char* buffer, uint32_t* size, uint32_t* charset) {
  if (charset) *charset = nameCharset_;
  return CopyName(name_, buffer, size, false);
}

DECRESULT CDecObj::GetName2(char* buffer, uint32_t* size, uint32_t* charset) {
  if (charset) *charset = nameCharset_;
  return CopyName(name2_, buffer, size, false);
}

DECRESULT CDecObj::GetNameType(uint32_t* out) {
  if (out) *out = nameType_;
  return 0;
}

DECRESULT CDecObj::GetParent(IDecObject** out) {
  if (!out) return kInvalid;
  *out = parent_;
  return 0;
}

DECRESULT CDecObj::GetDepth(uint32_t* out) {
  if (!out) return kInvalid;
  if (depth_ >= 0) {
    *out = uint32_t(depth_);
    return 0;
  }
  // No stored depth: the ancestors are counted through their own GetParent. One that fails to name
  // its parent is still counted, and the walk ends there.
  uint32_t depth = 0;
  IDecObject* p = parent_;
  while (p) {
    ++depth;
    IDecObject* next = nullptr;
    if (p->GetParent(&next) < 0) break;
    p = next;
  }
  *out = depth;
  return 0;
}

// CopyName of the path with the length SetDataFile measured: the path is
// asked for several times per object (the decomposer, the change tracker,
// each engine that opens it), and is not measured again each time.
DECRESULT CDecObj::GetDataFile(char* buffer, uint32_t* size) {
  // Unlike GetName, an empty path reports 1, the terminator, and not 0.
  const uint32_t need = dataFileLength_ + 1;
  const uint32_t room = size ? *size : kDecNameSize;
  if (size) *size = need;
  if (buffer) {
    if (room >= need) {
      memcpy(buffer, dataFile_, need);
    } else if (room != 0) {
      buffer[0] = 0;
    }
  }
  return 0;
}

DECRESULT CDecObj::GetCanDelete(uint8_t* out) {
  if (!out) return kInvalid;
  *out = canDelete_;
  return 0;
}

// Finds how far up a deletion has to move. The walk goes to the root and keeps the topmost object
// that refuses deletion, or this object if none does; the answer is the depth of that object's
// parent. In a chain of depths 0, 1, 2, 3 asked at 3, a refusal at 2 gives depth 1 and no refusal
// gives 2. A refusal by the root leaves no parent, so found is 0.
DECRESULT CDecObj::GetDeleteScope(uint8_t* found, uint32_t* depth) {
  if (!found || !depth) return kInvalid;
  IDecObject* keep = this;
  for (IDecObject* o = this; o;) {
    uint8_t can = 1;
    // Not left at the first refusal: a later one, nearer the root, replaces it.
    if (o->GetCanDelete(&can) >= 0 && can == 0) keep = o;
    IDecObject* next = nullptr;
    if (o->GetParent(&next) < 0) break;
    o = next;
  }
  IDecObject* keepParent = nullptr;
  keep->GetParent(&keepParent);
  if (keepParent) {
    *found = 1;
    keepParent->GetDepth(depth);
  } else {
    *found = 0;
    *depth = 0;
  }
  return 0;
}

DECRESULT CDecObj::GetCanModify(uint8_t* out) {
  if (!out) return kInvalid;
  *out = canModify_;
  return 0;
}

DECRESULT CDecObj::GetCanReplace(uint8_t* out) {
  if (!out) return kInvalid;
  *out = canReplace_;
  return 0;
}

DECRESULT CDecObj::GetCanRename(uint8_t* out) {
  if (!out) return kInvalid;
  *out = canRename_;
  return 0;
}

// Turns a name into the form FindProperty and AddProperty take. False, with out untouched, for
// null or a name longer than kDecPropertyNameMax; callers answer that with kInvalid.
bool CDecObj::MeasureName(const char* name, PropertyName* out) {
  if (!name) return false;
  const int32_t known = KnownIndex(name);
  if (known >= 0) {
    const KnownName& k = kKnownKeys[known];
    *out = PropertyName{k.text, k.length, k.key, known};
    return true;
  }
  return Measure(name, out);
}

bool CDecObj::Measure(const char* name, PropertyName* out) {
  // Looks one character past the limit and no further, which is enough to tell a name of exactly
  // the limit from a longer one without running through a long string.
  const size_t length = strnlen(name, kDecPropertyNameMax + 1);
  if (length > kDecPropertyNameMax) return false;
  out->text = name;
  out->length = uint32_t(length);
  out->key = NameKey(name);
  // Says that the address is not a known literal's. The text may still equal a known name;
  // AddProperty sorts that out.
  out->known = -1;
  return true;
}

// The decomposer looks properties up several times per engine and object.
// A known name's slot is kept in knownSlot_ (every addition and removal
// keeps it exact), so its lookups read no names at all. For other names
// the slots' keys (the names' first eight characters) and lengths are
// compared first, and only a slot with the same ones has the rest of its
// name compared. A free slot (length 0) matches no name.
CDecObj::Property* CDecObj::FindProperty(const PropertyName& name) {
  if (name.known >= 0) {
    const uint8_t slot = knownSlot_[name.known];
    return slot == kNoSlot ? nullptr : &properties_[slot];
  }
  // Free slots have length 0 and key 0, so an empty name would otherwise match one of them.
  if (name.length == 0) return nullptr;
  for (uint32_t i = 0; i < propertyEnd_; ++i) {
    Property& p = properties_[i];
    if (p.key == name.key && p.length == name.length && SameAfterKey(p.name, name.text, name.length)) return &p;
  }
  return nullptr;
}

CDecObj::Property* CDecObj::FindOrAddProperty(const PropertyName& name) {
  if (Property* p = FindProperty(name)) return p;
  return AddProperty(name);
}

// Takes a slot without checking for a duplicate: the caller must already know that the name is
// absent. Null when all kDecPropertyCount slots are in use.
CDecObj::Property* CDecObj::AddProperty(const PropertyName& name) {
  Property* slot = nullptr;
  // Holes are searched for just when one may exist; until then the next slot at the end is taken
  // directly.
  for (uint32_t i = 0; propertyHoles_ && i < propertyEnd_ && !slot; ++i) {
    if (!properties_[i].name[0]) slot = &properties_[i];
  }
  if (!slot) {
    if (propertyEnd_ == kDecPropertyCount) return nullptr;
    slot = &properties_[propertyEnd_++];
  }
  memcpy(slot->name, name.text, name.length);
  slot->name[name.length] = 0;
  // A slot with an empty name looks free, so it counts as a hole and the next addition may take it
  // over.
  if (name.length == 0) propertyHoles_ = true;
  slot->length = name.length;
  slot->low = slot->high = 0;
  slot->text = nullptr;
  slot->key = name.key;
  // A known name given by another address is found here by its text.
  int32_t known = name.known;
  // Skipped when the index came with the name. Without this match, a key added from a buffer of
  // equal text would leave knownSlot_ at kNoSlot, and a lookup by the literal would report the
  // property absent.
  for (uint32_t i = 0; i < kKnownNames && known < 0; ++i) {
    if (kKnownKeys[i].key == name.key && kKnownKeys[i].length == name.length &&
        SameAfterKey(kKnownKeys[i].text, name.text, name.length))
      known = int32_t(i);
  }
  // The index is kept in one byte and must stay different from kNoSlot, which limits how far the
  // table can grow.
  if (known >= 0) knownSlot_[known] = uint8_t(slot - properties_);
  return slot;
}

// Every engine asks for the content type of every object, and the
// decomposer and the identifier for a few more known keys: a known key goes
// straight to its slot, without the frame the measured lookup of any other
// name needs (GetPropertyByText).
DECRESULT CDecObj::GetPropertyStrict(const char* name, uint32_t* out) {
  // Gets a number that has to fit 32 bits. The out pointer may be null, which makes the call a
  // test for presence.
  const int32_t known = KnownIndex(name);
  if (known < 0) return GetPropertyByText(name, out);
  const uint8_t slot = knownSlot_[known];
  // Zeroed before the checks, so a caller that ignores the error reads 0.
  if (out) *out = 0;
  if (slot == kNoSlot) return kGeneric;
  const Property& p = properties_[slot];
  // Any bit of the upper half except the top one makes the value too wide: high 1 fails and leaves
  // 0 in out, while high 0x80000000 passes and gives the lower half.
  if ((p.high & 0x7FFFFFFF) != 0) return kGeneric;
  if (out) *out = p.low;
  return 0;
}

DECRESULT CDecObj::GetPropertyByText(const char* name, uint32_t* out) {
  // Not a known name's literal (KnownIndex said so): measured at once.
  PropertyName n;
  if (!name || !Measure(name, &n)) return kInvalid;
  Property* p = FindProperty(n);
  if (out) *out = 0;
  if (!p) return kGeneric;
  if ((p->high & 0x7FFFFFFF) != 0) return kGeneric;
  if (out) *out = p->low;
  return 0;
}

DECRESULT CDecObj::GetProperty(const char* name, uint32_t* out) {
  // The one difference from GetPropertyStrict: here a null out is an error.
  if (!out) return kInvalid;
  return GetPropertyStrict(name, out);
}

// The upper half is written as 0, so a 64-bit value set earlier under this name does not keep its
// high bits.
DECRESULT CDecObj::SetProperty(const char* name, uint32_t value) { return SetValue(name, value, 0); }

DECRESULT CDecObj::GetProperty64Value(const char* name, uint32_t* low, uint32_t* high) {
  PropertyName n;
  if (!MeasureName(name, &n)) return kInvalid;
  if (low) *low = 0;
  if (high) *high = 0;
  Property* p = FindProperty(n);
  if (!p) return kGeneric;
  if (low) *low = p->low;
  if (high) *high = p->high;
  return 0;
}

DECRESULT CDecObj::GetProperty64(const char* name, uint64_t* out) {
  if (!out) return kInvalid;
  // Both halves start at 0, so on any failure past the null check, a null name included, the
  // caller's value becomes 0.
  uint32_t low = 0, high = 0;
  DECRESULT r = GetProperty64Value(name, &low, &high);
  *out = (uint64_t(high) << 32) | low;
  return r;
}

DECRESULT CDecObj::SetProperty64(const char* name, uint32_t low, uint32_t high) { return SetValue(name, low, high); }

// The body of both setters: the identifier sets two properties of every
// object, each through SetProperty, which takes it in line.
inline DECRESULT CDecObj::SetValue(const char* name, uint32_t low, uint32_t high) {
  Property* p = nullptr;
  // Each object gets several known properties set (the first set adds
  // it): a known name is found, or added, by its index alone; any other
  // name is measured once and looked up.
  if (const int32_t known = KnownIndex(name); known >= 0) {
    const KnownName& k = kKnownKeys[known];
    // knownSlot_ has already answered whether the property exists, so AddProperty is called
    // without a second search.
    p = knownSlot_[known] != kNoSlot ? &properties_[knownSlot_[known]]
                                     : AddProperty(PropertyName{k.text, k.length, k.key, known});
  } else {
    PropertyName n;
    if (!name || !Measure(name, &n)) return kInvalid;
    p = FindOrAddProperty(n);
  }
  if (!p) return kGeneric;
  // Number and text share a slot but are independent: setting the number leaves a text set under
  // the same name in place.
  p->low = low;
  p->high = high;
  return 0;
}

// The pointer handed out still belongs to the object and lasts until the text is set again, the
// property is removed or the object goes. A property that has a number but no text succeeds with a
// null pointer.
DECRESULT CDecObj::GetStringProperty(const char* name, const char** out) {
  PropertyName n;
  if (!MeasureName(name, &n)) return kInvalid;
  if (out) *out = nullptr;
  Property* p = FindProperty(n);
  if (!p) return kGeneric;
  if (out) *out = p->text;
  return 0;
}

// Stores a copy of the text. Null drops the old text but keeps the property, and adds it if it was
// absent; its number is not touched.
DECRESULT CDecObj::SetStringProperty(const char* name, const char* text) {
  PropertyName n;
  if (!MeasureName(name, &n)) return kInvalid;
  Property* p = FindOrAddProperty(n);
  if (!p) return kGeneric;
  free(p->text);
  p->text = text ? strdup(text) : nullptr;
  if (text && !p->text) return kNoMemory;
  return 0;
}

// Removing a property that is not there succeeds too. The slot is emptied in place and the others
// do not move, so their indexes in knownSlot_ stay right.
DECRESULT CDecObj::RemoveProperty(const char* name) {
  PropertyName n;
  if (!MeasureName(name, &n)) return kInvalid;
  if (Property* p = FindProperty(n)) {
    free(p->text);
    *p = Property{};
    propertyHoles_ = true;
    const uint8_t slot = uint8_t(p - properties_);
    // An index left behind would make the known name read whichever property takes this slot next.
    for (uint8_t& known : knownSlot_) {
      if (known == slot) known = kNoSlot;
    }
  }
  return 0;
}

DECRESULT CDecObj::CopyText(const char* source, char* destination) {
  if (!source || !destination) return kInvalid;
  strcpy(destination, source);
  return 0;
}

DECRESULT CDecObj::GetRenameNamePointer(char** out) {
  if (!out) return kInvalid;
  *out = renameName_;
  return 0;
}

// With propagate the parent receives the name as well, but with 0 passed on, so it goes up one
// level and no further. Null clears the name.
DECRESULT CDecObj::SetRenameName(const char* text, uint8_t propagate) {
  if (!text) {
    renameName_[0] = 0;
    if (propagate && parent_) parent_->SetRenameName(nullptr, 0);
    return 0;
  }
  if (strlen(text) > kDecNameSize - 1) return kInvalid;
  DECRESULT r = 0;
  if (propagate && parent_) r = parent_->SetRenameName(text, 0);
  // Done even when the parent refused; the result is then the parent's. memmove allows text to lie
  // in this same buffer, which GetRenameNamePointer hands out.
  memmove(renameName_, text, strlen(text) + 1);
  return r;
}

DECRESULT CDecObj::GetMIMEContentTypePointer(char** out) {
  if (!out) return kInvalid;
  *out = mimeContentType_;
  return 0;
}

// Works as SetRenameName does, one level up at most, with room for 63 characters and the
// terminator.
DECRESULT CDecObj::SetMIMEContentType(const char* text, uint8_t propagate) {
  if (!text) {
    mimeContentType_[0] = 0;
    if (propagate && parent_) parent_->SetMIMEContentType(nullptr, 0);
    return 0;
  }
  if (strlen(text) > 63) return kInvalid;
  DECRESULT r = 0;
  if (propagate && parent_) r = parent_->SetMIMEContentType(text, 0);
  memmove(mimeContentType_, text, strlen(text) + 1);
  return r;
}

DECRESULT CDecObj::GetAttributes(uint32_t* attrs, uint32_t* kind) {
  if (attrs) *attrs = attrs_;
  if (kind) *kind = attrType_;
  return 0;
}

DECRESULT CDecObj::SetAttributes(uint32_t attrs, uint32_t kind) {
  attrs_ = attrs;
  attrType_ = kind;
  return 0;
}

DECRESULT CDecObj::GetTime(uint32_t* hour, uint32_t* minute, uint32_t* second, uint32_t* millisecond) {
  if (hour) *hour = hour_;
  if (minute) *minute = minute_;
  if (second) *second = second_;
  if (millisecond) *millisecond = millisecond_;
  return 0;
}

DECRESULT CDecObj::SetTime(uint32_t hour, uint32_t minute, uint32_t second, uint32_t millisecond) {
  // Checked before anything is stored, so a refused time leaves the old one whole. Hour 24 is
  // accepted.
  if (hour > 24 || minute > 59 || second > 59 || millisecond > 999) return kInvalid;
  hour_ = hour;
  minute_ = minute;
  second_ = second;
  millisecond_ = millisecond;
  return 0;
}

DECRESULT CDecObj::GetDate(uint32_t* year, uint32_t* month, uint32_t* day) {
  if (year) *year = year_;
  if (month) *month = month_;
  if (day) *day = day_;
  return 0;
}

DECRESULT CDecObj::SetDate(uint32_t year, uint32_t month, uint32_t day) {
  // A range check, not a calendar: the year is not looked at, and day 31 passes in every month.
  if (month < 1 || month > 12 || day == 0 || day > 31) return kInvalid;
  year_ = year;
  month_ = month;
  day_ = day;
  return 0;
}

DECRESULT CDecObj::GetItemType(uint32_t* out) {
  if (!out) return kInvalid;
  *out = itemType_;
  return 0;
}

DECRESULT CDecObj::SetItemType(uint32_t value) {
  itemType_ = value;
  return 0;
}

DECRESULT CDecObj::GetMalformedType(uint32_t* out) {
  if (out) *out = malformedType_;
  return 0;
}

DECRESULT CDecObj::SetMalformedType(uint32_t value) {
  malformedType_ = value;
  return 0;
}

DECRESULT CDecObj::GetMalformed(uint32_t* type, uint32_t* reason) {
  if (type) *type = malformedType_;
  if (reason) *reason = malformedReason_;
  return 0;
}

DECRESULT CDecObj::SetMalformed(uint32_t type, uint32_t reason) {
  malformedType_ = type;
  malformedReason_ = reason;
  return 0;
}

DECRESULT CDecObj::GetEngineInterface(uintptr_t* out) {
  if (!out) return kInvalid;
  *out = engineInterface_;
  return 0;
}

DECRESULT CDecObj::SetEngineInterface(uintptr_t value) {
  engineInterface_ = value;
  return 0;
}

// The low two bits of mode choose the detail, each level adding to the one below: 0 gives an empty
// string, 1 names, types and sizes, 2 also flags and collections, 3 also times, attributes and the
// cached stream. The most detailed fields come first. The text belongs to the object and is
// replaced by the next Dump; null means that memory ran out.
const char* CDecObj::Dump(uint32_t mode) {
  if (pathPending_) MakePathCollection();
  free(dump_);
  dump_ = nullptr;
  std::string out;
  try {
    uint32_t part = mode & 3;
    if (part == 3) {
      Appendf(out, "m_dwYear:\t%u\t", year_);
      Appendf(out, "m_dwMonth:\t%u\t", month_);
      Appendf(out, "m_dwDay:\t%u\t", day_);
      Appendf(out, "m_dwHour:\t%u\t", hour_);
      Appendf(out, "m_dwMinute:\t%u\t", minute_);
      Appendf(out, "m_dwSecond:\t%u\t", second_);
      Appendf(out, "m_dwMillisecond:\t%u\t", millisecond_);
      Appendf(out, "m_dwAttrs:\t%u\t", attrs_);
      Appendf(out, "m_dwAttrType:\t%u\t", attrType_);
      Appendf(out, "m_pbyCachedBuffer:\t%p\t", static_cast<const void*>(cachedBuffer_));
      Appendf(out, "m_sizeCachedBufferSize:\t%u\t", cachedBufferSize_);
      Appendf(out, "m_lCachedFileSize:\t%" PRId64 "\t", cachedFileSize_);
      Appendf(out, "m_pEngineInterface:\t%p\t", reinterpret_cast<void*>(engineInterface_));
    }
    if (part >= 2) {
      static const char* const kStates[] = {"Uninitialized", "Initialized", "Partially Initialzed"};
      static const char* const kSupport[] = {"Base Only", "Full Support"};
      Appendf(out, "m_bCanDelete:\t%s\t", Flag(canDelete_));
      Appendf(out, "m_bCanModify:\t%s\t", Flag(canModify_));
      Appendf(out, "m_bCanReplace:\t%s\t", Flag(canReplace_));
      Appendf(out, "m_bCanRename:\t%s\t", Flag(canRename_));
      Appendf(out, "m_dwNameCharset:\t%u\t", nameCharset_);
      Appendf(out, "m_dwNameType:\t%u\t", nameType_);
      Appendf(out, "m_eAttributeState:\t%s\t", attributeState_ < 3 ? kStates[attributeState_] : "(invalid)");
      Appendf(out, "m_eAttributeSupport:\t%s\t", attributeSupport_ < 2 ? kSupport[attributeSupport_] : "(invalid)");
      Appendf(out, "m_AttributeCollection.size:\t%u\t", collections_.Capacity());
    }
    if (part >= 1) {
      Appendf(out, "m_pszName:\t%s\t", Text(name_));
      Appendf(out, "m_pszName2:\t%s\t", Text(name2_));
      Appendf(out, "m_szDataFile:\t%s\t", Text(dataFile_));
      Appendf(out, "m_szRenameName:\t%s\t", Text(renameName_));
      Appendf(out, "m_szMIMEContentType:\t%s\t", Text(mimeContentType_));
      Appendf(out, "m_dwMalformedType:\t%u\t", malformedType_);
      Appendf(out, "m_dwMalformedReason:\t%u\t", malformedReason_);
      Appendf(out, "m_dwContainerType:\t%u\t", containerType_);
      Appendf(out, "m_dwItemType:\t%u\t", itemType_);
      Appendf(out, "m_dwlUncompressedSize:\t%" PRIu64 "\t", uncompressedSize_);
      Appendf(out, "m_dwlCompressedSize:\t%" PRIu64 "\t", compressedSize_);
      Appendf(out, "m_pParent:\t%p\t", static_cast<void*>(parent_));
      Appendf(out, "m_pCachedFile:\t%p\t", static_cast<void*>(cachedFile_));
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  dump_ = strdup(out.c_str());
  return dump_;
}

DECRESULT CDecObj::ClearCandidateTypes() {
  // The array holds plain pointers, so the records are freed one by one before it is emptied.
  for (uint32_t i = 0; i < candidateCount_; ++i) free(candidates_[i]);
  candidates_.Empty();
  candidateCount_ = 0;
  return 0;
}

DECRESULT CDecObj::AddCandidateType(uint32_t type, uint32_t offset) {
  auto* record = static_cast<DecEngineTracking*>(malloc(sizeof(DecEngineTracking)));
  if (!record) return kNoMemory;
  if (candidateCount_ > candidateLimit_) {
    free(record);
    return kInvalid;
  }
  *record = DecEngineTracking{type, offset};
  try {
    // Storing at the index after the last may need more memory and throw; the record is not yet
    // owned by the list then and is freed here.
    candidates_[candidateCount_] = record;
  } catch (...) {
    free(record);
    return kNoMemory;
  }
  // Raised after the record is in place, because the destructor and ClearCandidateTypes free every
  // entry below the count.
  ++candidateCount_;
  candidates_.SetCount(candidateCount_);
  return 0;
}

DECRESULT CDecObj::GetFirstCandidateType(uint32_t* type, uint32_t* offset) { return GetCandidateType(type, offset, 0); }

// An index past the end gives the first record instead of an error: with two records, index 5
// answers as index 0. A loop over the candidates therefore cannot wait for a failure to stop. An
// empty list is an error.
DECRESULT CDecObj::GetCandidateType(uint32_t* type, uint32_t* offset, uint32_t index) {
  if (candidateCount_ == 0) return kInvalid;
  DecEngineTracking* record = candidates_[index < candidateCount_ ? index : 0];
  if (type) *type = record->type;
  if (offset) *offset = record->offset;
  return 0;
}

// Levels 0, 1, 2, 3 are stored as kinds 0, 2, 3, 1, and anything higher as 0. GetProtection must
// undo this mapping: level 2 is stored as kind 3 and reads back as 2.
DECRESULT CDecObj::SetProtection(uint32_t level) {
  static const uint32_t kKinds[] = {0, 2, 3, 1};
  return SetProtectionKind(level <= 3 ? kKinds[level] : 0);
}

DECRESULT CDecObj::GetProtection(uint32_t* level) {
  uint32_t kind = 0;
  GetProtectionKind(&kind);
  uint32_t l = 0;
  // Kinds 4 to 7 come from SetProtectionKind alone and fold into levels: 5 reads as level 2, and
  // 4, 6 and 7 as level 3. Setting that level again does not restore the kind, since level 2
  // stores kind 3.
  switch (kind) {
    case 1: case 4: case 6: case 7: l = 3; break;
    case 2: l = 1; break;
    case 3: case 5: l = 2; break;
    default: l = 0;
  }
  if (level) *level = l;
  return 0;
}

DECRESULT CDecObj::SetProtectionKind(uint32_t kind) {
  protectionKind_ = kind;
  return 0;
}

DECRESULT CDecObj::GetProtectionKind(uint32_t* kind) {
  if (kind) *kind = protectionKind_;
  return 0;
}

DECRESULT CDecObj::GetContainerType(uint32_t* out) {
  if (!out) return kInvalid;
  *out = containerType_;
  return 0;
}

DECRESULT CDecObj::GetUncompressedSize(uint64_t* out) {
  if (!out) return kInvalid;
  *out = uncompressedSize_;
  // All ones stands for a size that is not known. The value is written to out even then, next to
  // the error.
  return uncompressedSize_ == UINT64_MAX ? DecErr(decomposer::DECERR_SIZE_UNKNOWN) : 0;
}

DECRESULT CDecObj::GetCompressedSize(uint64_t* out) {
  if (!out) return kInvalid;
  *out = compressedSize_;
  return compressedSize_ == UINT64_MAX ? DecErr(decomposer::DECERR_SIZE_UNKNOWN) : 0;
}

DECRESULT CDecObj::SetName(const char* text) {
  if (!text) return kInvalid;
  const size_t length = strlen(text);
  char* copy = nameInline_;
  if (length < sizeof nameInline_) {
    // The text may be the current name (or a part of it): moved before
    // that is given up.
    memmove(nameInline_, text, length + 1);
  } else {
    copy = strdup(text);
    if (!copy) return kNoMemory;
  }
  // The old name goes last: text may point into it, and if the copy failed above the old name is
  // still in place.
  if (name_ != nameInline_) free(name_);
  name_ = copy;
  return 0;
}

DECRESULT CDecObj::SetName2(const char* text) {
  if (!text) return kInvalid;
  // Every object's second name is cleared as it is processed: an empty
  // name reads as no name everywhere (GetName2, Dump), and takes no copy.
  if (!*text) {
    free(name2_);
    name2_ = nullptr;
    return 0;
  }
  // Copied before the old name is freed, for the same reasons as in SetName.
  char* copy = strdup(text);
  if (!copy) return kNoMemory;
  free(name2_);
  name2_ = copy;
  return 0;
}

DECRESULT CDecObj::SetNameType(uint32_t value) {
  nameType_ = value;
  return 0;
}

DECRESULT CDecObj::SetNameCharset(uint32_t value) {
  if (value > 272) return kInvalid;
  nameCharset_ = value;
  return 0;
}

DECRESULT CDecObj::SetParent(IDecObject* parent) {
  parent_ = parent;
  return 0;
}

DECRESULT CDecObj::SetDataFile(const char* path) {
  if (!path) return kInvalid;
  size_t n = strlen(path);
  // The terminator has to fit as well, so the longest path has kDecNameSize - 1 characters. A
  // longer one is refused with the old path kept.
  if (n >= kDecNameSize) return kInvalid;
  memmove(dataFile_, path, n + 1);
  dataFileLength_ = uint32_t(n);
  // Counts each accepted call, even one that sets the same path again.
  ++dataFileSets_;
  if (collections_.Count() == 0 && !pathPending_) {
    // The collection itself comes when first wanted (MakePathCollection);
    // the state changes now, as its addition changes it.
    pathPending_ = true;
    pathLength_ = uint32_t(n);
    attributeState_ = 2;
  }
  return 0;
}

DECRESULT CDecObj::SetCanDelete(uint8_t value) {
  canDelete_ = value;
  return 0;
}
DECRESULT CDecObj::SetCanModify(uint8_t value) {
  canModify_ = value;
  return 0;
}
DECRESULT CDecObj::SetCanReplace(uint8_t value) {
  canReplace_ = value;
  return 0;
}
DECRESULT CDecObj::SetCanRename(uint8_t value) {
  canRename_ = value;
  return 0;
}

// Takes ownership: the destructor deletes the collection. Null is ignored.
void CDecObj::AddAttributeCollection(IDecAttributeCollection* collection) {
  if (!collection) return;
  // The path collection was promised first, so it is made now, before the new one is appended, and
  // keeps index 0.
  if (pathPending_) MakePathCollection();
  attributeState_ = 2;
  collections_.Append(collection);
}

// Every engine after the first that looks at an object takes its cached
// stream: that path is only the rewind and the stores, without the frame
// of the first open (OpenFirst).
DecFile CDecObj::Open(const char* path, const char* mode, const uint8_t** buffer, uint32_t* length, int64_t* size,
                      bool fromStatus) {
  // Once a stream is cached, path, mode and fromStatus are not looked at. To open another file or
  // use another mode, CloseCached has to come first.
  if (!cachedFile_) return OpenFirst(path, mode, buffer, length, size, fromStatus);
  // The previous user may have left the stream anywhere; each one expects to start at byte 0.
  if (dec_fseek64(cachedFile_, 0, SEEK_SET) != 0) return nullptr;
  if (buffer) *buffer = cachedBuffer_;
  if (length) *length = cachedBufferSize_;
  if (size) *size = cachedFileSize_;
  return cachedFile_;
}

DecFile CDecObj::OpenFirst(const char* path, const char* mode, const uint8_t** buffer, uint32_t* length,
                           int64_t* size, bool fromStatus) {
  // Set first, so that every failure below leaves the caller with null and zeros.
  if (buffer) *buffer = nullptr;
  if (length) *length = 0;
  if (size) *size = 0;
  if (!path || !mode) return nullptr;
  cachedFile_ = dec_fopen(path, mode);
  if (!cachedFile_) return nullptr;
  // A member lent its bytes by its archive's read-ahead: its head is
  // those bytes where they lie (they stay while the object lives), its
  // size theirs, and the stream stays at its start.
  const uint8_t* lent = nullptr;
  uint32_t lentSize = 0;
  if (dec_lent_bytes(cachedFile_, &lent, &lentSize)) {
    cachedBuffer_ = lent;
    // The head is capped at kHeadMax as for a file that is read, while the size stays that of all
    // the lent bytes.
    cachedBufferSize_ = lentSize > kHeadMax ? kHeadMax : lentSize;
    cachedFileSize_ = lentSize;
    if (buffer) *buffer = cachedBuffer_;
    if (length) *length = cachedBufferSize_;
    if (size) *size = cachedFileSize_;
    return cachedFile_;
  }
  bool ok = true;
  int64_t fileSize = 0;
  // The size comes from the file status or from seeking to the end, as the caller chose; the seek
  // moves the stream, the status does not.
  if (fromStatus) {
    struct stat64 st {};
    ok = dec_fstat64(cachedFile_, &st) == 0;
    fileSize = st.st_size;
  } else {
    ok = dec_fseek64(cachedFile_, 0, SEEK_END) == 0;
    fileSize = ok ? dec_ftell64(cachedFile_) : -1;
    ok = ok && fileSize >= 0;
  }
  // A stream just opened for reading starts at 0 and the status does not
  // move it: only the size taken at the end needs the way back (one call
  // per object saved, every object's data being opened this way).
  const bool atStart = fromStatus && mode[0] == 'r';
  ok = ok && (atStart || dec_fseek64(cachedFile_, 0, SEEK_SET) == 0);
  // Between 128 and kHeadMax bytes are asked for. A file of 10 bytes asks for 128 and gets 10, so
  // the head's length is taken from what was read, not from this number.
  uint32_t want = fileSize > kHeadMax ? kHeadMax : uint32_t(fileSize < 128 ? 128 : fileSize);
  if (ok) {
    // Several engines open the same object one after the other: the head's
    // memory stays with the object for the next one.
    if (!headStore_) headStore_.reset(new (std::nothrow) HeadStore);
    cachedBuffer_ = headStore_ ? headStore_->bytes : nullptr;
    ok = cachedBuffer_ != nullptr;
  }
  if (ok) {
    size_t got = dec_fread(headStore_->bytes, 1, want, cachedFile_);
    // Fewer bytes than asked for is normal for a small file; it is a failure just when the stream
    // reports an error.
    bool readOk = got == want || !dec_ferror(cachedFile_);
    ok = dec_fseek64(cachedFile_, 0, SEEK_SET) == 0 && readOk;
    cachedBufferSize_ = uint32_t(got);
    cachedFileSize_ = fileSize;
  }
  if (!ok) {
    // A half-prepared stream must not stay cached, or the next Open would return it as good. After
    // this, that call starts from the beginning.
    CloseCached();
    return nullptr;
  }
  if (buffer) *buffer = cachedBuffer_;
  if (length) *length = cachedBufferSize_;
  if (size) *size = cachedFileSize_;
  return cachedFile_;
}

// Takes the size by seeking to the end and hands it on in 32 bits. Files of 4 GiB and more need
// OpenDataFile, which has a 64-bit size.
DecFile CDecObj::OpenCached(const char* path, const char* mode, const uint8_t** buffer, uint32_t* length,
                            uint32_t* size) {
  int64_t wide = 0;
  DecFile f = Open(path, mode, buffer, length, &wide, false);
  if (size) *size = uint32_t(wide);
  return f;
}

// The stream returned stays the object's: it is closed with CloseCached, since closing it directly
// would leave cachedFile_ pointing at a closed stream.
DecFile CDecObj::OpenDataFile(const char* path, const char* mode, const uint8_t** buffer, uint32_t* length,
                              int64_t* size) {
  return Open(path, mode, buffer, length, size, true);
}

// Looks at the cache without opening or moving anything. False, with the outputs untouched, when
// no stream is cached or the stream has an error.
bool CDecObj::CachedHead(const uint8_t** head, uint32_t* length) const {
  if (!cachedFile_ || !cachedBuffer_ || dec_ferror(cachedFile_)) return false;
  *head = cachedBuffer_;
  *length = cachedBufferSize_;
  return true;
}

// Gives all the bytes of a lent stream, where CachedHead stops at kHeadMax; false for a stream
// that was read from a file.
bool CDecObj::CachedLentData(const uint8_t** data, uint32_t* size) const {
  return cachedFile_ && !dec_ferror(cachedFile_) && dec_lent_bytes(cachedFile_, data, size);
}

// Returns 0 when nothing was open, -1 when the close failed. The fields are reset in both cases,
// so a second call does no harm and the next Open starts afresh.
int CDecObj::CloseCached() {
  int r = 0;
  if (cachedFile_) {
    r = dec_fclose(cachedFile_) == 0 ? 0 : -1;
    cachedFile_ = nullptr;
  }
  // Just the pointer is dropped: the bytes belong to headStore_, which is kept for the next open,
  // or to the lender.
  cachedBuffer_ = nullptr;
  cachedBufferSize_ = 0;
  cachedFileSize_ = 0;
  return r;
}

DECRESULT CDecObj::SetContainerType(uint32_t value) {
  containerType_ = value;
  return 0;
}

DECRESULT CDecObj::SetUncompressedSize(uint32_t low, uint32_t high) {
  // Widened before the shift, which would otherwise lose the upper half. High 1 and low 5 give
  // 4294967301; both halves all ones give the value that GetUncompressedSize reports as unknown.
  uncompressedSize_ = (uint64_t(high) << 32) | low;
  return 0;
}

DECRESULT CDecObj::SetCompressedSize(uint32_t low, uint32_t high) {
  compressedSize_ = (uint64_t(high) << 32) | low;
  return 0;
}

// Makes a root object, with no parent and depth 0. On success the caller owns it and gives it back
// with DecDeleteFileObject; on failure *out is null, unless an argument itself was null.
DECRESULT DecNewFileObject(const char* name, uint32_t charset, const char* dataFile, IDecContainerObjectEx** out) {
  if (!name || !dataFile || !out) return kInvalid;
  *out = nullptr;
  auto* object = new (std::nothrow) CDecObj(nullptr);
  if (!object) return kNoMemory;
  DECRESULT r = object->SetName(name);
  if (r >= 0) {
    // The result is not looked at: a charset that is refused leaves the default and does not stop
    // the object from being made.
    object->SetNameCharset(charset);
    r = object->SetDataFile(dataFile);
  }
  if (r < 0) {
    delete object;
    return r;
  }
  // A root may be deleted, modified, replaced and renamed from the start; these are the answers
  // GetDeleteScope and the GetCan calls build on.
  object->SetCanDelete(1);
  object->SetCanModify(1);
  object->SetCanReplace(1);
  object->SetCanRename(1);
  *out = object;
  return 0;
}

DECRESULT DecDeleteFileObject(IDecContainerObjectEx* object) {
  // Null is accepted, as delete ignores it.
  delete object;
  return 0;
}
