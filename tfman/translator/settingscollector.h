// The vocabulary in which the translation engine hands over what it found:
// keys, typed values, string lists and error messages. The stream collector
// writes it as the settings text ("GRC.DAT"); the registry collector gathers
// it and commits it through the configuration service.
#pragma once

#include <string>

#include "tfman/translator/ptbuild.h"

PT_NAMESPACE_BEGIN

class SettingsCollector {
 public:
  virtual ~SettingsCollector() = default;
  virtual void ReportError(const std::string& message) = 0;
  virtual void ReportError(const char* message) = 0;
  virtual void Comment(const std::string& text) = 0;
  virtual void OpenKey(const std::string& path) = 0;
  // Apply mode: 0 ADMIN, 1 USER, -1 none.
  virtual void BeginValue(const std::string& name, bool locked, int applyMode) = 0;
  virtual void SetBinary(const std::string& hex) = 0;
  virtual void SetBool(bool value) = 0;
  virtual void SetNumber(const std::string& number) = 0;
  virtual void SetString(const std::string& text) = 0;
  virtual void AddListItem(const std::string& item, const std::string& separator) = 0;
  virtual void EndList() = 0;
};

PT_NAMESPACE_END
