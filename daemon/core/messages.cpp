/*
 * Turns a message number into its text. The list of numbered texts is spread at compile time over
 * an array indexed by number, so a lookup is a range check and one array read, with no search and
 * nothing to fill at start-up. A compile-time check keeps the list inside the range and free of
 * repeated numbers. A number without a text yields the bad-message text and not null, so callers
 * can hand the result straight to a formatting call. One atomic flag, cleared at the end of the
 * run, switches lookups over to a fixed replacement text.
 */
#include "daemon/core/messages.h"

#include <array>
#include <atomic>

namespace {

// One entry of the list the table is built from. The order of entries does not matter, since each
// is placed by its number, and gaps are allowed. A new text needs an unused number from 999 to
// 1929; a higher one needs kLastMessage raised first, and the table's size follows from that.
struct Message {
  // Unsigned, so subtracting kFirstMessage makes sense only once the number is known to be at
  // least 999. NumbersValid checks this for the list, GetMessageString for its callers.
  DWORD number;
  // Some texts are printf formats, whose conversions must match their caller's arguments in
  // number, type and order. WardendMain fills 1394 with the code first and the error text second,
  // while InitRuzez fills 1465 the other way round, so reordering the conversions of a text means
  // changing its caller too.
  const char* text;
};

// Texts by number. Numbers that no part of the daemon uses have no text.
constexpr Message kMessages[] = {
    // Scan types (logger names).
    {1000, "Scheduled"},
    {1001, "Manual"},
    {1002, "Ever-Guard"},
    {1003, "Dozazavez Ezaved"},
    {1004, "Console"},
    {1005, "FTP/BBS Definition Update (RODAVE)"},
    {1007, "Forward from client"},
    {1008, "Forward from server"},
    {1009, "Startup"},
    {1010, "Idle"},
    {1011, "System"},
    {1012, "Invalid"},
    // Templates of threat texts.
    {1023, "~L Scan: ~E~V  File: ~P  Location: ~C  Computer: ~S  User: ~N  Action taken: ~A  Date found: ~T"},
    {1024, "~L Scan\n~E~V\nFile: ~P\nComputer: ~S\nUser: ~N\n\nAction: ~A\nAction Description: ~Y"},
    // Action descriptions.
    {1026, "The process was terminated and the file was quarantined successfully."},
    {1033, "The file was deleted successfully."},
    {1034, "The process was terminated and the file was deleted successfully."},
    {1041, "The file was repaired successfully."},
    {1042, "The process was teminated and the file was repaired successfully."},
    {1045, "The macros were successfully removed."},
    {1047, "The file was left unchanged."},
    {1049, "Quarantine was partially successful."},
    {1050, "Delete was partially successful."},
    {1051, "Clean was partially successful."},
    {1052, "Restore was partially successful."},
    {1053, "The first desired action was partially successful."},
    {1054, "The file was quarantined successfully."},
    {1061, "The file was deleted successfully."},
    {1068, "The file was repaired successfully."},
    {1071, "The macros were successfully removed."},
    {1073, "The file was left unchanged."},
    {1075, " "},
    // Action names: message 1078 + action code.
    {1078, "Alert"},
    {1079, "Quarantine"},
    {1080, "Rename"},
    {1081, "Delete"},
    {1082, "Leave Alone"},
    {1083, "Clean"},
    {1084, "Remove Macro"},
    {1085, "Undefined"},
    {1086, "Pending Side Effects Analysis"},
    {1087, "Terminate Process Required"},
    {1088, "Reboot Required"},
    {1089, "Clean by Deletion"},
    {1090, " failed"},
    {1091, "Access denied"},
    {1092, "Access allowed"},
    {1093, "succeeded"},
    {1094, "failed"},
    {1095, "Process terminated"},
    // Event names and texts of notifications.
    {1096, "Threat Found!"},
    {1097, "Security Risk Found!"},
    {1098, "Threat: "},
    {1099, "file checksum change detected."},
    {1100, "virus behavior detected."},
    {1101, "Dozazavez Ezaved violation"},
    {1102, "~L Scan: ~E~V\nFile: ~P\nComputer: ~S\nUser: ~N\nAction: ~A"},
    {1104, "Delete"},
    {1105, "Write"},
    {1106, "Read"},
    {1107, "Exec"},
    {1149, "Scanning Memory"},
    {1207, "ERROR: Corrupt Database"},
    // Start-up and service messages.
    {1394, "Korvalis AntiVirus could not install. Error code: %08X (%s)\n"},
    {1395, "Korvalis AntiVirus installed successfully\n"},
    // Definitions.
    {1428, "New virus definition file loaded. Version: %s."},
    {1429, "Previous virus definition file loaded. Version: %s."},
    {1430, "Tidefetch request by connection %s permitted."},
    {1431, "Tidefetch request by connection %s blocked."},
    {1434, "Download of virus definition file from %s succeeded."},
    {1435, "Download of virus definition file from %s failed.  %08X"},
    // Detection rate and scans.
    {1441, "Many viruses were detected within a short time period by %s Scan.  %s\n\n%s"},
    {1442, "Destructive actions have been suspended: the first action is now Leave Alone."},
    {1443, "Check this computer and restore the first action when the outbreak is over."},
    {1445, "Threads still in use. Quitting program.\n"},
    {1446, "Scan could not open file %s [%08X]"},
    {1447, "Scan started on %s and %s."},
    {1448, "Scan skipped %s: %s"},
    {1449, "Scan %s:  Threats: %u   Scanned: %u   Files/Folders/Drives Omitted: %u"},
    {1450, "Canceled"},
    {1451, "Complete"},
    {1457, "Bad Option, '%s'!"},
    {1460, "all drives"},
    {1461, "selected drives and folders"},
    {1462, "all extensions"},
    {1463, "selected extensions"},
    {1464, "Korvalis AntiVirus services startup was successful."},
    {1465, "Korvalis AntiVirus services failed to start. %s (%08X)"},
    {1466, "Korvalis AntiVirus services shutdown was successful."},
    // Start-up error texts.
    {1468, "Could not find RUZEZ.SYS in system32\\drivers."},
    {1469, "RUZEZ.SYS did not export expected handle."},
    {1470, "Local Alloc Failed."},
    {1471, "Could not init security descriptor."},
    {1472, "Could not set security descriptor."},
    {1473, "Failed to create a mutex used for synchronizing asynchronous scans."},
    {1474, "Error communicating with RUZEZ.SYS."},
    {1475, "Could not attach to File System."},
    {1476, "RUZEZ.SYS returned an unknown error."},
    {1477, "Failed to get device handle to RUZEZ.SYS."},
    {1478, "Call to VEInit Failed, Scan Engine may be corrupt."},
    {1479, "Cannot find virus definition file."},
    {1480, "Virus definition file is invalid."},
    {1481, "Virus engine could not be found."},
    {1482, "Virus engine is corrupt."},
    {1483, "InitRuzez called twice."},
    {1484, "The Network Transport System (NTS) Failed to Initialize."},
    {1485, "Memory allocation error."},
    {1486, "Could not install RUZEZ.SYS."},
    {1487, "Engine Version Mismatch"},
    {1488, "Scan in Progress"},
    {1489, "Bad parameter passed to StartScan funtion."},
    {1490, "Error in Database."},
    {1491, "Database not installed."},
    // Real-time protection lost while the service runs, and back.
    {1496, "Korvalis AntiVirus real-time protection is unavailable (%s): files are opened without being scanned."},
    {1497, "Korvalis AntiVirus real-time protection is available again."},
    // The configuration service came back; the engine's working directory.
    {1498, "Korvalis AntiVirus is connected to its configuration service again: its settings were read anew."},
    {1499, "Korvalis AntiVirus has no working directory for its scanning engine (%s): containers are not opened, "
           "and a file that may hold one is neither cached nor taken as clean."},
    // A real-time checker held past its scan's bound.
    {1500, "Korvalis AntiVirus real-time protection is degraded (a scanning thread is held by %s past the "
           "time its scan may take): another thread takes its place."},
    // Opens the device denied unscanned, past its bound of waiting opens.
    {1501, "Korvalis AntiVirus real-time protection is degraded: the device denied %llu opens by %s without a "
           "scan, since too many of that account's opens were waiting for a verdict."},
    // Threat actions with no settings read yet and korcfgd away.
    {1510, "Korvalis AntiVirus could not read its action settings from its configuration service: a threat "
           "found is left alone, and its open denied, until they can be read."},
    {1520, "Please wait, Korvalis AntiVirus initializing\n"},
    {1524, "Rename"},
    {1525, "Infected"},
    // Locations.
    {1547, "Mail System"},
    {1548, "Quarantine"},
    {1549, "Boot Record"},
    {1550, "Memory"},
    {1551, "Unknown Storage"},
    {1597, "Deleted"},
    {1635, "Current setup incomplete or database corrupted."},
    {1636, "Cannot load Korvalis AntiVirus."},
    // Actions on files.
    {1645, "Unable to restore %s from backup file after clean failed."},
    {1646, "Unable to create a backup of %s"},
    // The directory walk.
    {1654, "Scan could not access path %s"},
    {1655, "Scan could not access path %s/%s"},
    {1658, "Scan could not access Drive %s since the device is not ready."},
    {1663, "Master Boot Record for Physical drive number %u"},
    {1664, "Boot Sector for drive %c:"},
    {1668, "Could not scan %u files inside %s due to extraction errors encountered by the Decomposer Engines."},
    {1669, "Unable to scan compressed file %s due to failure in creating a backup of the compressed file."},
    {1670, "Unable to create a backup of %s, since the Quarantine Directory is not accessible."},
    {1671, "Not-Logged-In"},
    {1697, "Scan could not access Directory [%s] because the full pathname is too long."},
    {1698, "Scan could not open File [%s/%s] because the full pathname is too long."},
    {1701, "Policy settings key %s is not a key of the product and was skipped."},
    {1703, "Last Checkin Time:"},
    {1707, "Sigvigil"},
    {1722, "Scan will not traverse directory [%s] because it is a circular mount point."},
    {1723, "Scan will not traverse directory [%s%s] because it is a circular mount point."},
    {1725, "Manual Quarantine Scan"},
    {1760,
     "Korvalis AntiVirus has detected a problem with the virus definitions on this computer. Korvalis AntiVirus "
     "has rolled this computer back to the most recent valid set of virus definitions."},
    {1761,
     "Korvalis AntiVirus has determined that the virus definitions are missing on this computer. This computer "
     "will remain unprotected from viruses until virus definitions are downloaded to this computer."},
    // A set dropped into the store's incoming directory that would have
    // replaced the set in use by an older or the same one.
    {1762,
     "Korvalis AntiVirus refused the virus definitions %s found in the incoming directory: they are not newer "
     "than the virus definitions in use, %s."},
    // The action text of a container's summary whose rebuilt form replaced
    // the file (its members' lines say what became of each threat).
    {1763, "Container rebuilt without its threats"},
    {1869, "STRING OVERFLOW"},
    {1924, "WAS VIRUS!!! DESTROYED"},
    {1927, " Error: Aborting the new scan %08X: an error occured when synchronizing scans.\n"},
    {1928, "Multiple Risks"},
};

// Places each text at index number - 999 + 1: 1000 goes to index 2, 1078 to 80 and 1928 to 930.
// The added 1 keeps index 0 free for the bad-message text, which is why the table is one entry
// longer than the range of numbers.
constexpr std::array<const char*, kMessageTableSize> BuildTable() {
  // The empty braces make every entry null at first. GetMessageString relies on null to recognise
  // a number without a text; 1006, for instance, leaves index 8 null.
  std::array<const char*, kMessageTableSize> table{};
  table[0] = "<<< BAD MESSAGE >>>";
  // An entry whose number was already used would silently replace the earlier text here;
  // NumbersValid rejects such a list during compilation.
  for (const Message& m : kMessages) table[m.number - kFirstMessage + 1] = m.text;
  return table;
}

// Every number lies in the table's range and appears once.
constexpr bool NumbersValid() {
  // Compares each entry with those after it, so every pair is looked at once. The quadratic cost
  // falls on the compiler alone.
  for (size_t i = 0; i < std::size(kMessages); ++i) {
    // Both limits are inclusive: 999 and 1929 would land at indexes 1 and 931, the first and last
    // places open to a text.
    if (kMessages[i].number < kFirstMessage || kMessages[i].number > kLastMessage) return false;
    for (size_t j = i + 1; j < std::size(kMessages); ++j) {
      if (kMessages[i].number == kMessages[j].number) return false;
    }
  }
  return true;
}
// A repeated or out-of-range number stops the build here, so a bad list never reaches a running
// daemon. The limits in this text are written out by hand and have to follow kFirstMessage and
// kLastMessage if those change.
static_assert(NumbersValid(), "message numbers lie in 999..1929 and are unique");

// True until FreeMessageTable clears it; nothing sets it again. It is atomic because threads that
// outlive the shutdown may still look up texts while the main thread clears it.
std::atomic<bool> tablePresent{true};

}  // namespace

// Being constant-initialised, the table is complete before any dynamic initialiser runs, so a
// lookup from another file's static initialiser works too. Its pointers refer to string literals,
// which live as long as the process and must be neither freed nor written to.
extern constexpr std::array<const char*, kMessageTableSize> TheStringTable = BuildTable();

// Tests the flag, then the range, then the entry. For example, 1003 reads index 5 and gets its own
// text; 1006 is in range but has a null entry, and 5000 fails the range check, so both get the
// bad-message text. The result is never null and stays valid after FreeMessageTable, so callers
// may keep the pointer.
const char* GetMessageString(DWORD number) {
  // Relaxed order is enough: the flag announces no other data, as the table itself never changes.
  if (!tablePresent.load(std::memory_order_relaxed)) return "<<<NO MESSAGES>>>";
  // The lower limit must be tested before the subtraction below, because number is unsigned: 10
  // would wrap to index 4294966308 instead of going negative.
  if (number < kFirstMessage || number > kLastMessage) return TheStringTable[0];
  const char* text = TheStringTable[number - kFirstMessage + 1];
  return text ? text : TheStringTable[0];
}

// Releases no memory: the table is constant, and clearing the flag only changes what later lookups
// return. WardendMain calls it after DeInitRuzez, which still needs texts 1445 and 1466. A lookup
// racing with it gets either the real text or the replacement, both valid strings.
void FreeMessageTable() { tablePresent.store(false, std::memory_order_relaxed); }
