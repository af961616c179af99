/*
 * Applies a text file of settings to the configuration database, one line at a time. ReadFile cuts
 * the input into lines, ApplyLine sorts them, and KeyLine and ValueLine do the writing. The key
 * opened by the latest key line is the shared state: value lines go into it, so the order of lines
 * in the file matters. A bad line goes through Report, which counts it, and the work continues;
 * only an overlong line or the end of the input stops it.
 */
#include "config/korcfgpop/settingsimport.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/registry/registry.h"
#include "config/configdb.h"

namespace {

// A line of exactly 1023 characters, newline not counted, still passes; the 1024th character trips
// the check.
constexpr size_t kLineLimit = 1023;
constexpr const char* kKeyName = "!KEY!";
constexpr const char* kLegacyScanPrefix = "Korvalis Bexguard\\AV\\LocalScans\\";
constexpr const char* kScanPrefixes[] = {"ClientServerScheduledScan_", "clientscheduledscan_"};
constexpr const char* kCustomTasks = "Korvalis Bexguard\\AV\\Custom Tasks\\";
constexpr const char* kDefaultsKey = "\\Korvalis Bexguard\\AV\\LocalScans\\CustomTaskDefaults";
// HexValue depends on this set: ValueLine rejects text with other characters before converting it.
constexpr const char* kHexDigits = "1234567890ABCDEFabcdef";
// Serves both as the size of the name buffer and as the step in which the data buffer grows.
constexpr DWORD kDefaultsBlock = 512;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool AllBlank(const std::string& text) {
  for (char c : text) {
    if (!IsBlank(c)) return false;
  }
  return true;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.compare(0, strlen(prefix), prefix) == 0; }

// Expects a digit from kHexDigits. Whatever is neither 0-9 nor a-f is taken as an uppercase
// letter, so 'B' gives 'B' - 'A' + 10 = 11.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

DWORD ParseDecimal32(const char* text) {
  const char* p = text;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint64_t value = 0;
  bool overflow = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    // Clamping on each round keeps value * 10 within 64 bits however many digits follow.
    if (value > 0xFFFFFFFFu) {
      overflow = true;
      value = 0xFFFFFFFFu;
    }
  }
  // Overflow wins over the sign: "-4294967296" gives 4294967295, like its positive form.
  if (overflow) return 0xFFFFFFFFu;
  uint32_t v = static_cast<uint32_t>(value);
  // A negative number wraps modulo 2^32: "-5" gives 4294967291.
  return negative ? static_cast<DWORD>(0u - v) : v;
}

SettingsImport::~SettingsImport() { CloseCurrentKey(); }

// current_ keeps its old number after the close, so haveKey_ alone tells whether it may be used.
// That also makes a second call do nothing.
void SettingsImport::CloseCurrentKey() {
  if (haveKey_) DbCloseKey(current_);
  haveKey_ = false;
}

// The text brings its own separator, as in ": no tag delimiter" or " name or value empty".
// Flushing puts each message out at once, even if the run ends early.
void SettingsImport::Report(FILE* stream, unsigned long number, const std::string& text) {
  ++errors_;
  std::string line = "Error at line " + std::to_string(number) + text + "\n";
  fputs(line.c_str(), stream);
  fflush(stream);
}

void SettingsImport::ReadFile(FILE* file) {
  unsigned long number = 0;
  std::string line;
  for (;;) {
    line.clear();
    int c;
    // Tells an empty line (a newline was read) from the end of the input (nothing was read), so
    // blank lines still count in the numbering.
    bool any = false;
    while ((c = fgetc(file)) != EOF) {
      any = true;
      if (c == '\n') break;
      line += static_cast<char>(c);
      if (line.size() > kLineLimit) break;
    }
    if (!any) break;
    ++number;
    // The rest of the overlong line is still unread and would be taken for a line of its own, so
    // reading ends here.
    if (line.size() > kLineLimit) {
      Report(err_, number, ": line more than " + std::to_string(kLineLimit) + " chars");
      break;
    }
    ApplyLine(line, number);
    // A last line without a newline has been applied by now.
    if (c == EOF) break;
  }
  // EIO stands in for an errno of 0, so a failed read never looks like success.
  if (ferror(file)) readError_ = errno ? errno : EIO;
}

void SettingsImport::ApplyLine(const std::string& line, unsigned long number) {
  // Only a ';' in the first column makes a comment; an indented one is parsed as part of a name.
  if (line.empty() || AllBlank(line) || line[0] == ';') return;
  // The first '=' splits the line, so the text may contain more: "a=Sx=y" gives the name "a" and
  // the text "Sx=y". Neither side is trimmed.
  size_t eq = line.find('=');
  if (eq == std::string::npos) {
    Report(err_, number, ": no tag delimiter");
    return;
  }
  std::string name = line.substr(0, eq);
  std::string text = line.substr(eq + 1);
  if (eq == 0 || eq + 1 == line.size() || AllBlank(name) || AllBlank(text)) {
    Report(err_, number, " name or value empty");
    return;
  }
  if (name == kKeyName) {
    KeyLine(text, number);
  } else {
    ValueLine(name, text, number);
  }
}

void SettingsImport::KeyLine(const std::string& given, unsigned long number) {
  // Closing first means that a failed creation leaves no current key, and the values below it
  // cannot land in the key before it.
  CloseCurrentKey();
  std::string path = given;
  bool scanKey = false;
  // Example: LocalScans\clientscheduledscan_7 becomes Custom Tasks\clientscheduledscan_7. The
  // match is case-sensitive, and other keys under LocalScans keep their path.
  if (StartsWith(path, kLegacyScanPrefix)) {
    std::string rest = path.substr(strlen(kLegacyScanPrefix));
    for (const char* prefix : kScanPrefixes) {
      if (StartsWith(rest, prefix)) {
        path = kCustomTasks + rest;
        // A path that goes on below the scan, such as clientscheduledscan_7\Sub, is moved too but
        // gets no defaults.
        scanKey = rest.find('\\') == std::string::npos;
        break;
      }
    }
  }
  DWORD key = 0;
  if (DbCreateKey(HKEY_LOCAL_MACHINE, path.c_str(), &key) != 0) {
    Report(out_, number, ": create key failed: " + path);
    return;
  }
  current_ = key;
  haveKey_ = true;
  // Has to come before the value lines that follow, so that the file's own values are written over
  // the defaults.
  if (scanKey) CopyScanDefaults(key);
}

void SettingsImport::ValueLine(const std::string& name, const std::string& full, unsigned long number) {
  // Values under a key that could not be created are skipped without a message, since the key line
  // was already reported. Values ahead of the first key line are skipped the same way.
  if (!haveKey_) return;
  // ApplyLine has refused empty text, so the tag character exists; what follows it may be empty.
  char tag = full[0];
  std::string text = full.substr(1);
  LONG result;
  switch (tag) {
    case 'D': {
      // Text without leading digits sets 0, since ParseDecimal32 reports no error.
      DWORD value = ParseDecimal32(text.c_str());
      result = DbSetValue(current_, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
      if (result != 0) {
        Report(err_, number, ": setting int value " + name + ", " + text + " failed: " + std::to_string(result));
      }
      break;
    }
    case 'S':
      // The terminating NUL is stored with the string: "Sabc" writes 4 bytes.
      result = DbSetValue(current_, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>(text.size() + 1));
      if (result != 0) {
        Report(err_, number, ": setting string value " + name + ", " + text + " failed: " + std::to_string(result));
      }
      break;
    case 'B': {
      if (text.find_first_not_of(kHexDigits) != std::string::npos) {
        Report(err_, number, ": setting binary value " + name + ", " + text + ", invalid chars in value");
        break;
      }
      std::vector<BYTE> bytes(text.size() / 2);
      // Two digits make a byte, the high half first: "1A2F" becomes 0x1A, 0x2F.
      for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<BYTE>(HexValue(text[2 * i]) << 4 | HexValue(text[2 * i + 1]));
      }
      result = DbSetValue(current_, name.c_str(), 0, REG_BINARY, bytes.empty() ? nullptr : bytes.data(),
                          static_cast<DWORD>(bytes.size()));
      if (result != 0) {
        Report(err_, number, ": setting binary value " + name + ", " + text + " failed: " + std::to_string(result));
      }
      break;
    }
    default:
      Report(err_, number, std::string(": unrecognized value type ") + tag);
      break;
  }
}

// Works as a best effort: without a defaults key, or when a single value cannot be read or
// written, nothing is reported or counted.
void SettingsImport::CopyScanDefaults(DWORD target) {
  DWORD defaults = 0;
  if (DbOpenKey(HKEY_LOCAL_MACHINE, kDefaultsKey, &defaults) != 0) return;
  std::vector<BYTE> data(kDefaultsBlock);
  for (DWORD index = 0;; ++index) {
    char name[kDefaultsBlock];
    DWORD nameSize = sizeof(name);
    DWORD type = 0;
    DWORD length = 0;
    // Asks only for the name and the data length; the data is fetched by name below, once the
    // buffer is large enough.
    if (DbEnumValue(defaults, index, name, &nameSize, nullptr, &type, nullptr, &length) != 0) break;
    // Grows to the next multiple of 512 above the length: 600 bytes need (600 / 512 + 1) * 512 =
    // 1024.
    if (data.size() < length) data.resize((length / kDefaultsBlock + 1) * kDefaultsBlock);
    // Goes in as the buffer's capacity and comes back as the value's size, which the write below
    // uses.
    DWORD size = static_cast<DWORD>(data.size());
    if (DbQueryValue(defaults, name, &type, data.data(), &size) != 0) continue;
    DbSetValue(target, name, 0, type, data.data(), size);
  }
  DbCloseKey(defaults);
}
