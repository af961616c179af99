/*
 * Reads facts about the host with system calls and writes them as text into buffers the caller
 * owns. The host name, the hardware address and the IPv4 text come back empty when they cannot be
 * had, so no old bytes are left for the caller to read. GetMacAddress and OutputDebugString are
 * thin shells: the table parsing and line cutting sit in kor::sysinfo_detail and take a path or a
 * buffer, so they can run on prepared input.
 */
#include "base/platform/sysinfo.h"

#include <arpa/inet.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>

namespace {

struct FileCloser {
  // unique_ptr calls its deleter for a non-null pointer only, so a failed fopen does not reach
  // fclose.
  void operator()(FILE* file) const { fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

void CopyBounded(char* target, const char* source, size_t size) {
  if (!target || size == 0) return;
  // Reading stops at size - 1 bytes, which leaves room for the terminator: "English" with size 4
  // becomes "Eng".
  size_t n = strnlen(source, size - 1);
  memcpy(target, source, n);
  target[n] = '\0';
}

// True for a line of letters and blanks alone. A table row starts with the digits of an IP address
// and fails at its first character.
bool IsHeaderLine(const char* line) {
  for (const char* p = line; *p && *p != '\n'; ++p) {
    char c = *p;
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ' ' || c == '\t')) return false;
  }
  return true;
}

}  // namespace

namespace kor::sysinfo_detail {

void GetMacAddressFrom(const char* arpPath, char* text, size_t size) {
  if (!text || size == 0) return;
  text[0] = '\0';
  FilePtr file(fopen(arpPath, "re"));
  if (!file) return;
  char* raw = nullptr;
  size_t capacity = 0;
  // getline may move the buffer as it grows, so the guard keeps the address of the pointer and
  // frees whatever it holds last.
  struct LineBuffer {
    char** line;
    ~LineBuffer() { free(*line); }
  } release{&raw};
  bool first = true;
  while (getline(&raw, &capacity, file.get()) >= 0) {
    if (first) {
      first = false;
      // Only the first line can be a header; if it is not one, it is parsed as a row.
      if (IsHeaderLine(raw)) continue;
    }
    // Columns: IP address, HW type, Flags, HW address, Mask, Device.
    const char* columns[6] = {};
    size_t count = 0;
    char* save = nullptr;
    for (char* token = strtok_r(raw, " \t\n", &save); token && count < 6;
         token = strtok_r(nullptr, " \t\n", &save)) {
      columns[count++] = token;
    }
    // A short row leaves null columns, so the count is tested before strcmp.
    if (count == 6 && strcmp(columns[5], "eth0") == 0) {
      CopyBounded(text, columns[3], size);
      break;
    }
  }
}

std::vector<const char*> SplitDebugLines(char* text) {
  std::vector<const char*> lines;
  if (!text) return lines;
  char* line = text;
  bool first = true;
  for (;;) {
    char* end = strchr(line, '\n');
    if (end) {
      *end = '\0';
      // The end > line test keeps an empty first line from reading the byte before the buffer.
      if (end > line && end[-1] == '\r') end[-1] = '\0';
    }
    if (first || *line) lines.push_back(line);
    first = false;
    if (!end) break;
    line = end + 1;
  }
  return lines;
}

}  // namespace kor::sysinfo_detail

BOOL GetComputerName(char* buffer, DWORD* size) {
  if (!buffer || !size || *size == 0) {
    if (size) *size = 0;
    return FALSE;
  }
  if (gethostname(buffer, *size) != 0) {
    buffer[0] = '\0';
    *size = 0;
    return FALSE;
  }
  // gethostname need not terminate a name that it had to cut.
  buffer[*size - 1] = '\0';
  *size = static_cast<DWORD>(strlen(buffer));
  return TRUE;
}

int GetNetbiosName(char* name, wchar_t* wideName) {
  // A host name longer than a NetBIOS name is cut to 15 characters rather
  // than lost.
  char host[256];
  DWORD size = sizeof(host);
  // The result can be ignored: on failure host is empty and the function returns 1.
  GetComputerName(host, &size);
  host[kNetbiosNameSize - 1] = '\0';
  size_t length = strlen(host);
  if (name) memcpy(name, host, length + 1);
  if (wideName) {
    // mbstowcs adds no terminator after 15 full characters; the cleared last element supplies it.
    wmemset(wideName, L'\0', kNetbiosNameSize);
    mbstowcs(wideName, host, kNetbiosNameSize - 1);
  }
  return static_cast<int>(length) + 1;
}

void GetMacAddress(char* text, size_t size) {
  kor::sysinfo_detail::GetMacAddressFrom("/proc/net/arp", text, size);
}

char* inet_ntoa_r(char* text, struct in_addr address) {
  if (!text) return text;
  if (!inet_ntop(AF_INET, &address, text, kInetAddressTextSize)) text[0] = '\0';
  return text;
}

void OutputDebugString(char* text) {
  // The fixed "%s" keeps percent signs in the text from being taken as conversions.
  for (const char* line : kor::sysinfo_detail::SplitDebugLines(text)) syslog(LOG_DEBUG, "%s", line);
}

void DebugBreak(int flag) {
  printf("Break with flag = %d\n", flag);
  fflush(stdout);
}

DWORD GetDefaultLanguage() { return kLanguageEnglish; }

int GetLanguageName(DWORD language, char* text, size_t size) {
  if (language != kLanguageEnglish) return 1;
  CopyBounded(text, "English", size);
  return 0;
}

void CopyLocaleConv(struct lconv* out) {
  // The copy is shallow: its string pointers still lead to the C library's own texts.
  if (out) *out = *localeconv();
}

DWORD SessionCountStub() { return 0; }

int SessionUserStub(DWORD, char*, size_t) { return 0; }

int SessionMessageStub(DWORD, const char*) { return 0; }

void LowMemoryHook() {}
