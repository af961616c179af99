/*
 * Turns codes and records of the VE interface into readable trace text. The two text functions map
 * a code to words and fall back to "Invalid:" with the raw hex value; DumpVirusInfo joins their
 * results and the record's other fields into one multi-line message. Both dump functions return
 * early on a null record or an inactive trace, so no formatting work is done then.
 */
#include "daemon/engine/vedump.h"

#include <cstdio>

#include "daemon/engine/enginetrace.h"

std::string CleanInfoText(uint32_t cleanInfo) {
  switch (cleanInfo) {
    case VECLEAN_CLEANABLE: return "Cleanable";
    case VECLEAN_NO_PATTERN: return "No Clean Pattern";
    case VECLEAN_NOT_CLEANABLE: return "Not Cleanable";
    case VECLEAN_BY_DELETE: return "Clean by Delete";
    default: {
      char text[32];
      // The L after %08X is literal text: 0x2A is written as "Invalid: 0x0000002AL", 20 characters
      // plus the terminator, which fits in 32.
      std::snprintf(text, sizeof text, "Invalid: 0x%08XL", cleanInfo);
      return text;
    }
  }
}

std::string VirusTypeText(uint32_t virusType) {
  uint32_t kind = virusType & ~(VEVIRUS_CATEGORY_MASK | VEVIRUS_COMPRESSED);
  std::string text;
  // Macro is tested first and needs all bits of its mask, whereas the later tests accept any one
  // bit of theirs. The first match gives the name.
  if ((kind & VEVIRUS_MACRO) == VEVIRUS_MACRO)
    text = "Macro";
  else if (kind & VEVIRUS_FILE)
    text = "File";
  else if (kind & VEVIRUS_BOOT)
    text = "Boot";
  else if (kind & VEVIRUS_MEMORY)
    text = "Memory";
  // A name alone is not enough: bits left over outside these three masks make the value invalid
  // too. The text then shows the full virusType, with the category and compressed bits removed
  // above.
  if (text.empty() || (kind & ~(VEVIRUS_MACRO | VEVIRUS_BOOT | VEVIRUS_MEMORY))) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "Invalid: 0x%08XL", virusType);
    return buf;
  }
  if (virusType & VEVIRUS_COMPRESSED) text += " + Compressed";
  return text;
}

void DumpVirusInfo(const _VEVIRUSINFO* info) {
  if (!info || !VeTraceEnabled()) return;
  VeTrace(kTraceScan,
          "_VEVIRUSINFO:\n  wSize:       %d\n  dwVirusID:   %ld\n  dwSigHandle: %s\n  szVirusName: %s\n"
          "  dwCleanInfo: %s\n  dwVirusType: %s\n  appContext:  %s",
          info->wSize, static_cast<long>(info->dwVirusID), HandleToText(info->dwSigHandle), info->szVirusName,
          CleanInfoText(info->dwCleanInfo).c_str(), VirusTypeText(info->dwVirusType).c_str(),
          HandleToText(info->appContext));
}

void DumpPattInfo(const VEPATTINFO* info) {
  if (!info || !VeTraceEnabled()) return;
  std::string flags;
  if (info->dwFlags & VEPATT_FIND) flags += "Find ";
  if (info->dwFlags & VEPATT_TEST) flags += "Test ";
  if (info->dwFlags & (VEPATT_LOAD | VEPATT_LOAD_ALT)) flags += "Load ";
  // dwFlags carries two things: the operation bits tested above, and the heuristic level from bit
  // kVeHeuristicShift upwards, hence the shift.
  VeTrace(kTraceEngineCall,
          "VEPATTERNINFO:\n  wSize:                    %d\n  szPattern:                %s\n"
          "  dwFlags:                  %s\n  heuristicLevel:           %u\n  wPatternsLoadedInMemory:  0x%X\n"
          "  dwHighestVersionInMemory: %s\n  dwCurrentVersion:         %s",
          info->wSize, info->szPattern, flags.c_str(), info->dwFlags >> kVeHeuristicShift,
          info->wPatternsLoadedInMemory, HandleToText(info->dwHighestVersionInMemory),
          HandleToText(info->dwCurrentVersion));
}
