/*
 * Runs one policy document through the XML parser and the translating engine and hands the
 * resulting keys and values to a settings collector. The entry points differ in that collector:
 * one collects and then commits, one writes to a stream as values arise, and one fills a collector
 * the caller owns. They share Translate, which wires collector, error tap, engine and parser
 * together and settles the failure reason. WriteKeyMap builds on the key map form and prints it.
 */
#include "tfman/translator/translator.h"

#include "tfman/translator/pathutils.h"
#include "tfman/translator/saxinput.h"
#include "tfman/translator/streamcollector.h"
#include "tfman/translator/xmltogrc.h"

PT_NAMESPACE_BEGIN
namespace {

// Passes every call on and keeps the last error message: the one reported
// just before the engine stopped names why the translation failed.
class ErrorTap : public SettingsCollector {
 public:
  explicit ErrorTap(SettingsCollector* next) : next_(next) {}
  const std::string& LastError() const { return last_; }

  void ReportError(const std::string& message) override {
    last_ = message;
    next_->ReportError(message);
  }
  void ReportError(const char* message) override {
    // A null message is stored as empty text, since a std::string cannot be built from null;
    // Translate then falls back to its general wording.
    last_ = message != nullptr ? message : "";
    next_->ReportError(message);
  }
  void Comment(const std::string& text) override { next_->Comment(text); }
  void OpenKey(const std::string& path) override { next_->OpenKey(path); }
  void BeginValue(const std::string& name, bool locked, int applyMode) override {
    next_->BeginValue(name, locked, applyMode);
  }
  void SetBinary(const std::string& hex) override { next_->SetBinary(hex); }
  void SetBool(bool value) override { next_->SetBool(value); }
  void SetNumber(const std::string& number) override { next_->SetNumber(number); }
  void SetString(const std::string& text) override { next_->SetString(text); }
  void AddListItem(const std::string& item, const std::string& separator) override {
    next_->AddListItem(item, separator);
  }
  void EndList() override { next_->EndList(); }

 private:
  SettingsCollector* next_;
  std::string last_;
};

// Parses and translates into the collector; true when both succeeded.
bool Translate(SettingsCollector* collector, const char* text, size_t length, std::string* reason) {
  ErrorTap tap(collector);
  // The tap exists before this check so that the size error reaches the collector too. A document
  // of exactly 33554432 bytes still passes.
  if (length > kMaxDocumentSize) {
    tap.ReportError("value too large");
    if (reason != nullptr) *reason = "value too large: the document is over 32 MiB";
    return false;
  }
  // The engine holds plain pointers to the tap and the paths, so both must be declared before it
  // and outlive it.
  CorePathUtils paths;
  std::unique_ptr<XMLtoGRC> translator = XMLtoGRC::Create(&tap, &paths);
  LibXmlInput input(translator.get());
  bool ok = input.ParseMemory(text != nullptr ? text : "", text != nullptr ? length : 0);
  if (!ok && reason != nullptr) {
    // One line, as the settings text would show it.
    reason->clear();
    // A syntax error takes precedence; the tap's last message is used only when the parser gives
    // none.
    if (!input.SyntaxError().empty()) {
      AppendLineSafe(reason, "malformed XML: " + input.SyntaxError());
    } else {
      AppendLineSafe(reason, tap.LastError().empty() ? std::string("translation failed") : tap.LastError());
    }
  }
  return ok;
}

}  // namespace

int TranslatePolicyToRegistry(const std::string& document, std::string* reason) {
  RegistrySettingsCollector collector;
  collector.SetRootMacro("$REGHALCROOT$", "Korvalis Bexguard");
  // The commit is reached only after the whole document has translated, so a failure halfway
  // leaves the collected values uncommitted.
  if (!Translate(&collector, document.data(), document.size(), reason)) return -1;
  return collector.Commit();
}

bool TranslatePolicyToStream(const char* text, size_t length, std::ostream& out, std::string* reason) {
  StreamSettingsCollector collector(out);
  bool ok = Translate(&collector, text, length, reason);
  // Translation can succeed although the output did not, so the collector is asked separately.
  if (ok && collector.Failed()) {
    ok = false;
    if (reason != nullptr) {
      *reason = collector.StreamFailed() ? "write error on the settings text" : "value too large";
    }
  } else if (!ok && collector.StreamFailed() && reason != nullptr) {
    *reason += " (and a write error on the settings text)";
  }
  return ok;
}

bool TranslatePolicyToKeyMap(const char* text, size_t length, RegistrySettingsCollector* collector,
                             std::string* reason) {
  collector->SetRootMacro("$REGHALCROOT$", "Korvalis Bexguard");
  return Translate(collector, text, length, reason);
}

PT_NAMESPACE_END

PT_NAMESPACE_BEGIN

bool WriteKeyMap(const char* text, size_t length, std::ostream& out, std::string* reason) {
  RegistrySettingsCollector collector;
  if (!TranslatePolicyToKeyMap(text, length, &collector, reason)) return false;
  std::string line;
  for (const auto& [key, values] : collector.Keys()) {
    for (const RegistrySettingsCollector::CollectedValue& v : values) {
      line.clear();
      AppendLineSafe(&line, key);
      line += '\t';
      AppendLineSafe(&line, v.name);
      line += '\t';
      line += std::to_string(v.type);
      line += '\t';
      AppendLineSafe(&line, v.text);
      line += '\n';
      out << line;
    }
  }
  // Flushing first makes an error in still buffered output show in the stream state tested next.
  out.flush();
  if (!out.good()) {
    if (reason != nullptr) *reason = "write error";
    return false;
  }
  return true;
}

PT_NAMESPACE_END
