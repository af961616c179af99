// The settings file of korcfgpop applied to the configuration database:
// "!KEY!=path" lines make the current key (created when missing) and
// "name=<T>text" lines set its values (T: D number, S string, B hex bytes).
// Scheduled scans found under the legacy "LocalScans" key are moved to
// "Custom Tasks" and start from the scan defaults.
#pragma once

#include <cstdio>
#include <string>

#include "base/platform/wintypes.h"

class SettingsImport {
 public:
  // Messages go to `out` (failed key creation) and `err` (everything else).
  SettingsImport(FILE* out, FILE* err) : out_(out), err_(err) {}
  ~SettingsImport();
  SettingsImport(const SettingsImport&) = delete;
  SettingsImport& operator=(const SettingsImport&) = delete;

  // Reads and applies the file line by line; a line over 1023 characters
  // stops the reading. Bad lines are reported and skipped.
  void ReadFile(FILE* file);
  // Applies one line (without its newline) numbered `number`.
  void ApplyLine(const std::string& line, unsigned long number);
  // Closes the current key, if any.
  void CloseCurrentKey();
  // Lines reported as bad (or the reading stopped) so far.
  unsigned long errors() const { return errors_; }
  // errno of a failed read of the file, 0 when it was read to its end.
  int readError() const { return readError_; }

 private:
  void KeyLine(const std::string& path, unsigned long number);
  void ValueLine(const std::string& name, const std::string& text, unsigned long number);
  void CopyScanDefaults(DWORD target);
  void Report(FILE* stream, unsigned long number, const std::string& text);

  FILE* out_;
  FILE* err_;
  DWORD current_ = 0;
  bool haveKey_ = false;
  unsigned long errors_ = 0;
  int readError_ = 0;
};

// strtoul as a 32-bit C library does it: leading blanks and a sign taken,
// conversion stops at the first non-digit, overflow gives 4294967295.
DWORD ParseDecimal32(const char* text);
