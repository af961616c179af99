// Gathers keys and values in memory and writes them through the
// configuration service on Commit: only keys below the root macro, strings
// as REG_SZ, booleans and numbers as REG_DWORD, binary values never.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tfman/translator/settingscollector.h"

PT_NAMESPACE_BEGIN

class RegistrySettingsCollector : public SettingsCollector {
 public:
  enum ValueKind { kString = 1, kBinary = 2, kBoolean = 3, kNumber = 4 };
  struct CollectedValue {
    int type;
    std::string name;
    std::string text;
    bool operator==(const CollectedValue&) const = default;
  };
  using KeyMap = std::map<std::string, std::vector<CollectedValue>>;

  RegistrySettingsCollector() = default;

  void ReportError(const std::string& message) override;
  void ReportError(const char* message) override;
  void Comment(const std::string& text) override;
  void OpenKey(const std::string& path) override;
  void BeginValue(const std::string& name, bool locked, int applyMode) override;
  void SetBinary(const std::string& hex) override;
  void SetBool(bool value) override;
  void SetNumber(const std::string& number) override;
  void SetString(const std::string& text) override;
  void AddListItem(const std::string& item, const std::string& separator) override;
  void EndList() override;

  void SetRootMacro(const std::string& macro, const std::string& replacement);
  bool HasErrors() const { return failed_; }
  // Writes the key map below HKEY_LOCAL_MACHINE; keys the service refuses
  // and numbers out of range are skipped. Always 0.
  int Commit();

  const KeyMap& Keys() const { return keys_; }

 private:
  void Record(int type);

  bool listOpen_ = false;
  bool failed_ = false;
  std::string rootMacro_;
  std::string rootReplacement_;
  KeyMap keys_;
  std::vector<CollectedValue>* current_ = nullptr;
  std::string name_;
  std::string text_;
};

// The number text as the C library's strtoul reads it into 32 bits: leading
// blanks and a sign accepted, digits up to the first other character, none
// gives 0, a negative number wraps. False when the magnitude exceeds 32 bits.
bool ParseRegistryNumber(const std::string& text, uint32_t* value);

PT_NAMESPACE_END
