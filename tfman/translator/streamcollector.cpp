/*
 * Turns the engine's calls into settings text, one flushed line at a time. BeginValue starts a
 * line in line_ with markers and name; then either one setter, or AddListItem calls closed by
 * EndList, add the typed value. EndLine writes the finished line or refuses it as too long. A name
 * that cannot be written sets skipValue_, which lets the caller finish the value as usual while
 * nothing is written for it. Errors and comments are built apart from line_, so reporting one does
 * not disturb a value under construction.
 */
#include "tfman/translator/streamcollector.h"

PT_NAMESPACE_BEGIN

void AppendLineSafe(std::string* out, const std::string& text) {
  // Here start marks the first character not yet copied, so runs between breaks are appended
  // whole. A break at the very end leaves start equal to the size, and the last append then adds
  // nothing.
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\n' && c != '\r') continue;
    out->append(text, start, i - start);
    if (c == '\n') out->append("\\n");
    start = i + 1;
  }
  out->append(text, start, std::string::npos);
}

bool NameNeedsQuotes(const std::string& name) {
  if (name.empty()) return false;
  char first = name.front();
  char last = name.back();
  if (first == '!' || first == '#' || first == ';' || first == '@' || first == '"') return true;
  if (name.starts_with("//") || name.starts_with("\\\\")) return true;
  // The reader trims blanks around the name; quotes keep them.
  return first == ' ' || first == '\t' || last == ' ' || last == '\t';
}

StreamSettingsCollector::StreamSettingsCollector(std::ostream& out) : out_(out) { WriteLine("[KEYS]"); }

// Flushing each line brings a full device to light here and not at some later close. After the
// first failure nothing more is written, so no later line can follow a gap.
void StreamSettingsCollector::WriteLine(const std::string& line) {
  if (streamFailed_) return;
  out_ << line << '\n';
  out_.flush();
  if (!out_.good()) streamFailed_ = true;
}

void StreamSettingsCollector::WriteMessageLine(const std::string& prefix, const std::string& text) {
  std::string line = prefix;
  AppendLineSafe(&line, text);
  if (line.size() > kMaxLineLength) line.resize(kMaxLineLength);
  WriteLine(line);
}

void StreamSettingsCollector::EndLine() {
  std::string line;
  // The swap empties line_ on the refusal path too, so the next value cannot inherit leftovers.
  line.swap(line_);
  if (line.size() > kMaxLineLength) {
    lineRefused_ = true;
    WriteMessageLine("# ERROR - ", "value too large");
    return;
  }
  WriteLine(line);
}

void StreamSettingsCollector::ReportError(const std::string& message) { ReportError(message.c_str()); }

void StreamSettingsCollector::ReportError(const char* message) {
  WriteMessageLine("# ERROR - ", message != nullptr ? message : "");
}

void StreamSettingsCollector::Comment(const std::string& text) { WriteMessageLine("#", text); }

void StreamSettingsCollector::OpenKey(const std::string& path) {
  line_ = "!KEY!=";
  AppendLineSafe(&line_, path);
  EndLine();
}

void StreamSettingsCollector::BeginValue(const std::string& name, bool locked, int applyMode) {
  // The cut list's line must go out before the error, or the message would precede the value it
  // concerns.
  if (listOpen_) {
    if (skipValue_) {
      line_.clear();
    } else {
      EndLine();
    }
    ReportError("unterminated string list detected");
    listOpen_ = false;
  }
  skipValue_ = false;
  if (name.find('=') != std::string::npos) {
    std::string message = "value name '";
    message += name;
    message += "' holds '=': value skipped";
    ReportError(message);
    skipValue_ = true;
    line_.clear();
    return;
  }
  line_.clear();
  if (applyMode == 0) line_ += '@';
  if (locked) line_ += '!';
  std::string safe;
  AppendLineSafe(&safe, name);
  if (NameNeedsQuotes(safe)) {
    line_ += '"';
    line_ += safe;
    line_ += '"';
  } else {
    line_ += safe;
  }
  line_ += '=';
}

void StreamSettingsCollector::FinishValue(const std::string& typedValue) {
  if (skipValue_) {
    skipValue_ = false;
    line_.clear();
    return;
  }
  AppendLineSafe(&line_, typedValue);
  EndLine();
}

void StreamSettingsCollector::SetBinary(const std::string& hex) { FinishValue("B" + hex); }
void StreamSettingsCollector::SetBool(bool value) { FinishValue(value ? "D1" : "D0"); }
void StreamSettingsCollector::SetNumber(const std::string& number) { FinishValue("D" + number); }
void StreamSettingsCollector::SetString(const std::string& text) { FinishValue("S" + text); }

void StreamSettingsCollector::AddListItem(const std::string& item, const std::string& separator) {
  if (!skipValue_) {
    if (listOpen_) {
      AppendLineSafe(&line_, separator.empty() ? std::string(",") : separator);
    } else {
      line_ += 'S';
    }
    AppendLineSafe(&line_, item);
  }
  // Set for a skipped value as well, so that EndList does not report a list that was never opened.
  listOpen_ = true;
}

void StreamSettingsCollector::EndList() {
  if (skipValue_) {
    skipValue_ = false;
    line_.clear();
  } else {
    EndLine();
  }
  if (listOpen_) {
    listOpen_ = false;
  } else {
    ReportError("termination attempted on unopened string list");
  }
}

PT_NAMESPACE_END
