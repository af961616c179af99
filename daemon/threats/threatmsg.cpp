/*
 * Turns logged threat events into text and shows them to the user. Other threads hand events to
 * QueueDoEvent, which links them into a list under one mutex and starts a worker on first use; the
 * worker takes the whole list, filters it by settings, builds a notification for each event that
 * passes, broadcasts it and frees the block. The text functions map codes of an event to message
 * numbers and are shared by the notification and the template expansion. The queue owns a block
 * once it is handed over, and the semaphore exists only while the worker may use it.
 */
#include "daemon/threats/threatmsg.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "base/registry/accountnames.h"
#include "base/platform/clock.h"
#include "base/registry/regutil.h"
#include "base/threads/semaphores.h"
#include "base/platform/waitclock.h"
#include "daemon/runtime/debugflags.h"
#include "daemon/runtime/debuglog.h"
#include "daemon/logs/logdetails.h"
#include "daemon/core/messages.h"
#include "daemon/runtime/namedthreads.h"
#include "daemon/core/startup.h"
#include "daemon/core/utility.h"

namespace {

// Message numbers.
constexpr DWORD kMsgInvalidLogger = 1012;
constexpr DWORD kMsgDefaultMessageText = 1024;
// An action's name is this number plus its code: 3 gives 1081 (delete) and 5 gives 1083 (clean).
// Codes above 6 would run into messages that are no action names, as 7 gives 1085.
constexpr DWORD kMsgActionNameBase = 1078;
constexpr DWORD kMsgDelete = 1081;
constexpr DWORD kMsgClean = 1083;
constexpr DWORD kMsgUndefinedEvent = 1085;
constexpr DWORD kMsgTaken14 = 1086;
constexpr DWORD kMsgTaken16 = 1087;
constexpr DWORD kMsgCleanByDeletion = 1089;
constexpr DWORD kMsgContainerRebuilt = 1763;
constexpr DWORD kMsgAccessDenied = 1091;
constexpr DWORD kMsgAccessAllowed = 1092;
constexpr DWORD kMsgSucceeded = 1093;
constexpr DWORD kMsgFailed = 1094;
constexpr DWORD kMsgProcessTerminated = 1095;
constexpr DWORD kMsgThreatPrefix = 1098;
constexpr DWORD kMsgInfected = 1525;
constexpr DWORD kMsgDeleted = 1597;
constexpr DWORD kMsgStringOverflow = 1869;

constexpr size_t kWorkTemplateMax = 1542;
// An expansion whose counted length reaches this number is replaced by the overflow message, so
// 1543 is the largest that passes.
constexpr size_t kExpansionLimit = 1544;
constexpr int kTemplateSlots = 14;
constexpr size_t kCustomMessageSize = 1543;
constexpr size_t kThreatTextSize = 192;
constexpr size_t kScanTypeSize = 128;
constexpr size_t kLoggerNameSize = 64;
constexpr size_t kTimeTextMax = 63;
constexpr size_t kDomainPrefixMax = 112;

// Turns a null text into an empty one, so callers can join results freely.
std::string Msg(DWORD number) {
  const char* t = GetMessageString(number);
  return t ? t : "";
}

bool HasMessageText(const char* t) { return t && *t; }

// The size counts the terminator as in a char buffer: a size of 192 leaves at most 191 characters.
std::string Bounded(const std::string& s, size_t size) { return size ? s.substr(0, size - 1) : std::string(); }

// Cuts the text to fit and always terminates it; with a null output or a size of 0 it does
// nothing.
void CopyOut(char* output, size_t size, const std::string& text) {
  if (!output || size == 0) return;
  size_t n = std::min(text.size(), size - 1);
  std::memcpy(output, text.data(), n);
  output[n] = '\0';
}

DWORD LoggerMessage(DWORD code) {
  switch (code) {
    case 0: return 1000;
    case 1: return 1001;
    case 2: return 1002;
    case 3: return 1003;
    case 6: return 1004;
    case 7: return 1005;
    case 8: return 1011;
    case 9: return 1009;
    case 10: return 1010;
    case 11: return 1707;
    case 13: return 1725;
    case 101: return 1007;
    case 102: return 1008;
    default: return kMsgInvalidLogger;
  }
}

// Event names of the template token ~E; number 0 is the table's bad message.
DWORD TemplateEventMessage(DWORD type) {
  switch (type) {
    case 1: return 1101;
    case 5: return 1096;
    case 10: return 1099;
    case 11: return 1100;
    case 46:
    case 51: return 1097;
    default: return 0;
  }
}

// Event names of the tray notification.
DWORD TrayEventMessage(DWORD type) {
  DWORD m = TemplateEventMessage(type);
  return m ? m : kMsgUndefinedEvent;
}

// Several bits may be set and the first match in this order wins: 0x3 gives 1105 because 0x2 is
// asked before 0x1. The result 0 means that there is no text.
DWORD AccessMessage(DWORD access) {
  if (access & 0x200) return 1104;
  if (access & 0x2) return 1105;
  if (access & 0x1) return 1106;
  if (access & 0x4) return 1107;
  if (access & 0x2000000) return 1524;
  return 0;
}

// Just clean, clean by deletion and delete have their own word; other outcomes, quarantine among
// them, take the text kMsgInfected.
DWORD ShortActionMessage(DWORD taken) {
  switch (taken) {
    case 5: return kMsgClean;
    case 19: return kMsgCleanByDeletion;
    case 3: return kMsgDeleted;
    default: return kMsgInfected;
  }
}

// ctime_r ends its text with a line feed, which is removed so that the time can stand inside a
// line.
std::string TimeText(DWORD seconds) {
  time_t t = time_t(seconds);
  char buffer[64] = {};
  if (!ctime_r(&t, buffer)) return {};
  std::string s(buffer, strnlen(buffer, kTimeTextMax));
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The search goes on behind the inserted text, so a replacement is never replaced again. The
// pattern must not be empty, because the loop would not end.
std::string ReplaceText(std::string text, const std::string& pattern, const std::string& replacement) {
  size_t pos = 0;
  while ((pos = text.find(pattern, pos)) != std::string::npos) {
    text.replace(pos, pattern.size(), replacement);
    pos += replacement.size();
  }
  return text;
}

// ---- Notification queue -----------------------------------------------------

std::mutex g_queueMutex;
EventBlock* g_queueHead = nullptr;            // newest first
PosixSemaphore* g_queueSemaphore = nullptr;  // exists while the thread runs

// Detaches the whole list in one step, so the worker can show and free the events without holding
// the mutex and callers are not blocked meanwhile.
EventBlock* TakeQueue() {
  std::lock_guard<std::mutex> lock(g_queueMutex);
  EventBlock* batch = g_queueHead;
  g_queueHead = nullptr;
  return batch;
}


// Sleeps in short steps so that a stopping service is noticed at once.
void SleepWhileRunning(DWORD milliseconds) {
  // The last step is shortened to the rest: 250 ms is slept as 100, 100 and 50.
  for (DWORD slept = 0; slept < milliseconds && SystemRunning; slept += 100)
    Sleep(std::min<DWORD>(100, milliseconds - slept));
}

// Decides whether the user sees the event. As a side effect the event gets kEventFlagNotifyMark
// when the "Type" setting is not 0, even if it is then not shown.
bool ShouldShow(EventBlock* e) {
  if (GetRegDword(GetMainKey(), "Type", 0) != 0) e->flags |= kEventFlagNotifyMark;
  if ((e->flags & kEventFlagLogged) || e->event < 1 || e->event > 70) return false;
  HKEY keys[kEventOptionKeys + 1];
  EventOptionKeyList(e, keys);
  if (GetRegDwordFromKeys(keys, "MessageBox", 0) == 0) return false;
  // Selective events must also be named by one of the three settings below. Not selective are
  // event 5 without logText38, event 51 and events with action 14, for which "MessageBox" alone is
  // enough.
  const bool selective =
      ((e->event == 5 && HasMessageText(e->logText38)) || (e->event != 5 && e->event != 51)) && e->actionTaken != 14;
  if (!selective) return true;
  for (const char* name : {"NotifyEventA", "NotifyEventB", "NotifyEventC"}) {
    DWORD wanted = GetRegDwordFromKeys(keys, name, 0);
    // A value of 0 means that the setting names no event.
    if (wanted != 0 && wanted == e->event) return true;
  }
  return false;
}

}  // namespace

// Takes over the block: it is either linked into the queue or freed here, so the caller must not
// use it afterwards. The result is 0 in every case.
DWORD QueueDoEvent(EventBlock* event) {
  if (!event) return 0;
  std::lock_guard<std::mutex> lock(g_queueMutex);
  // Tested under the lock. Once the service stops, a block is freed at once, as the worker might
  // not look at the queue again.
  if (!SystemRunning) {
    FreeEventBlock(event);
    return 0;
  }
  event->next = g_queueHead;
  g_queueHead = event;
  // The missing semaphore is the sign that no worker runs. Test and start happen under the same
  // lock, so two callers cannot start two workers.
  if (!g_queueSemaphore) {
    g_queueSemaphore = CreatePosixSemaphore(0);
    if (g_queueSemaphore) {
      if (StartNamedThread(DoEventsThread, nullptr, "WDN Do Events") == kNoThread) {
        // Without a worker the semaphore is removed again. The event stays queued, and the next
        // call tries to start the thread once more.
        DestroyPosixSemaphore(g_queueSemaphore);
        g_queueSemaphore = nullptr;
      } else {
        Sleep(50);
      }
    }
  }
  // Posted under the lock: the thread destroys the semaphore under it too.
  if (g_queueSemaphore) PostPosixSemaphore(g_queueSemaphore);
  return 0;
}

void DoEventsThread(void*) {
  GetCommonKey();
  EventThreadRunning = true;
  // Gives the tray connection up to ten steps to become ready and then goes on without it, so the
  // queue is not held up for good.
  for (int i = 0; i < 10 && SystemRunning && !TrayTransportReady(); ++i)
    SleepWhileRunning(kor::ScaledMilliseconds(1000));

  PosixSemaphore* semaphore;
  {
    std::lock_guard<std::mutex> lock(g_queueMutex);
    // QueueDoEvent stores the pointer before it starts this thread and holds the lock while doing
    // so, so the value read here is set.
    semaphore = g_queueSemaphore;
  }
  while (SystemRunning) {
    // The timeout lets the loop notice a stop, and look at the queue, even when nobody posts.
    WaitPosixSemaphore(semaphore, kor::ScaledMilliseconds(1000));
    if (!SystemRunning) break;
    // One wake-up may empty the queue for several posts; a later wake-up then finds a null batch
    // and does nothing. Within a batch the newest event is handled first.
    EventBlock* batch = TakeQueue();
    for (EventBlock* e = batch; e;) {
      // Read before the block is freed, since the link lies inside it. Events that are not shown
      // are freed as well.
      EventBlock* next = e->next;
      if (SystemRunning && ShouldShow(e)) ShowThreatMessage(e);
      FreeEventBlock(e);
      e = next;
    }
  }

  EventBlock* left;
  {
    // Emptying the list and destroying the semaphore form one step under the lock. A caller
    // therefore finds either a live semaphore or null, never a destroyed one.
    std::lock_guard<std::mutex> lock(g_queueMutex);
    left = g_queueHead;
    g_queueHead = nullptr;
    DestroyPosixSemaphore(g_queueSemaphore);
    g_queueSemaphore = nullptr;
  }
  // The remaining events are freed without being shown, after the lock has been given up.
  FreeEventChain(left);
  EventThreadRunning = false;
}

// ---- Texts ------------------------------------------------------------------

char* GetLoggerName(char* output, size_t size, DWORD code) {
  // Only the low byte selects the name, but an unknown logger is shown with its full code: 300 has
  // the low byte 44, which has no name, and so ends with " : (300)".
  DWORD message = LoggerMessage(code & 0xff);
  std::string name = Msg(message);
  if (message == kMsgInvalidLogger) name += " : (" + std::to_string(code) + ")";
  CopyOut(output, size, name);
  return output;
}

// A forwarded event names both the forwarder and the logger in the high word: 196709 is 3 * 65536
// + 101, so the names of 101 and 3 are joined by a colon.
std::string ScanTypeText(DWORD logger) {
  char a[kLoggerNameSize], b[kLoggerNameSize], whole[kScanTypeSize];
  DWORD low = logger & 0xff;
  if (low == 101 || low == 102) {
    GetLoggerName(a, sizeof a, low);
    GetLoggerName(b, sizeof b, logger >> 16);
    return Bounded(std::string(a) + ":" + b, kScanTypeSize);
  }
  GetLoggerName(whole, sizeof whole, logger);
  return whole;
}

DWORD makePartialAction(DWORD first) {
  switch (first) {
    case 1: return 1049;
    case 3: return 1050;
    case 5: return 1051;
    default: return 1053;
  }
}

// Compares the action taken with the two configured ones to say what happened. The order of the
// branches matters, because one outcome can fit several of them and the first match gives the
// text. A null event is treated as an all-zero one.
char* CMakeActionString(char* output, const EventBlock* e) {
  static const EventBlock kEmpty{};
  if (!e) e = &kEmpty;
  auto name = [](DWORD n) { return Msg(kMsgActionNameBase + n); };
  const DWORD flags = e->flags, first = e->firstAction, second = e->secondAction, taken = e->actionTaken;
  std::string text;
  if (e->event == 1) {
    text = Msg(kMsgAccessDenied);
  } else {
    std::string status;
    // The status tells whether access was denied or allowed, which applies only to real-time
    // events that are not mail. Others mention a terminated process or have no status.
    if ((flags & kEventFlagMail) || !(flags & kEventFlagRealTime))
      status = (flags & kEventFlagProcessTerminated) ? Msg(kMsgProcessTerminated) : "";
    else
      status = Msg((flags & kEventFlagAccessDenied) ? kMsgAccessDenied : kMsgAccessAllowed);
    // The separator is left out together with an empty status, so no text ends in a stray colon.
    const std::string sep = status.empty() ? "" : " : ";
    const std::string ok = Msg(kMsgSucceeded), bad = Msg(kMsgFailed);
    auto succeeded = [&](const std::string& action) { return action + " " + ok + sep + status; };
    if (taken == 14) {
      text = Msg(kMsgTaken14);
    } else if (taken == 16) {
      text = Msg(kMsgTaken16);
    } else if (taken == 4 && e->logValue57 != 0 && e->logText17 &&
               std::strcmp(e->logText17, kContainerRebuiltText) == 0) {
      // A container's summary whose rebuilt form replaced the file: its
      // members' lines carry the actions; the container itself was rebuilt,
      // whichever configured action (a second action of Leave Alone too)
      // matches the 4 it is logged with.
      text = Msg(kMsgContainerRebuilt) + sep + status;
    } else if (taken == first) {
      text = succeeded(name(first));
    } else if (taken == 5 && first == 6) {
      // A macro removal may be recorded as a clean (5). When removal was the first action, the
      // text names it and not the clean.
      text = succeeded(name(6));
    } else if (taken == 19 && (first == 5 || second == 5)) {
      // Asked before the comparison with the second action, so a configured clean that ended in
      // deletion gets its own wording.
      text = succeeded(Msg(kMsgCleanByDeletion));
    } else if (taken == second || (taken == 5 && second == 6)) {
      text = succeeded(name(second));
    } else if ((flags & kEventFlagRealTime) && taken == 3) {
      // The deletion matches neither configured action here, so the text reports both as failed
      // and then the delete as done.
      text = name(first) + " " + bad + " : " + name(second) + " " + bad + " : " + Msg(kMsgDelete) + " " + ok + sep +
             status;
    } else if (taken == 15 && first != 4 && second == 4) {
      // Outcome 15 is described by the first action alone, and only when the second one is Leave
      // Alone.
      text = Msg(makePartialAction(first));
    } else if (taken == 19) {
      text = succeeded(Msg(kMsgCleanByDeletion));
    } else if (taken == 4 && e->logValue57 != 0) {
      // A container's summary whose members' lines carry the actions:
      // nothing was left to do to the container itself.
      text = succeeded(name(4));
    } else if (taken == 1 || taken == 2 || taken == 3 || taken == 5 || taken == 6) {
      // An outcome that matches neither configured action (a container's
      // summary, a first action set back by the rate rule) was still carried
      // out: the text says what happened, never that it failed.
      text = succeeded(name(taken));
    } else {
      // No known outcome matched, so both configured actions are reported as failed.
      text = name(first) + " " + bad + " : " + name(second) + " " + bad + sep + status;
    }
  }
  // The output must have room for kActionStringSize bytes; a longer text is cut.
  CopyOut(output, kActionStringSize, text);
  return output;
}

// First picks the message of the short form, then exchanges it for the long form if that is
// wanted. A plain clean (5) gives 1068, which becomes 1041, or 1042 when a process was terminated.
DWORD GetActionDescription(DWORD f, DWORD s, DWORD t, bool shortForm, bool terminated) {
  DWORD m;
  switch (t) {
    case 1: m = 1054; break;
    case 3:
    case 19: m = 1061; break;
    case 4: m = 1073; break;
    case 5: m = 1068; break;
    case 6: m = 1071; break;
    case 15:
      // For outcome 15 either configured action may decide, and quarantine is asked before delete
      // and clean: with 5 and 1 the result is 1049.
      if (s == 1 || f == 1)
        m = 1049;
      else if (s == 3 || f == 3)
        m = 1050;
      else if (s == 5 || f == 5)
        m = 1051;
      else if (f == 9 || f == 11 || s == 9 || s == 10 || s == 11 || f == 10)
        m = 1052;
      else
        m = 1053;
      break;
    default: m = 1075; break;
  }
  // Only 1054 to 1074 have a long form. The partial results 1049 to 1053 and the fallback 1075 are
  // returned as they are.
  if (shortForm || m < 1054 || m > 1074) return m;
  switch (m) {
    case 1054: return terminated ? 1026 : 1054;
    case 1068: return terminated ? 1042 : 1041;
    case 1071: return 1045;
    case 1073: return 1047;
    default: return terminated ? 1034 : 1033;
  }
}

// The first match wins, so a quarantined file is shown at the quarantine text even when the event
// also carries the file-node flag.
char* GetLocationText(char* output, const EventBlock* e) {
  static const EventBlock kEmpty{};
  if (!e) e = &kEmpty;
  std::string text;
  if (e->flags & kEventFlagMail) {
    text = Msg(1547);
  } else if (e->actionTaken == 1) {
    text = Msg(1548);
  } else if (e->flags & kEventFlagBootRecord) {
    text = Msg(1549);
  } else if (e->flags & kEventFlagMemory) {
    text = Msg(1550);
  } else if (e->flags & kEventFlagFileNode) {
    std::string path = e->description ? e->description : "";
    size_t slash = path.rfind('/');
    // Keeps the folder: "/a/b.exe" gives "/a". A description without a slash is shown whole.
    text = slash == std::string::npos ? path : path.substr(0, slash);
  } else {
    text = Msg(1551);
  }
  CopyOut(output, kLocationTextSize, text);
  return output;
}

// ---- Templates ----------------------------------------------------------------

namespace {

struct Names {
  std::string user, computer, domainPrefix;
};

// Looks the names up once for a template, since more than one token may need them. The domain
// prefix is cut to 112 characters and ends in a backslash, so it can stand directly before the
// user name.
Names EventNames(const EventBlock* e) {
  char user[kSidNameBufferSize] = {}, computer[kSidNameBufferSize] = {}, extra[kSidExtraBufferSize] = {};
  GetUserIdentityNames(e->sid, user, computer, extra);
  Names n{user, computer, {}};
  if (HasMessageText(e->logText35)) n.domainPrefix = std::string(e->logText35, strnlen(e->logText35, kDomainPrefixMax)) + "\\";
  return n;
}

std::string TokenText(char token, const EventBlock* e, const Names& names, int flag) {
  char buffer[kLocationTextSize];
  switch (token) {
    case 'A': return CMakeActionString(buffer, e);
    case 'B': {
      const char* storage = e->scanContext ? ScanContextStorageName(e) : nullptr;
      return storage ? storage : "";
    }
    case 'C': return GetLocationText(buffer, e);
    case 'E': return Msg(TemplateEventMessage(e->event));
    case 'F': {
      // The base name comes from the scan context; without one, the event's whole description is
      // used.
      const char* base = e->scanContext ? ScanContextNodeBaseName(e) : nullptr;
      if (base) return base;
      return e->description ? e->description : "";
    }
    case 'L': return ScanTypeText(e->source);
    case 'N': return names.domainPrefix + names.user;
    case 'P': return e->description ? e->description : "";
    case 'R': {
      DWORD m = AccessMessage(e->logValue21);
      return m ? Msg(m) : "";
    }
    case 'S': return names.computer;
    case 'T': return TimeText(e->time);
    case 'V': return Bounded(Msg(kMsgThreatPrefix) + (e->virusName ? e->virusName : ""), kThreatTextSize);
    case 'Y':
      return Msg(GetActionDescription(e->firstAction, e->secondAction, e->actionTaken, flag != 0,
                                      (e->flags & kEventFlagProcessTerminated) != 0));
    case 'Z': return Msg(ShortActionMessage(e->actionTaken));
    default: return "";
  }
}

// strchr also finds the terminating zero, so a zero character has to be excluded first. The
// letters must stay the same as the cases of TokenText; one missing here would remain literal
// text.
bool IsTokenLetter(char c) { return c && std::strchr("ABCEFLNPRSTVYZ", c) != nullptr; }

}  // namespace

// Replaces tokens such as ~P by values of the event. It returns 0 when the output is finished, by
// the storage or here, and 1 when there is no output buffer or the template is empty.
int ExpandMessageTemplate(char* output, size_t size, const char* messageTemplate, const EventBlock* event, int flag) {
  static const EventBlock kEmpty{};
  if (!event) event = &kEmpty;
  // The storage is asked first; when it returns 0, it has dealt with the template and nothing else
  // is done.
  if (OfferTemplateToStorage(output, size, messageTemplate, event, flag) == 0) return 0;
  if (!output || size == 0) return 1;
  const Names names = EventNames(event);
  const std::string source = messageTemplate ? messageTemplate : "";
  // The template goes through the output buffer, so a small buffer shortens the template itself
  // before its tokens are looked for.
  CopyOut(output, size, source);
  if (source.empty()) return 1;

  // The template as the output holds it, cut to the work buffer.
  std::string work(output, std::min(std::strlen(output), kWorkTemplateMax));

  // Literal pieces with a token after each but the last. The template's own
  // text, percent signs included, stays literal.
  std::vector<std::string> literals(1);
  std::vector<char> tokens;
  size_t pos = 0;
  while (pos < work.size()) {
    size_t tilde = work.find('~', pos);
    // Stops at the last tilde, after 14 tokens, or at a tilde that ends the text; what is left
    // stays literal.
    if (tilde == std::string::npos || int(tokens.size()) == kTemplateSlots || tilde + 1 >= work.size()) {
      literals.back() += work.substr(pos);
      break;
    }
    literals.back() += work.substr(pos, tilde - pos);
    // Tokens may be written in lower case: ~p is the same as ~P.
    char letter = char(std::toupper(static_cast<unsigned char>(work[tilde + 1])));
    if (IsTokenLetter(letter)) {
      tokens.push_back(letter);
      literals.emplace_back();
    } else {
      // An unknown pair is kept and skipped as a whole. In "~~A" the two tildes form such a pair,
      // so the A stays plain text.
      literals.back() += work.substr(tilde, 2);
    }
    pos = tilde + 2;
  }
  // "\n" becomes a line feed and a doubled backslash a single one. A token
  // never starts or ends such a pair, so each piece is done on its own.
  size_t workLength = 2 * tokens.size();
  for (std::string& piece : literals) {
    // Done before the values are put in, so a backslash in a path or domain name is left
    // untouched.
    piece = ReplaceText(ReplaceText(piece, "\\n", "\n"), "\\\\", "\\");
    workLength += piece.size();
  }
  std::vector<std::string> values;
  size_t valueLength = 0;
  for (char t : tokens) {
    values.push_back(TokenText(t, event, names, flag));
    valueLength += values.back().size();
  }
  if (workLength + valueLength >= kExpansionLimit) {
    // An expansion that is too long is replaced completely by the overflow message, not cut, and
    // still counts as finished.
    CopyOut(output, size, Msg(kMsgStringOverflow));
    return 0;
  }
  std::string result = literals[0];
  for (size_t i = 0; i < values.size(); ++i) result += values[i] + literals[i + 1];
  CopyOut(output, size, result);
  return 0;
}

// ---- Notification -------------------------------------------------------------

ThreatNotification BuildThreatNotification(const EventBlock* e) {
  static const EventBlock kEmpty{};
  if (!e) e = &kEmpty;
  ThreatNotification n;
  n.time = e->time;
  n.scanType = ScanTypeText(e->source);
  n.event = Msg(TrayEventMessage(e->event));
  n.threat = Bounded(Msg(kMsgThreatPrefix) + (e->virusName ? e->virusName : ""), kThreatTextSize);
  n.file = e->description ? e->description : "";
  char buffer[kLocationTextSize];
  n.location = GetLocationText(buffer, e);
  char user[kSidNameBufferSize] = {}, computer[kSidNameBufferSize] = {}, extra[kSidExtraBufferSize] = {};
  GetUserIdentityNames(e->sid, user, computer, extra);
  n.computer = computer;
  n.user = user;
  n.action = CMakeActionString(buffer, e);
  // The notification asks for the short form, so the message number is not exchanged for its long
  // form.
  n.actionDescription = Msg(GetActionDescription(e->firstAction, e->secondAction, e->actionTaken, true,
                                                 (e->flags & kEventFlagProcessTerminated) != 0));
  HKEY keys[kEventOptionKeys + 1];
  EventOptionKeyList(e, keys);
  std::vector<char> custom(kCustomMessageSize, '\0');
  // The first option key with a "MessageText" gives the custom text; without one, message 1024 is
  // used.
  GetRegStringFromKeys(keys, "MessageText", custom.data(), DWORD(custom.size()), Msg(kMsgDefaultMessageText).c_str());
  // Makes sure that the buffer ends in a zero before it is read as a string.
  custom.back() = '\0';
  n.customMessage = custom.data();
  return n;
}

void ShowThreatMessage(const EventBlock* e) {
  ThreatNotification n = BuildThreatNotification(e);
  // The flag controls only the debug output; the broadcast below takes place either way.
  if (debug[0].load() & 0x1)
    Real_dprintf(
        "StartBox:--------------------------------------------------------------------\n"
        "Date:       %d\nScanType:   %s\nEvent:      %s\nThreat:     %s\nFile:       %s\nLocation:   %s\n"
        "Computer:   %s\nUser:       %s\nAction:     %s\nActionDesc: %s\nCustomMsg:  %s\n"
        "-----------------------------------------------------------------------------\n",
        int(n.time), n.scanType.c_str(), n.event.c_str(), n.threat.c_str(), n.file.c_str(), n.location.c_str(),
        n.computer.c_str(), n.user.c_str(), n.action.c_str(), n.actionDescription.c_str(), n.customMessage.c_str());
  BroadcastThreatNotification(n);
}
