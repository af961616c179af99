/*
 * Wraps the registry calls the commands need and reports their failures. Each wrapper stores the
 * call's result in lastResult_, where ReportError and Cause read it, so a failure must be reported
 * before another registry call replaces it. Methods that take a key path open or create the key
 * under hive_, and OpenKey closes it on each way out. ParseCommandOptions leaves the command's
 * words in args_, whose length later tells Run what to do.
 */
#include "config/korcfg/regaction.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "base/registry/reglocale.h"

namespace {

// Closes a key the wrapper opened; the hive itself is never closed.
class OpenKey {
 public:
  OpenKey() = default;
  ~OpenKey() {
    // A zero handle means that no key was stored, so there is nothing to close.
    if (key_ && key_ != HKEY_LOCAL_MACHINE) RegCloseKey(key_);
  }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  // Meant for one open or create call per object: a second would overwrite the first handle, which
  // would then stay open.
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = 0;
};

}  // namespace

std::string CRegAction::BinaryToHex(const BYTE* bytes, size_t count) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

// Takes two digits per byte, so "0AFF" gives 0x0A and 0xFF and sets *count to 2. On return *count
// is the number of pairs in the text even when the buffer held fewer, so it may exceed the bytes
// stored.
void CRegAction::ParseHexData(const std::string& hex, BYTE* buffer, size_t* count) {
  size_t pairs = hex.size() / 2;
  if (buffer) {
    size_t limit = *count < pairs ? *count : pairs;
    for (size_t i = 0; i < limit; ++i) {
      char pair[3] = {hex[2 * i], hex[2 * i + 1], 0};
      buffer[i] = static_cast<BYTE>(strtol(pair, nullptr, 16) & 0xFF);
    }
  }
  *count = pairs;
}

DWORD CRegAction::TypeNameToCode(const std::string& name) {
  if (strcasecmp(name.c_str(), "REG_SZ") == 0) return REG_SZ;
  if (strcasecmp(name.c_str(), "REG_BINARY") == 0) return REG_BINARY;
  if (strcasecmp(name.c_str(), "REG_DWORD") == 0) return REG_DWORD;
  return 0;
}

// Only two results get an explanatory line before the text. lastResult_ is not cleared, so that
// line comes again when a command adds its closing message after the same failure.
void CRegAction::ReportError(const std::string& text) {
  if (!verbose()) return;
  if (lastResult_ == ERROR_REGISTRY_IO_FAILED) {
    fputs("Error: Korvalis configuration service unavailable\n", stderr);
  } else if (lastResult_ == ERROR_ACCESS_DENIED) {
    fputs("Error: Access denied\n", stderr);
  }
  fputs(text.c_str(), stderr);
  fputc('\n', stderr);
  fflush(stderr);
}

// `value` matters only for ERROR_FILE_NOT_FOUND, which a missing key and a missing value share.
std::string CRegAction::Cause(bool value) const {
  switch (lastResult_) {
    case ERROR_FILE_NOT_FOUND:
      return value ? "no such value" : "no such key";
    case ERROR_REGISTRY_IO_FAILED:
      return "the configuration service korcfgd does not answer";
    case ERROR_ACCESS_DENIED:
      return "access denied";
    case ERROR_MORE_DATA:
      return "the value is larger than 4096 bytes";
    case 1020:
      return "the key has subkeys";
    default:
      return "error " + std::to_string(lastResult_);
  }
}

bool CRegAction::CreateKey(const std::string& key) {
  OpenKey created;
  lastResult_ = static_cast<DWORD>(RegCreateKey(hive_, key.c_str(), created.out()));
  if (lastResult_ != ERROR_SUCCESS) {
    ReportError("Unable to create key " + key + ": " + Cause(false));
    return false;
  }
  return true;
}

// The length counts the closing zero, so "abc" is stored as 4 bytes and an empty string as 1.
bool CRegAction::SetStringValue(HKEY key, const std::string& name, const std::string& data) {
  lastResult_ = static_cast<DWORD>(RegSetValueEx(key, name.c_str(), 0, REG_SZ,
                                                 reinterpret_cast<const BYTE*>(data.c_str()),
                                                 static_cast<DWORD>(data.size() + 1)));
  if (lastResult_ != ERROR_SUCCESS) {
    ReportError("Unable to set value " + name + ": " + Cause(true));
    return false;
  }
  return true;
}

bool CRegAction::SetDwordValue(HKEY key, const std::string& name, DWORD value) {
  lastResult_ = static_cast<DWORD>(
      RegSetValueEx(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)));
  if (lastResult_ != ERROR_SUCCESS) {
    ReportError("Unable to set value " + name + ": " + Cause(true));
    return false;
  }
  return true;
}

bool CRegAction::SetBinaryValue(HKEY key, const std::string& name, const std::string& hex) {
  // One digit makes no whole byte, so text shorter than a pair is refused before the value is
  // written.
  if (hex.size() < 2) {
    ReportError("Unable to determine the size of " + name);
    return false;
  }
  size_t count = hex.size() / 2;
  std::unique_ptr<BYTE[]> bytes(new (std::nothrow) BYTE[count]);
  if (!bytes) {
    ReportError("Memory allocation error");
    return false;
  }
  ParseHexData(hex, bytes.get(), &count);
  lastResult_ =
      static_cast<DWORD>(RegSetValueEx(key, name.c_str(), 0, REG_BINARY, bytes.get(), static_cast<DWORD>(count)));
  if (lastResult_ != ERROR_SUCCESS) {
    ReportError("Unable to set value " + name + ": " + Cause(true));
    return false;
  }
  return true;
}

// Shared by the three CreateKeyAndSet methods. The handle is valid only until `set` returns, when
// `created` closes it. A key made here stays when `set` fails, for example on binary data shorter
// than one pair.
template <typename Set>
bool CRegAction::CreateKeyAnd(const std::string& key, Set set) {
  OpenKey created;
  lastResult_ = static_cast<DWORD>(RegCreateKey(hive_, key.c_str(), created.out()));
  if (lastResult_ != ERROR_SUCCESS) {
    ReportError("Unable to create key " + key + ": " + Cause(false));
    return false;
  }
  return set(created.get());
}

bool CRegAction::CreateKeyAndSetString(const std::string& key, const std::string& name, const std::string& data) {
  return CreateKeyAnd(key, [&](HKEY k) { return SetStringValue(k, name, data); });
}

bool CRegAction::CreateKeyAndSetDword(const std::string& key, const std::string& name, DWORD value) {
  return CreateKeyAnd(key, [&](HKEY k) { return SetDwordValue(k, name, value); });
}

bool CRegAction::CreateKeyAndSetBinary(const std::string& key, const std::string& name, const std::string& hex) {
  return CreateKeyAnd(key, [&](HKEY k) { return SetBinaryValue(k, name, hex); });
}

bool CRegAction::DeleteValue(const std::string& key, const std::string& name) {
  OpenKey opened;
  lastResult_ = static_cast<DWORD>(RegOpenKey(hive_, key.c_str(), opened.out()));
  if (lastResult_ != ERROR_SUCCESS) {
    ReportError("Unable to open key " + key + ": " + Cause(false));
    return false;
  }
  lastResult_ = static_cast<DWORD>(RegDeleteValue(opened.get(), name.c_str()));
  if (lastResult_ != ERROR_SUCCESS) {
    ReportError("Unable to delete value " + name + ": " + Cause(true));
    return false;
  }
  return true;
}

bool CRegAction::DeleteSubkey(const std::string& parent, const std::string& name) {
  OpenKey opened;
  HKEY key = hive_;
  // An empty parent means the key sits directly under the hive, so hive_ is used as it is and
  // `opened` stays zero with nothing to close.
  if (parent.empty()) {
    lastResult_ = ERROR_SUCCESS;
  } else {
    lastResult_ = static_cast<DWORD>(RegOpenKey(hive_, parent.c_str(), opened.out()));
    if (lastResult_ != ERROR_SUCCESS) {
      ReportError("Unable to open key " + parent + ": " + Cause(false));
      return false;
    }
    key = opened.get();
  }
  lastResult_ = static_cast<DWORD>(RegDeleteKey(key, name.c_str()));
  if (lastResult_ != ERROR_SUCCESS) {
    ReportError("Unable to delete key " + name + ": " + Cause(false));
    return false;
  }
  return true;
}

bool CRegAction::ReadStringValue(const std::string& key, const std::string& name, std::string* text) {
  OpenKey opened;
  lastResult_ = static_cast<DWORD>(RegOpenKey(hive_, key.c_str(), opened.out()));
  if (lastResult_ != ERROR_SUCCESS) {
    ReportError("Unable to open key " + key + ": " + Cause(false));
    return false;
  }
  return QueryStringValue(opened.get(), name, text);
}

// Asks twice, first without a buffer for the size and then for the data. A stored "abc" with its
// closing zero gives size 4, a 5-byte buffer and a 3-character result.
bool CRegAction::QueryStringValue(HKEY key, const std::string& name, std::string* text) {
  DWORD size = 0;
  lastResult_ = static_cast<DWORD>(RegQueryValueEx(key, name.c_str(), nullptr, nullptr, nullptr, &size));
  // size starts at 0, so a first call that sets no length is caught here too.
  if (size == 0) {
    ReportError("Unable to determine the length of " + name);
    return false;
  }
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[size + 1]);
  if (!buffer) return false;
  DWORD length = size + 1;
  lastResult_ = static_cast<DWORD>(
      RegQueryValueEx(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(buffer.get()), &length));
  if (lastResult_ != ERROR_SUCCESS) {
    ReportError("Unable to query value " + name);
    return false;
  }
  // The stored data may lack a closing zero, so the scan stops at the returned length or the
  // buffer's end, whichever is smaller.
  text->assign(buffer.get(), strnlen(buffer.get(), length < size + 1 ? length : size + 1));
  return true;
}

// With `report` false a caller can try a setting that may be absent without a message; lastResult_
// still tells why it failed.
bool CRegAction::ReadDwordValue(const std::string& key, const std::string& name, DWORD* value, bool report) {
  OpenKey opened;
  lastResult_ = static_cast<DWORD>(RegOpenKey(hive_, key.c_str(), opened.out()));
  if (lastResult_ != ERROR_SUCCESS) {
    if (report) ReportError("Unable to open key " + key);
    return false;
  }
  return QueryDwordValue(opened.get(), name, value, report);
}

bool CRegAction::QueryDwordValue(HKEY key, const std::string& name, DWORD* value, bool report) {
  DWORD length = sizeof(*value);
  lastResult_ =
      static_cast<DWORD>(RegQueryValueEx(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(value), &length));
  if (lastResult_ != ERROR_SUCCESS) {
    if (report) ReportError("Unable to query value " + name);
    return false;
  }
  return true;
}

// Leaves one, two or four words in args_: "add -k A -v n -d 5 -t REG_DWORD" gives "A", "n", "5"
// and "REG_DWORD". A missing key still takes its place as an empty string, and the last of
// repeated options wins.
bool CRegAction::ParseCommandOptions(int argc, char** argv, const struct option* table, bool takesData) {
  std::string shortOptions = BuildShortOptions(table);
  std::string key;
  std::string value;
  std::string data;
  std::string type;
  optind = 0;  // a fresh scan (glibc also resets its internal state)
  int c;
  while ((c = getopt_long(argc, argv, shortOptions.c_str(), table, nullptr)) != -1) {
    switch (c) {
      case 'h':
        break;  // any hive given: the commands work on HKEY_LOCAL_MACHINE
      case 'k':
        key = optarg;
        break;
      case 'v':
        value = optarg;
        break;
      case 'd':
        data = optarg;
        break;
      case 't':
        type = optarg;
        break;
      default:
        break;
    }
  }
  args_.clear();
  args_.push_back(key);
  // Without a value name the data and type are dropped, and add then only creates the key. With
  // one, both are pushed even when empty, so that add finds four words.
  if (!value.empty()) {
    args_.push_back(value);
    if (takesData) {
      args_.push_back(data);
      args_.push_back(type);
    }
  }
  return true;
}
