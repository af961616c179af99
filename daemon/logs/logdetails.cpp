/*
 * Fills gaps in an event block with details of this host, and makes and frees self-contained
 * copies of blocks. GetLogDetails puts heap copies into empty text members and reports them in a
 * mask; handing that mask to FreeLogDetails after use takes out just those texts and leaves the
 * producer's own alone. DuplicateEventBlock instead packs block, identity, detail record and texts
 * into one allocation, so FreeEventBlock releases them together and deals separately with what
 * lives outside it.
 */
#include "daemon/logs/logdetails.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/registry/accountnames.h"
#include "base/registry/reglocale.h"
#include "base/registry/regutil.h"
#include "base/platform/sysinfo.h"
#include "daemon/logs/custominfo.h"
#include "daemon/runtime/debugflags.h"
#include "daemon/runtime/debuglog.h"
#include "daemon/core/fileops.h"

namespace {

constexpr char kProductKeyPath[] = "\\Korvalis Bexguard\\AV";
constexpr DWORD kTagDetails = 0x200003;
constexpr DWORD kDetailsDebugFlags = 0x200001;
constexpr size_t kDetailValueMax = 1023;

bool Tracing() { return (debug[0] & kDetailsDebugFlags) == kDetailsDebugFlags; }

bool HasDetailText(const char* t) { return t && *t; }

// The component is the low word of the source, so 0x10065 counts as 101. GetLogDetails withholds
// this host's MAC address, parent, client group and version from remote events.
bool IsRemote(const EventBlock* b) {
  DWORD component = b->source & 0xffff;
  return component == 101 || component == 102 || (b->flags & kEventFlagRemote);
}

// A string value of the product key, cut to 1023 characters; empty when
// missing or of another type.
std::string ReadProductString(HKEY key, const char* name) {
  std::vector<char> data(4 * (kDetailValueMax + 1), '\0');
  DWORD type = 0, size = DWORD(data.size());
  LONG result = RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
  // A value too long for the first 4096 bytes is read again at its reported size. From 64 MB up it
  // is not, and the error left in result makes the function return an empty text.
  if (result == ERROR_MORE_DATA && size < 64 * 1024 * 1024) {
    data.assign(size_t(size) + 1, '\0');
    size = DWORD(data.size());
    result = RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
  }
  if (result != ERROR_SUCCESS || type != REG_SZ) return {};
  // The stored value may lack a terminator, so the length is bounded by the reported size and the
  // buffer.
  std::string text(data.data(), strnlen(data.data(), std::min<size_t>(size, data.size())));
  if (text.size() > kDetailValueMax) text.resize(kDetailValueMax);
  return text;
}

// "DomainGUID" as 32 upper-case hex digits; empty when missing or all zero.
std::string ReadDomainGuid(HKEY key) {
  BYTE data[64] = {};
  DWORD type = 0, size = sizeof data;
  if (RegQueryValueEx(key, "DomainGUID", nullptr, &type, data, &size) != 0 || type != REG_BINARY || size < 16)
    return {};
  bool zero = true;
  for (int i = 0; i < 16; ++i) zero = zero && data[i] == 0;
  if (zero) return {};
  char text[33];
  // Each step writes two digits and a terminator that the next step overwrites; the last
  // terminator lands in text[32]. A first byte of 10 gives "0A".
  for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02X", data[i]);
  return text;
}

// GetLogDetails dereferences the result unchecked, so a bit it passes to add needs a case here.
char** MemberOfBit(EventBlock* b, DWORD bit) {
  switch (bit) {
    case kDetailSpareText: return &b->spareText;
    case kDetailDomain: return &b->logText35;
    case kDetailClientGroup: return &b->logText33;
    case kDetailMacAddress: return &b->logText37;
    case kDetailLogText36: return &b->logText36;
    case kDetailParent: return &b->logText31;
    case kDetailProductVersion: return &b->logText38;
    case kDetailEventData: return &b->logText17;
    case kDetailDomainGuid: return &b->logText55;
    case kDetailLogText58: return &b->logText58;
    default: return nullptr;
  }
}

}  // namespace

// The members named by the mask must be heap texts of their own, as strdup in GetLogDetails makes
// them. A text inside a flat copy is part of a larger allocation and cannot be freed alone.
DWORD FreeLogDetails(EventBlock* block, DWORD mask) {
  if (!block || !mask) return 0x2000000b;
  for (DWORD bit = 1; bit <= kDetailLogText58; bit <<= 1) {
    if (!(mask & bit)) continue;
    if (char** member = MemberOfBit(block, bit)) {
      std::free(*member);
      *member = nullptr;
    }
  }
  return 0;
}

DWORD GetLogDetails(EventBlock* block, DWORD* mask) {
  if (!block || !mask) return 0x2000000b;
  *mask = 0;
  HKEY key = GetMainKey();
  bool opened = false;
  if (!key) {
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kProductKeyPath, 0, 0, &key) != 0) return 0x20000025;
    opened = true;
  }
  const bool remote = IsRemote(block);
  // Events 1 to 70 carry the parent in logText31; above 70 it goes into logText17 instead, and
  // event 0 gets neither.
  const bool ordinary = block->event >= 1 && block->event <= 70;
  bool failed = false;
  // Adds a copy of the text as the member of the bit; once memory ran short
  // nothing more is added.
  auto add = [&](DWORD bit, const std::string& text, const char* what) {
    if (failed || text.empty()) return;
    char* copy = strdup(text.c_str());
    if (!copy) {
      failed = true;
      return;
    }
    *MemberOfBit(block, bit) = copy;
    *mask |= bit;
    if (Tracing()) Real_dprintfTagged(kTagDetails, 0, "Added %s to the event block: %s\n", what, copy);
  };

  if (!HasDetailText(block->logText37) && !remote) {
    char mac[kMacAddressTextSize] = {};
    GetMacAddress(mac, sizeof mac);
    add(kDetailMacAddress, mac, "MAC Address");
  }
  // Domain name and domain GUID are filled in for remote events too, unlike the other details.
  if (!HasDetailText(block->logText35)) add(kDetailDomain, ReadProductString(key, "DomainName"), "Domain");
  if (ordinary && !HasDetailText(block->logText31) && !remote)
    add(kDetailParent, ReadProductString(key, "Parent"), "Parent");
  if (block->event > 70 && !HasDetailText(block->logText17) && !remote)
    add(kDetailEventData, ReadProductString(key, "Parent"), "EventData(using for Parent)");
  if (!HasDetailText(block->logText33) && !remote)
    add(kDetailClientGroup, ReadProductString(key, "ClientGroup"), "Client Group");
  if (!remote && !HasDetailText(block->logText38) && ordinary) add(kDetailProductVersion, kEventProductVersion, "product");
  if (!HasDetailText(block->logText55)) add(kDetailDomainGuid, ReadDomainGuid(key), "Domain GUID");
  if (opened) RegCloseKey(key);

  if (failed) {
    if (Tracing()) Real_dprintfTagged(kTagDetails, 0, "Cannot allocate memory in GetLogDetails()\n");
    FreeLogDetails(block, *mask);
    *mask = 0;
    return 0x20000002;
  }
  return 0;
}

namespace {

// The texts a flat copy carries.
char* EventBlock::*const kCopiedTexts[] = {
    &EventBlock::description, &EventBlock::virusName, &EventBlock::logText17, &EventBlock::logText31,
    &EventBlock::extraText,   &EventBlock::logText33, &EventBlock::spareText, &EventBlock::logText36,
    &EventBlock::logText35,   &EventBlock::logText37, &EventBlock::logText38, &EventBlock::logText39,
    &EventBlock::logText43,   &EventBlock::logText44, &EventBlock::logText45, &EventBlock::logText46,
    &EventBlock::logText56,   &EventBlock::logText58, &EventBlock::logText55, &EventBlock::logText59,
};

}  // namespace

DWORD DuplicateEventBlock(const EventBlock* source, EventBlock** copy) {
  if (!copy) return 0x2000000b;
  *copy = nullptr;
  if (!source) return 0x2000000b;

  // This sum must match the copying below item for item, or the cursor would run past the
  // allocation. A text "abc" adds 4 bytes, an empty one 1, a null one none.
  size_t total = sizeof(EventBlock) + sizeof(Sid);
  if (source->detail) total += kEventDetailSize;
  for (auto member : kCopiedTexts)
    if (source->*member) total += std::strlen(source->*member) + 1;

  auto* raw = static_cast<char*>(std::calloc(1, total));
  if (!raw) return 0x20000002;
  std::unique_ptr<char, decltype(&std::free)> guard(raw, &std::free);

  // Cloned before the block is built, so a failure here only has to give back the raw memory,
  // which guard does. Without a factory for the type the copy simply has no custom information.
  std::unique_ptr<ECIX::EventCustomInfo> info;
  if (source->customInfo) {
    try {
      if (CustomInfoFactory* f = ECIX::FindCustomInfoFactory(source->customInfo->TypeBase()))
        info = f->Clone(*source->customInfo);
    } catch (const std::bad_alloc&) {
      return 0x20000002;
    }
  }

  // Copies the pointers as they are; until the lines below redirect or clear them, they still
  // refer to the source's data.
  auto* b = new (raw) EventBlock(*source);
  char* cursor = raw + sizeof(EventBlock);
  b->sid = reinterpret_cast<Sid*>(cursor);
  cursor += sizeof(Sid);
  if (source->sid)
    std::memcpy(b->sid, source->sid, sizeof(Sid));
  else
    InitServiceSid(b->sid);
  UserIdentityToText(b->sid);
  if (source->detail) {
    std::memcpy(cursor, source->detail, kEventDetailSize);
    b->detail = cursor;
    cursor += kEventDetailSize;
  }
  for (auto member : kCopiedTexts) {
    if (!(source->*member)) continue;
    size_t length = std::strlen(source->*member) + 1;
    std::memcpy(cursor, source->*member, length);
    b->*member = cursor;
    cursor += length;
  }
  // Opening without a subkey gives the copy its own handle, so freeing the copy leaves the
  // source's open. A failed open leaves 0 and does not fail the copy.
  for (int i = 0; i < 2; ++i) {
    HKEY reopened = 0;
    b->optionKeys[i] = 0;
    if (source->optionKeys[i] && RegOpenKeyEx(source->optionKeys[i], nullptr, 0, 0, &reopened) == 0)
      b->optionKeys[i] = reopened;
  }
  b->next = nullptr;
  b->size = DWORD(total);
  b->block = b;
  b->scanContext = nullptr;
  b->producerLink = nullptr;
  b->messageText = nullptr;
  b->syslogBatch = nullptr;
  b->syslogBatchHolder = nullptr;
  b->customInfo = info.release();
  guard.release();
  *copy = b;
  return 0;
}

// Meant for blocks from DuplicateEventBlock or ParseLogLine. Details that GetLogDetails added to
// such a block are separate allocations and must go through FreeLogDetails first, or they leak.
DWORD FreeEventBlock(EventBlock* block) {
  if (!block) return 0;
  std::free(block->messageText);
  block->messageText = nullptr;
  for (int i = 0; i < 2; ++i)
    if (block->optionKeys[i]) RegCloseKey(block->optionKeys[i]);
  // The local pointer takes over the object and deletes it on return, so it does not depend on the
  // block freed below.
  std::unique_ptr<ECIX::EventCustomInfo> info(block->customInfo);
  block->customInfo = nullptr;
  std::free(block);
  return 0;
}

void FreeEventChain(EventBlock* first) {
  while (first) {
    EventBlock* next = first->next;
    FreeEventBlock(first);
    first = next;
  }
}
