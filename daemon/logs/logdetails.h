// Host details added to events before they are logged or forwarded (MAC
// address, domain, parent, client group, product version, domain GUID), and
// flat copies of event blocks for events that outlive their producer.
#pragma once

#include "base/platform/wintypes.h"
#include "daemon/logs/eventblock.h"

// Bits of the details mask: the text members GetLogDetails added.
inline constexpr DWORD kDetailSpareText = 0x1;     // column 34
inline constexpr DWORD kDetailDomain = 0x2;
inline constexpr DWORD kDetailClientGroup = 0x4;
inline constexpr DWORD kDetailMacAddress = 0x8;
inline constexpr DWORD kDetailLogText36 = 0x10;
inline constexpr DWORD kDetailParent = 0x20;
inline constexpr DWORD kDetailProductVersion = 0x40;
inline constexpr DWORD kDetailEventData = 0x80;
inline constexpr DWORD kDetailDomainGuid = 0x100;
inline constexpr DWORD kDetailLogText58 = 0x200;

// The product version written into events.
inline constexpr char kEventProductVersion[] = "14.2.770.0000";

// Adds the missing details and records in *mask what it added. 0;
// 0x2000000b for a null argument; 0x20000025 when the product key cannot be
// opened; 0x20000002 when memory is short (nothing stays added, mask 0).
DWORD GetLogDetails(EventBlock* block, DWORD* mask);
// Frees and clears each member whose bit is set. 0, or 0x2000000b for a
// null block or an empty mask.
DWORD FreeLogDetails(EventBlock* block, DWORD mask);

// A flat copy in one allocation. The copy owns everything it points to
// (texts, user identity, detail record, a clone of the custom information)
// apart from its third option key, which it shares with the source; it has
// no scan context, notification text or syslog batch. 0 or 0x20000002.
DWORD DuplicateEventBlock(const EventBlock* block, EventBlock** copy);
// Frees a flat block: its notification text, first and second option keys,
// custom information and the block itself. 0.
DWORD FreeEventBlock(EventBlock* block);
// Frees every flat block of a queue linked through `next`.
void FreeEventChain(EventBlock* first);
