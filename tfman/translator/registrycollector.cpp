/*
 * Collects settings as typed text under key paths in memory; the registry is touched only in
 * Commit. OpenKey selects the key, BeginValue names a value, and then one setter, or a run of
 * AddListItem calls closed by EndList, records it. Misuse of lists sets failed_ and collection
 * goes on.
 */
#include "tfman/translator/registrycollector.h"

#include <cctype>

#include "base/registry/reglocale.h"

PT_NAMESPACE_BEGIN

bool ParseRegistryNumber(const std::string& text, uint32_t* value) {
  // Reading stops at the first character that is not a digit, without failing: "12ab" gives 12,
  // and text without digits gives 0. " -1" gives 4294967295. Only a magnitude above 32 bits is
  // refused, with *value untouched.
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  uint64_t magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + static_cast<uint64_t>(text[i] - '0');
    if (magnitude > 0xFFFFFFFFull) return false;
  }
  uint32_t m = static_cast<uint32_t>(magnitude);
  *value = negative ? static_cast<uint32_t>(0u - m) : m;
  return true;
}

void RegistrySettingsCollector::ReportError(const std::string&) { failed_ = true; }
void RegistrySettingsCollector::ReportError(const char*) { failed_ = true; }
void RegistrySettingsCollector::Comment(const std::string&) {}

// Opening a path again appends to the values it already holds.
void RegistrySettingsCollector::OpenKey(const std::string& path) { current_ = &keys_[path]; }

void RegistrySettingsCollector::BeginValue(const std::string& name, bool, int) {
  // The unfinished list is dropped, not recorded: its text is cleared below before the new value
  // starts.
  if (listOpen_) {
    ReportError("unterminated string list detected");
    listOpen_ = false;
  }
  name_ = name;
  text_.clear();
}

void RegistrySettingsCollector::Record(int type) {
  // A value set before any OpenKey has nowhere to go and is discarded without an error.
  if (current_ == nullptr) return;
  current_->push_back({type, name_, text_});
}

void RegistrySettingsCollector::SetBinary(const std::string& hex) {
  text_ = hex;
  Record(kBinary);
}

void RegistrySettingsCollector::SetBool(bool value) {
  text_ = value ? "1" : "0";
  Record(kBoolean);
}

void RegistrySettingsCollector::SetNumber(const std::string& number) {
  text_ = number;
  Record(kNumber);
}

void RegistrySettingsCollector::SetString(const std::string& text) {
  text_ = text;
  Record(kString);
}

void RegistrySettingsCollector::AddListItem(const std::string& item, const std::string& separator) {
  // The separator goes before each item but the first, so the first call's separator is ignored:
  // "a" then "b" with an empty separator gives "a,b".
  if (listOpen_) text_ += separator.empty() ? std::string(",") : separator;
  text_ += item;
  listOpen_ = true;
}

void RegistrySettingsCollector::EndList() {
  // Recorded before the check, so ending a list that got no items still stores the current text as
  // a string besides reporting the error.
  Record(kString);
  if (listOpen_) {
    listOpen_ = false;
  } else {
    ReportError("termination attempted on unopened string list");
  }
}

void RegistrySettingsCollector::SetRootMacro(const std::string& macro, const std::string& replacement) {
  rootMacro_ = macro;
  rootReplacement_ = replacement;
}

int RegistrySettingsCollector::Commit() {
  for (const auto& [path, values] : keys_) {
    // Keys outside the root macro stay unwritten, and without a macro nothing is written, so
    // SetRootMacro must come before Commit.
    if (rootMacro_.empty() || !path.starts_with(rootMacro_)) continue;
    // With macro "%R%" and replacement "Software", "%R%\A" becomes "Software\A".
    std::string registryPath = rootReplacement_ + path.substr(rootMacro_.size());
    HKEY key = 0;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, registryPath.c_str(), 0, nullptr, 0, 0, nullptr, &key, nullptr) != 0) {
      // A key that cannot be created is skipped; the others are still tried and the result stays
      // 0.
      continue;
    }
    for (const CollectedValue& v : values) {
      switch (v.type) {
        case kBoolean: {
          DWORD d = v.text == "0" ? 0 : 1;
          RegSetValueEx(key, v.name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), sizeof d);
          break;
        }
        case kString:
          // The size counts the terminating NUL.
          RegSetValueEx(key, v.name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.text.c_str()),
                        static_cast<DWORD>(v.text.size() + 1));
          break;
        case kNumber: {
          uint32_t n = 0;
          // This break leaves the switch, not the loop: an oversized number is left out and the
          // next value follows.
          if (!ParseRegistryNumber(v.text, &n)) break;
          DWORD d = n;
          RegSetValueEx(key, v.name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), sizeof d);
          break;
        }
        default:
          break;  // binary values are not written
      }
    }
    RegCloseKey(key);
  }
  return 0;
}

PT_NAMESPACE_END
