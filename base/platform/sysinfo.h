// Host identity (computer name, NetBIOS name, hardware address), debug
// output to syslog, the language entries and the no-op stand-ins for Windows
// facilities a Linux server does not have.
#pragma once

#include <netinet/in.h>
#include <locale.h>

#include <cstddef>
#include <vector>

#include "base/platform/wintypes.h"

// The host name into `buffer` (terminated within *size) with *size set to
// its length: TRUE. On failure (also a name that does not fit): an empty
// name, *size 0, FALSE.
BOOL GetComputerName(char* buffer, DWORD* size);

// Bytes of a NetBIOS name buffer: 15 characters and a terminator.
inline constexpr size_t kNetbiosNameSize = 16;

// The computer name, cut to 15 characters, copied into `name` (16 bytes) and
// converted into `wideName` (16 wide characters, cleared first); either may
// be null. Returns the name's length plus 1.
int GetNetbiosName(char* name, wchar_t* wideName);

// Room for a hardware address text such as "00:11:22:33:44:55".
inline constexpr size_t kMacAddressTextSize = 18;

// The hardware address of the device "eth0" from the kernel's ARP table as
// text (at most size - 1 characters); empty when there is none.
void GetMacAddress(char* text, size_t size = kMacAddressTextSize);

// Room for a dotted IPv4 address text and its terminator.
inline constexpr size_t kInetAddressTextSize = 16;

// The dotted text of the address into `text` (kInetAddressTextSize bytes);
// safe to call from several threads. Returns `text`.
char* inet_ntoa_r(char* text, struct in_addr address);

// Sends the text to syslog at debug severity, one record per line. The text
// is cut in place at its line ends.
void OutputDebugString(char* text);

// Writes "Break with flag = <flag>" and a newline to standard output.
void DebugBreak(int flag);

// The one language the layer knows.
inline constexpr DWORD kLanguageEnglish = 15;

DWORD GetDefaultLanguage();
// For language 15: "English" in `text` (at most size - 1 characters) and 0;
// any other language: 1.
int GetLanguageName(DWORD language, char* text, size_t size);

// Copies the locale's numeric and monetary formatting record as a whole.
void CopyLocaleConv(struct lconv* out);

// Interactive user sessions and the low-memory notification have no
// counterpart here: these do nothing and return 0.
DWORD SessionCountStub();
int SessionUserStub(DWORD session, char* userName, size_t size);
int SessionMessageStub(DWORD session, const char* text);
void LowMemoryHook();

namespace kor::sysinfo_detail {

// GetMacAddress reading the given ARP table file.
void GetMacAddressFrom(const char* arpPath, char* text, size_t size);

// Cuts the text in place at its line ends (a carriage return before a line
// feed goes too) and returns the lines OutputDebugString sends: the first
// one, and every later one that is not empty.
std::vector<const char*> SplitDebugLines(char* text);

}  // namespace kor::sysinfo_detail
