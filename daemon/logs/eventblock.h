// The daemon's event record and the wrapper that owns one together with
// private copies of everything it points to.
//
// An EventBlock lives only in memory: it holds pointers and key handles and
// is never written as bytes. Its text form is the daily log line
// (daemon/logline.h). The members keep the record's documented order; the
// "logValueNN" and "logTextNN" members travel in column NN of that line.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/text/account.h"
#include "base/registry/registry.h"
#include "base/platform/wintypes.h"

namespace ECIX {
class EventCustomInfo;
}
struct SyslogBatch;

// Size tag of every block the daemon builds (a version marker, not sizeof);
// a flat block holds the size of its whole allocation instead.
inline constexpr DWORD kEventBlockSize = 312;
// The engine's scan status copy that `detail` points to: the whole part of
// the report that comes back from the callback (VESCANSTATUSPART).
inline constexpr size_t kEventDetailSize = 184;
inline constexpr size_t kEventOptionKeys = 3;

// Categories.
inline constexpr DWORD kCategoryThreat = 1;
inline constexpr DWORD kCategoryScan = 2;
inline constexpr DWORD kCategoryService = 8;

// Event flags.
inline constexpr DWORD kEventFlagRealTime = 0x40;
inline constexpr DWORD kEventFlagMail = 0x2000;
inline constexpr DWORD kEventFlagFileNode = 0x4000;
inline constexpr DWORD kEventFlagBootRecord = 0x20000;
inline constexpr DWORD kEventFlagMemory = 0x100000;
inline constexpr DWORD kEventFlagAccessDenied = 0x400000;
inline constexpr DWORD kEventFlagLogged = 0x1000000;  // no notification
inline constexpr DWORD kEventFlagTypeSet = 0x2000000;
inline constexpr DWORD kEventFlagBatchBegin = 0x4000000;
inline constexpr DWORD kEventFlagBatchEnd = 0x8000000;
inline constexpr DWORD kEventFlagProcessTerminated = 0x10000000;
inline constexpr DWORD kEventFlagNotifyMark = 0x20000000;
inline constexpr DWORD kEventFlagRemote = 0x40000000;

struct EventBlock {
  // Links heap copies in the notification and alert queues; unused (null)
  // in a block of its own.
  EventBlock* next;
  DWORD size;
  EventBlock* block;  // self, in a flat block only; never owned
  DWORD time;         // seconds since 1970; 0 = now
  DWORD source;       // logger: low half component, high half logger number
  DWORD event;
  DWORD category;
  DWORD logValue30;
  DWORD flags;
  char* description;  // for threats the file path
  char* logText38;    // product version
  char* virusName;
  char* logText31;    // parent
  char* logText17;    // event data
  char* extraText;    // of event type 25
  DWORD firstAction;
  DWORD secondAction;
  DWORD actionTaken;
  DWORD virusType;
  DWORD logValue21;   // access flags
  DWORD logValue14;
  DWORD logValue16;   // event type 25: last check-in time
  DWORD logValue19;   // virus identifier
  DWORD logValue28;
  DWORD logValue18;   // quarantine item number
  DWORD auxValue1;
  DWORD logValue20;
  DWORD logValue22;
  DWORD auxValue2;
  DWORD auxValue3;
  void* detail;       // kEventDetailSize bytes
  DWORD defsRevision;
  WORD defsDay;
  WORD defsMonth;
  WORD defsYear;
  WORD defsSpare;
  DWORD logValue27;
  DWORD auxValue4;
  void* auxLink;      // into the producing scan's data; not owned
  HKEY optionKeys[kEventOptionKeys];
  DWORD actionResult;  // column 52
  DWORD auxValue5;
  char logText15[16];  // rename extension
  void* scanContext;   // not owned
  void* producerLink;  // the producer's; never copied
  Sid* sid;
  char* logText33;     // client group
  char* logText35;     // domain name
  char* spareText;     // column 34 when parsed; never written
  char* logText36;
  char* logText37;     // MAC address
  char* logText39;
  DWORD ipAddress;     // first octet in the low byte
  char* logText43;
  char* logText44;
  char* logText45;
  char* logText46;
  char logText47[12];
  char logText48[12];
  DWORD logValue49;
  DWORD logValue50;
  DWORD logValue51;
  DWORD logValue53;
  int32_t logValue54;
  ECIX::EventCustomInfo* customInfo;
  char* logText55;     // domain GUID
  char* logText56;
  DWORD logValue57;
  char* logText58;
  char* logText59;
  BYTE logByte63;
  // Members of the daemon core beyond the record's fixed part:
  char* messageText;                // 1543-byte notification text, owned by a queued copy
  SyslogBatch** syslogBatchHolder;  // the scan's batch holder; not owned
  SyslogBatch* syslogBatch;         // the batch this block added to
};

// Room of the notification text a queued copy may carry.
inline constexpr size_t kEventMessageTextSize = 1543;

// The event's option keys as a zero-terminated list for the option-key
// reads: the slots in order up to the first empty one.
inline void EventOptionKeyList(const EventBlock* b, HKEY (&keys)[kEventOptionKeys + 1]) {
  size_t n = 0;
  if (b)
    while (n < kEventOptionKeys && b->optionKeys[n]) {
      keys[n] = b->optionKeys[n];
      ++n;
    }
  for (; n <= kEventOptionKeys; ++n) keys[n] = 0;
}

class CEventBlockWrapper {
 public:
  CEventBlockWrapper();
  explicit CEventBlockWrapper(const EventBlock& source);
  CEventBlockWrapper(const CEventBlockWrapper& other);
  CEventBlockWrapper& operator=(const CEventBlockWrapper& other);
  virtual ~CEventBlockWrapper();

  EventBlock& Block() { return block_; }
  const EventBlock& Block() const { return block_; }

  // Deep copy: own texts, sid and detail copies, own key handles (opened
  // again), a clone of the custom information when its type is registered.
  CEventBlockWrapper& Assign(const EventBlock* source);
  // Releases custom information and owned keys; unless keepData, also
  // empties every text and copy and zeroes the block (size 312).
  void Clear(bool keepData = false);
  void Reset();

  void GetKey(unsigned index, HKEY* key, bool* notOwned) const;
  void GetKey0(HKEY* key, bool* notOwned) const { GetKey(0, key, notOwned); }
  void GetKey1(HKEY* key, bool* notOwned) const { GetKey(1, key, notOwned); }
  void GetKey2(HKEY* key, bool* notOwned) const { GetKey(2, key, notOwned); }
  // Closes the slot's former key unless it was marked not owned. For an
  // index above 2 nothing is stored and the key is closed unless not owned.
  void SetKey(unsigned index, HKEY key, bool notOwned);
  void SetKey0(HKEY key, bool notOwned) { SetKey(0, key, notOwned); }
  void SetKey1(HKEY key, bool notOwned) { SetKey(1, key, notOwned); }
  void SetKey2(HKEY key, bool notOwned) { SetKey(2, key, notOwned); }

  // Text setters: a text is copied and the field points at the copy; null
  // leaves the field null; an empty text gives an empty, non-null field.
  void SetDescription(const char* text) { AssignText(text, sDescription_, block_.description); }
  void SetLogText38(const char* text) { AssignText(text, sLogText38_, block_.logText38); }
  void SetVirusName(const char* text) { AssignText(text, sVirusName_, block_.virusName); }
  void SetLogText31(const char* text) { AssignText(text, sLogText31_, block_.logText31); }
  void SetLogText17(const char* text) { AssignText(text, sLogText17_, block_.logText17); }
  void SetExtraText(const char* text) { AssignText(text, sExtraText_, block_.extraText); }
  void SetLogText33(const char* text) { AssignText(text, sLogText33_, block_.logText33); }
  void SetLogText35(const char* text) { AssignText(text, sLogText35_, block_.logText35); }
  void SetSpareText(const char* text) { AssignText(text, sSpareText_, block_.spareText); }
  void SetLogText36(const char* text) { AssignText(text, sLogText36_, block_.logText36); }
  void SetLogText37(const char* text) { AssignText(text, sLogText37_, block_.logText37); }
  void SetLogText39(const char* text) { AssignText(text, sLogText39_, block_.logText39); }
  void SetLogText43(const char* text) { AssignText(text, sLogText43_, block_.logText43); }
  void SetLogText44(const char* text) { AssignText(text, sLogText44_, block_.logText44); }
  void SetLogText45(const char* text) { AssignText(text, sLogText45_, block_.logText45); }
  void SetLogText46(const char* text) { AssignText(text, sLogText46_, block_.logText46); }
  void SetLogText55(const char* text) { AssignText(text, sLogText55_, block_.logText55); }
  void SetLogText56(const char* text) { AssignText(text, sLogText56_, block_.logText56); }
  void SetLogText58(const char* text) { AssignText(text, sLogText58_, block_.logText58); }
  void SetLogText59(const char* text) { AssignText(text, sLogText59_, block_.logText59); }

  void SetSid(const Sid* sid);
  void SetDetail(const void* detail);
  void SetSource(DWORD source) { block_.source = source; }
  void SetLogValue54(int32_t value) { block_.logValue54 = value; }

  static void AssignText(const char* text, std::string& owned, char*& field);

 private:
  void ZeroBlock();

  EventBlock block_;
  bool keyNotOwned_[kEventOptionKeys] = {};
  std::string sDescription_, sLogText38_, sVirusName_, sLogText31_, sLogText17_, sExtraText_;
  std::array<uint8_t, kEventDetailSize> detailCopy_{};
  Sid sidCopy_{};
  std::string sLogText33_, sLogText35_, sSpareText_, sLogText36_, sLogText37_, sLogText39_, sLogText43_,
      sLogText44_, sLogText45_, sLogText46_, sLogText55_, sLogText56_, sLogText58_, sLogText59_;
};
