// Writes the settings text that the scanning daemon imports ("GRC.DAT"):
// "[KEYS]", "!KEY!=" key lines, value lines ([@][!]name=S|D|B...), "#"
// comments and "# ERROR - " lines, each ended by one line feed.
//
// Every line is made safe for the daemon's reader, which reads at most 8194
// characters a line, takes the name up to the first '=' and trims blanks:
//   - line feeds in any text become the two characters "\n", carriage
//     returns are dropped, so no text can start a line of its own;
//   - a value name the reader would take as a marker, a comment or a quoted
//     name, or that begins or ends with a blank, is written in double quotes;
//   - a value name holding '=' cannot be read back: it is reported and the
//     value skipped;
//   - a key or value line longer than kMaxLineLength is not written: it is
//     reported ("value too large") and the collector counts as failed;
//     error and comment lines are cut to that length.
// A write error of the stream is kept: Failed() tells the caller.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

#include "tfman/translator/settingscollector.h"

PT_NAMESPACE_BEGIN

class StreamSettingsCollector : public SettingsCollector {
 public:
  static constexpr size_t kMaxLineLength = 8192;

  explicit StreamSettingsCollector(std::ostream& out);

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

  // True when the stream failed or a line could not be written whole: the
  // output must not be used.
  bool Failed() const { return streamFailed_ || lineRefused_; }
  bool StreamFailed() const { return streamFailed_; }

 private:
  // Ends the line being built and writes it; a key or value line over the
  // limit is refused instead.
  void EndLine();
  void WriteLine(const std::string& line);
  void WriteMessageLine(const std::string& prefix, const std::string& text);
  void FinishValue(const std::string& typedValue);

  std::ostream& out_;
  std::string line_;        // the key or value line being built
  bool listOpen_ = false;
  bool skipValue_ = false;  // the current value's name cannot be written
  bool streamFailed_ = false;
  bool lineRefused_ = false;
};

// Appends text with line feeds as "\n" and carriage returns dropped.
void AppendLineSafe(std::string* out, const std::string& text);
// True when the daemon's reader needs this value name in double quotes.
bool NameNeedsQuotes(const std::string& name);

PT_NAMESPACE_END
