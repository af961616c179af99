// The daemon's built-in message table: every text that wardend shows to
// people has a number from 999 to 1929.
#pragma once

#include <array>
#include <cstddef>

#include "base/platform/wintypes.h"

inline constexpr DWORD kFirstMessage = 999;
inline constexpr DWORD kLastMessage = 1929;
inline constexpr size_t kMessageTableSize = kLastMessage - kFirstMessage + 2;  // 932

// Entry 0 is "<<< BAD MESSAGE >>>"; entry k is message 998 + k. A number
// without a text of its own has a null entry and reads as entry 0.
extern const std::array<const char*, kMessageTableSize> TheStringTable;

// The text of a message number; entry 0 for numbers outside 999 to 1929,
// "<<<NO MESSAGES>>>" once the table has been freed.
const char* GetMessageString(DWORD number);

// Releases the table at the end of the run (later lookups give
// "<<<NO MESSAGES>>>").
void FreeMessageTable();
