/*
 * Deep-copies an event block, keeps its pointers valid and releases what it owns. The text, sid
 * and detail pointers in the block lead into members of the same wrapper, so a member-wise copy
 * would point into the wrong object; the copy constructors and the assignment operator therefore
 * all go through Assign. Assign first gathers its own copies of the source's data, then empties
 * the wrapper with Clear, and last stores the copies and redirects the pointers. Custom
 * information and option keys are the two things that need an explicit release.
 */
#include "daemon/logs/eventblock.h"

#include <cstring>
#include <memory>

#include "base/registry/reglocale.h"
#include "daemon/logs/custominfo.h"

namespace {

// The twenty text members with the wrapper's string for each, so copy and
// clear treat them alike.
template <typename Fn>
void ForEachText(EventBlock& b, Fn&& fn) {
  // The order must match the `owned` table in Assign: index 2, for example, is virusName here and
  // sVirusName_ there. A field added in one place only would be tied to the wrong string.
  char** fields[] = {&b.description, &b.logText38, &b.virusName, &b.logText31, &b.logText17,
                     &b.extraText,   &b.logText33, &b.logText35, &b.spareText, &b.logText36,
                     &b.logText37,   &b.logText39, &b.logText43, &b.logText44, &b.logText45,
                     &b.logText46,   &b.logText55, &b.logText56, &b.logText58, &b.logText59};
  for (size_t i = 0; i < std::size(fields); ++i) fn(i, *fields[i]);
}

// Sizes the arrays indexed by ForEachText's counter, so it must equal the number of entries there;
// a smaller value would let Assign write past their end.
constexpr size_t kTextCount = 20;

}  // namespace

CEventBlockWrapper::CEventBlockWrapper() { ZeroBlock(); }

// The block has to be zeroed before Assign, because Assign calls Clear, which would otherwise
// delete and close whatever the raw fields happened to hold.
CEventBlockWrapper::CEventBlockWrapper(const EventBlock& source) : CEventBlockWrapper() { Assign(&source); }

CEventBlockWrapper::CEventBlockWrapper(const CEventBlockWrapper& other) : CEventBlockWrapper() {
  Assign(&other.block_);
}

CEventBlockWrapper& CEventBlockWrapper::operator=(const CEventBlockWrapper& other) { return Assign(&other.block_); }

// Keeping the data is enough here, since the strings and arrays are members and free themselves.
CEventBlockWrapper::~CEventBlockWrapper() { Clear(true); }

void CEventBlockWrapper::ZeroBlock() {
  std::memset(&block_, 0, sizeof block_);
  block_.size = kEventBlockSize;
}

// The field points into `owned`, so it is valid only until that string is next changed or
// destroyed.
void CEventBlockWrapper::AssignText(const char* text, std::string& owned, char*& field) {
  if (!text) {
    owned.clear();
    field = nullptr;
    return;
  }
  owned.assign(text);
  field = owned.data();
}

CEventBlockWrapper& CEventBlockWrapper::Assign(const EventBlock* source) {
  if (!source || source == &block_) return *this;

  // Everything is copied out of the source before this wrapper lets go of
  // its own data: the source may point into it.
  EventBlock copy = *source;
  std::string texts[kTextCount];
  bool present[kTextCount] = {};
  ForEachText(copy, [&](size_t i, char*& field) {
    // `present` keeps null apart from empty: both leave an empty string in `texts`, but only an
    // empty text gets a non-null field back.
    if (field) {
      texts[i] = field;
      present[i] = true;
    }
  });
  Sid sid{};
  if (copy.sid) std::memcpy(&sid, copy.sid, sizeof sid);
  std::array<uint8_t, kEventDetailSize> detail{};
  if (copy.detail) std::memcpy(detail.data(), copy.detail, detail.size());
  std::unique_ptr<ECIX::EventCustomInfo> info;
  if (copy.customInfo) {
    // Without a registered factory `info` stays null: the copy goes without custom information
    // rather than share an object that two owners would delete.
    if (CustomInfoFactory* f = ECIX::FindCustomInfoFactory(copy.customInfo->TypeBase()))
      info = f->Clone(*copy.customInfo);
  }
  HKEY keys[kEventOptionKeys] = {};
  for (size_t i = 0; i < kEventOptionKeys; ++i) {
    // Opening with no subkey gives this wrapper a handle of its own, so each side can close its
    // handle independently; on failure the slot stays 0.
    HKEY reopened = 0;
    if (copy.optionKeys[i] && RegOpenKeyEx(copy.optionKeys[i], nullptr, 0, 0, &reopened) == 0) keys[i] = reopened;
  }

  Clear(false);
  // Brings in the plain values, but also the source's pointers and handles; those the wrapper must
  // own are replaced below, while others such as auxLink and scanContext stay shared.
  block_ = copy;
  for (size_t i = 0; i < kEventOptionKeys; ++i) {
    block_.optionKeys[i] = keys[i];
    keyNotOwned_[i] = false;
  }
  block_.producerLink = nullptr;
  // Queue link and notification text belong to the source's owner.
  block_.next = nullptr;
  block_.messageText = nullptr;
  std::string* owned[kTextCount] = {&sDescription_, &sLogText38_, &sVirusName_, &sLogText31_, &sLogText17_,
                                    &sExtraText_,   &sLogText33_, &sLogText35_, &sSpareText_, &sLogText36_,
                                    &sLogText37_,   &sLogText39_, &sLogText43_, &sLogText44_, &sLogText45_,
                                    &sLogText46_,   &sLogText55_, &sLogText56_, &sLogText58_, &sLogText59_};
  ForEachText(block_, [&](size_t i, char*& field) {
    AssignText(present[i] ? texts[i].c_str() : nullptr, *owned[i], field);
  });
  if (copy.sid) {
    sidCopy_ = sid;
    block_.sid = &sidCopy_;
  } else {
    block_.sid = nullptr;
  }
  if (copy.detail) {
    detailCopy_ = detail;
    block_.detail = detailCopy_.data();
  } else {
    block_.detail = nullptr;
  }
  // The block owns the clone from here on, and Clear deletes it.
  block_.customInfo = info.release();
  return *this;
}

void CEventBlockWrapper::Clear(bool keepData) {
  if (block_.customInfo) {
    std::unique_ptr<ECIX::EventCustomInfo> owned(block_.customInfo);
    block_.customInfo = nullptr;
  }
  for (size_t i = 0; i < kEventOptionKeys; ++i) {
    // A handle marked not owned is only forgotten and stays open for its owner.
    if (block_.optionKeys[i] && !keyNotOwned_[i]) RegCloseKey(block_.optionKeys[i]);
    block_.optionKeys[i] = 0;
    keyNotOwned_[i] = false;
  }
  if (keepData) return;
  std::string* owned[kTextCount] = {&sDescription_, &sLogText38_, &sVirusName_, &sLogText31_, &sLogText17_,
                                    &sExtraText_,   &sLogText33_, &sLogText35_, &sSpareText_, &sLogText36_,
                                    &sLogText37_,   &sLogText39_, &sLogText43_, &sLogText44_, &sLogText45_,
                                    &sLogText46_,   &sLogText55_, &sLogText56_, &sLogText58_, &sLogText59_};
  for (std::string* s : owned) s->clear();
  sidCopy_ = Sid{};
  detailCopy_.fill(0);
  // Also nulls the text fields, which still point into the strings just emptied.
  ZeroBlock();
}

// Releases what the block holds before zeroing it: zeroing first would
// drop the custom information and owned keys without freeing them.
void CEventBlockWrapper::Reset() { Clear(false); }

// An index of 3 or more yields a null key and false. The wrapper keeps its claim on the handle, so
// the caller must not close an owned one.
void CEventBlockWrapper::GetKey(unsigned index, HKEY* key, bool* notOwned) const {
  HKEY k = 0;
  bool n = false;
  if (index < kEventOptionKeys) {
    k = block_.optionKeys[index];
    n = keyNotOwned_[index];
  }
  if (key) *key = k;
  if (notOwned) *notOwned = n;
}

void CEventBlockWrapper::SetKey(unsigned index, HKEY key, bool notOwned) {
  if (index >= kEventOptionKeys) {
    if (key && !notOwned) RegCloseKey(key);
    return;
  }
  HKEY old = block_.optionKeys[index];
  // Storing the same handle again must not close it; such a call merely updates the ownership
  // mark.
  if (old && !keyNotOwned_[index] && old != key) RegCloseKey(old);
  block_.optionKeys[index] = key;
  keyNotOwned_[index] = notOwned;
}

void CEventBlockWrapper::SetSid(const Sid* sid) {
  if (!sid) {
    block_.sid = nullptr;
    return;
  }
  std::memcpy(&sidCopy_, sid, sizeof sidCopy_);
  block_.sid = &sidCopy_;
}

// Reads 184 bytes whatever the caller has, so `detail` must point to at least that many.
void CEventBlockWrapper::SetDetail(const void* detail) {
  if (!detail) {
    block_.detail = nullptr;
    return;
  }
  std::memcpy(detailCopy_.data(), detail, detailCopy_.size());
  block_.detail = detailCopy_.data();
}
