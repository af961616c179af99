/*
 * Filters, formats and delivers trace lines, and turns handles and engine information numbers into
 * text. The query and the delivery both look up the current handle's hook anew on each call, so a
 * line is dropped when there is no handle, trace routine or mask pointer. Handle texts live in
 * per-thread storage; the label table is constant.
 */
#include "daemon/engine/enginetrace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "daemon/engine/vehandle.h"

bool VeTraceEnabled() {
  VeHandleRecord* h = VeCurrentHandle();
  if (!h || !h->hook.trace || !h->hook.debugFlags) return false;
  return (__atomic_load_n(h->hook.debugFlags, __ATOMIC_RELAXED) & kTraceSelectMask) != 0;
}

void VeTrace(uint32_t flags, const char* format, ...) {
  if (!(flags & kTraceSelectMask)) return;
  VeHandleRecord* h = VeCurrentHandle();
  if (!h || !h->hook.trace || !h->hook.debugFlags) return;
  uint32_t mask = __atomic_load_n(h->hook.debugFlags, __ATOMIC_RELAXED);
  // A bit outside the select mask never delivers a line: 0x20000018 passes a mask of 0x20000000
  // but not one of 0x00000018.
  if (!(flags & mask & kTraceSelectMask)) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n < 0) return;
  // The length is measured anew because vsnprintf returns the untruncated length, which can exceed
  // the buffer.
  size_t len = std::strlen(line);
  // A line cut at 1023 characters has no room left and goes out without a newline.
  if (!(flags & kTraceNoNewline) && (len == 0 || line[len - 1] != '\n') && len < sizeof line - 1) {
    line[len] = '\n';
    line[len + 1] = '\0';
  }
  // Passed as an argument, so percent signs in the finished text are not formatted again.
  h->hook.trace(flags, 0, "%s", line);
}

const char* HandleToText(uint64_t value) {
  // The eleventh call on a thread overwrites the first text, so one line can hold at most ten.
  thread_local char ring[10][24];
  thread_local unsigned char index = 0;
  if (index > 9) index = 0;
  char* out = ring[index++];
  // 50 gives "50", 51 gives "0x00000033".
  if (value <= 50)
    std::snprintf(out, sizeof ring[0], "%ld", static_cast<long>(value));
  else
    std::snprintf(out, sizeof ring[0], "0x%08lX", static_cast<unsigned long>(value));
  return out;
}

namespace {

struct Label {
  uint32_t number;
  const char* text;
};

const Label kLabels[] = {
    {0, "Get virus's name"},
    {1, "Get virus's alias list"},
    {2, "Get virus information"},
    {3, "Get virus's size"},
    {33, "Infects FILES"},
    {34, "Infects EXE's?"},
    {35, "Infects COM's?"},
    {36, "Infects COMMAND.COM?"},
    {37, "Infects SYS's?"},
    {38, "Infects MBR's?"},
    {39, "Infects floppies?"},
    {40, "Infects HD bootsecs?"},
    {41, "In the wild?"},
    {42, "Memory resident?"},
    {43, "Size stealth?"},
    {44, "Full stealth?"},
    {45, "Have a trigger?"},
    {46, "Encrypting?"},
    {47, "Polymorphic?"},
    {48, "Multipartite?"},
    {49, "Macintosh virus"},
    {50, "Macro virus"},
    {51, "Windows virus"},
    {52, "Agent virus"},
    {55, "Does Clean require deletion?"},
    {56, "Has been repaired?"},
    {57, "Repair failed?"},
    {58, "Is repairable?"},
    {59, "Is deletable?"},
    {60, "Have access?"},
    {61, "Is disembodied?"},
    {62, "Has file been deleted?"},
    {63, "Delete failed?"},
    {64, "Def deleted from VIRSCAN.DAT?"},
    {65, "Is information valid?"},
    {66, "Is memory detection?"},
    {67, "Is file detection?"},
    {68, "Is boot detection?"},
    {69, "Is part detection?"},
    {256, "The item name?"},
    {257, "Get detect date and time"},
    {258, "Physical drive?"},
    {259, "Partition num?"},
    {260, "Partition type?"},
};

}  // namespace

const char* InfoLabel(uint32_t number) {
  for (const Label& l : kLabels)
    if (l.number == number) return l.text;
  return "???";
}

// 53 and 54 lie in the gap between the ranges and, like 256 and up, are not flags.
bool InfoIsFlag(uint32_t number) { return (number >= 33 && number <= 52) || (number >= 55 && number <= 69); }
