/*
 * Turns the start, text and end events of a policy document into calls on a settings collector,
 * guided by lookup tables that say which key, value name and type an element or attribute has.
 * StartElement fills a stack frame and emits the attribute values, Characters gathers text, and
 * EndElement emits text values, closes lists and writes the counts of numbered keys and values. A
 * value goes into whichever key was opened last, so ResolveKey has to run before a value is begun.
 * The frames are shared by the whole process, so two translators must not work at the same time.
 */
#include "tfman/translator/xmltogrc.h"

#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tfman/translator/tables/policytables.h"

PT_NAMESPACE_BEGIN
namespace {

using namespace tables;

// Elements at depths 0 to 19 have a frame; anything nested deeper is counted in depth_ but has
// none.
constexpr int kMaxDepth = 20;

// One attribute of an open element, kept until the element ends because EndElement still needs
// some of them. An applyMode of -1 means none was given, 0 is ADMIN and 1 is USER.
struct PendingValue {
  int type;
  std::string name;
  std::string text;
  bool locked;
  int applyMode;
};

// Running number of one value name. It lives in an ancestor's frame so that it survives from one
// sibling to the next.
struct ValueCounter {
  int count = 0;
  bool locked = false;
  int applyMode = -1;
};

// State of one open element. StartElement resets each field here when it reuses the frame, so a
// new field needs a reset there too, or it carries over from an earlier element at the same depth.
struct ElementFrame {
  int element = -1;
  bool known = false;
  bool list = false;
  std::string separator;
  bool locked = false;
  int applyMode = -1;
  int listCount = 0;
  const char* keyTemplate = nullptr;
  MacroList keyMacros;
  bool numberedKey = false;
  std::string keyPath;
  std::string text;
  std::vector<PendingValue> values;
  std::map<std::string, int> keyCounters;
  std::map<std::string, ValueCounter> valueCounters;

  // The numbered or macro-filled path when there is one, otherwise the bare template, which may be
  // null. The pointer goes stale when keyPath changes.
  const char* Key() const { return keyPath.empty() ? keyTemplate : keyPath.c_str(); }
};

// The element stack of this build: one for the process, reset frame by
// frame as elements open.
ElementFrame gFrames[kMaxDepth];

bool NameIs(int element, const char* name) { return std::strcmp(ElementName(element), name) == 0; }

// For these elements EndElement skips the handling of text and lists and only writes the counts.
bool IsContainer(int element) {
  static const char* const kContainers[] = {"AVQuarantine",
                                            "AVScheduledScan",
                                            "AVVirusDefOptions",
                                            "LinuxAVAdminDefinedScanOptions",
                                            "LinuxAVEverGuard",
                                            "LinuxAVCommandScanOptions",
                                            "Profile",
                                            "AVGeneral",
                                            "LinuxAVGeneral"};
  // Each build's table holds only one of the two general elements.
  for (const char* name : kContainers) {
    if (NameIs(element, name)) return true;
  }
  return false;
}

// The text children of these elements are joined into a single list value instead of one value
// each.
bool IsListElement(int element) {
  return NameIs(element, "ExcludedExtensionsList") || NameIs(element, "Extensions") ||
         NameIs(element, "ExtensionsList") || NameIs(element, "SelectedExtensionsList");
}

// Attributes whose stored value is the opposite of the document's: UserModifyScan="1" on
// AdvancedScanOptions is emitted as 0. Element and attribute must both match.
bool IsInverted(int element, const std::string& attribute) {
  static const char* const kPairs[][2] = {{"AdvancedScanOptions", "UserModifyScan"},
                                          {"RemoteOptions", "AllowUserStop"},
                                          {"FloppyOptions", "SkipShutDownFloppyCheck"},
                                          {"UserInterface", "HideSystemTrayIcon"},
                                          {"AVQuarantine", "EnableDefaultDirectory"}};
  for (const auto& pair : kPairs) {
    if (attribute == pair[1] && NameIs(element, pair[0])) return true;
  }
  return false;
}

// Only "false" and "0" are false; empty text or any other wording counts as true. ValidateValue is
// stricter, but the element's own "locked" attribute comes here unchecked.
bool TextToBool(const std::string& text) { return text != "false" && text != "0"; }

// Writes a line feed as a backslash and an "n" and drops carriage returns, so a CR LF pair becomes
// one such mark.
std::string EscapeText(const std::string& text) {
  bool plain = true;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      plain = false;
      break;
    }
  }
  if (plain) return text;
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c != '\r') {
      out += c;
    }
  }
  return out;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// A text that fills a key or value-name macro must stay one key component:
// no backslash, no line break or NUL, and no leading "$" (a rooted macro).
bool SafeMacroValue(const std::string& value) {
  // An empty value passes, and the macro is then replaced by nothing.
  if (!value.empty() && value.front() == '$') return false;
  for (char c : value) {
    if (c == '\\' || c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// The array alternates names and values and ends at a null name. A null value is returned as empty
// text, so a null result means the attribute is absent.
const char* FindAttribute(const char** attributes, std::string_view name) {
  if (attributes == nullptr) return nullptr;
  for (int i = 0; attributes[i] != nullptr; i += 2) {
    if (name == attributes[i]) return attributes[i + 1] != nullptr ? attributes[i + 1] : "";
  }
  return nullptr;
}

class XMLtoGRCImpl : public XMLtoGRC {
 public:
  XMLtoGRCImpl(SettingsCollector* collector, PathUtils* paths) : collector_(collector), paths_(paths) {
    // Only the element index is cleared here; the rest of a frame is reset when an element opens
    // in it.
    for (ElementFrame& f : gFrames) f.element = -1;
  }

  bool ReportsUnknownElements() const override { return reportUnknown_; }
  void SetReportUnknownElements(bool on) override { reportUnknown_ = on; }
  bool StartElement(const char* name, const char** attributes) override;
  bool EndElement() override;
  bool Characters(const char* bytes, int count) override;

 private:
  bool ValidateValue(const std::string& text, int type, int element, int valueIndex) const;
  void EmitTypedValue(const std::string& text, int type);
  void ReportInvalid(const std::string& name, const std::string& text);
  // Fills the macros of a sub-key or value-name template from the element's
  // attributes (first occurrence each, no hashing or map); false when a text
  // may not stand in a key or name.
  bool FillMacros(std::string* text, const MacroList& macros, const char** attributes);
  // Makes the key of a value of the frame current; false when no enclosing
  // element has a key, and the value would land in whichever key came last.
  bool ResolveKey(int frame, const std::string* subKey);
  void FlushCounts(int frame, bool withKeyCounters);
  void NumberKeyPath(int depth, std::string* keyPath);
  void NumberValueName(int frame, std::string* name, bool locked, int applyMode);

  SettingsCollector* collector_;
  PathUtils* paths_;
  bool reportUnknown_ = false;
  // Number of open elements, including those too deep for a frame. The innermost frame is at
  // depth_ - 1.
  int depth_ = 0;
  // The key opened last, kept so that values in the same key do not open it again.
  std::string currentKey_;
};

// Checks the form of an attribute text before it is emitted. Empty text passes as binary, number
// or string but not as a boolean, and a type outside the list is rejected.
bool XMLtoGRCImpl::ValidateValue(const std::string& text, int type, int element, int valueIndex) const {
  switch (type) {
    case kBool:
      return text == "0" || text == "1" || text == "false" || text == "true";
    case kBinary:
      // Two hex digits make one byte, so an odd count cannot be right.
      if (text.size() % 2 != 0) return false;
      for (char c : text) {
        if (!IsHex(c)) return false;
      }
      return true;
    case kString:
      return true;
    case kNumber:
      // Limits length and characters, not the numeric value. A leading plus counts towards the
      // ten: "+123456789" passes, "+1234567890" does not.
      if (text.size() > 10) return false;
      for (size_t i = 0; i < text.size(); ++i) {
        if (!(text[i] >= '0' && text[i] <= '9') && !(i == 0 && text[i] == '+')) return false;
      }
      return true;
    case kEnum: {
      std::string number;
      // The number is thrown away; StartElement looks it up again when it emits the value.
      return EnumToNumber(element, valueIndex, text, &number);
    }
    default:
      return false;
  }
}

// Supplies the content of a value, so BeginValue must have been called just before.
void XMLtoGRCImpl::EmitTypedValue(const std::string& text, int type) {
  switch (type) {
    case kBool:
      collector_->SetBool(TextToBool(text));
      break;
    case kBinary:
      collector_->SetBinary(text);
      break;
    case kNumber:
      collector_->SetNumber(text);
      break;
    default:
      // Every string value is one line of the settings text.
      collector_->SetString(EscapeText(text));
      break;
  }
}

void XMLtoGRCImpl::ReportInvalid(const std::string& name, const std::string& text) {
  std::string message;
  if (name.find("Password") != std::string::npos) {
    // A password's text never reaches the output, not even in an error.
    message = "invalid attribute value for '" + name + "'";
  } else {
    message = "invalid attribute value '" + text + "' for '" + name + "'";
  }
  collector_->ReportError(message);
}

bool XMLtoGRCImpl::FillMacros(std::string* text, const MacroList& macros, const char** attributes) {
  for (int i = 0; i < macros.count; ++i) {
    const KeyMacro& m = macros.items[i];
    const char* value = FindAttribute(attributes, m.attribute);
    // Without the attribute the macro stays in the text as it stands.
    if (value == nullptr) continue;
    size_t pos = text->find(m.macro);
    if (pos == std::string::npos) continue;
    if (!SafeMacroValue(value)) {
      ReportInvalid(m.attribute, value);
      return false;
    }
    text->replace(pos, std::strlen(m.macro), value);
  }
  return true;
}

// Appends the next number among siblings that share a key template, counted in the parent's frame,
// so depth must be above 0. For a template "Scan" the third sibling gets "Scan2", and the parent
// later writes "ScanCount" as 3.
void XMLtoGRCImpl::NumberKeyPath(int depth, std::string* keyPath) {
  int& counter = gFrames[depth - 1].keyCounters[gFrames[depth].keyTemplate];
  int n = counter;
  counter = n + 1;
  *keyPath += std::to_string(n);
}

// Appends the next number to a value name, counted one frame up under the name before numbering.
// One locked sibling locks the count value, and the latest explicit apply mode wins. Call it after
// ResolveKey, since a change of key restarts the numbering. At frame 0 the name stays unnumbered.
void XMLtoGRCImpl::NumberValueName(int frame, std::string* name, bool locked, int applyMode) {
  if (frame <= 0) return;
  ValueCounter& counter = gFrames[frame - 1].valueCounters[*name];
  counter.locked = counter.locked || locked;
  if (applyMode != -1) counter.applyMode = applyMode;
  int n = counter.count;
  counter.count = n + 1;
  *name += std::to_string(n);
}

// Builds the full key by climbing the stack. With a sub-key the climb starts at the frame itself;
// without one, the nearest frame with a key template supplies the last part. Given "$ROOT$\AV" at
// frame 0, no template at frame 1 and "Scan" at frame 2, the result is "$ROOT$\AV\Scan".
bool XMLtoGRCImpl::ResolveKey(int frame, const std::string* subKey) {
  if (frame < 0) return false;
  std::string key;
  int anchor;
  if (subKey != nullptr) {
    key = *subKey;
    anchor = frame;
  } else {
    int j = frame;
    while (j >= 0 && gFrames[j].keyTemplate == nullptr) --j;
    if (j < 0) return false;
    key = gFrames[j].Key();
    anchor = j - 1;
  }
  if (key.empty()) return false;
  std::string resolved = key;
  // A key starting with "$" or a backslash is already rooted and takes no prefix. The climb
  // likewise stops at the first rooted template.
  if (key.front() != '$' && key.front() != '\\') {
    for (int i = anchor; i >= 0; --i) {
      const ElementFrame& f = gFrames[i];
      if (f.keyTemplate == nullptr) continue;
      resolved = std::string(f.Key()) + "\\" + resolved;
      if (f.keyTemplate[0] == '$' || f.keyTemplate[0] == '\\') break;
    }
  }
  if (resolved == currentKey_) return true;
  if (reportUnknown_ && resolved.front() != '$' && resolved.front() != '\\') {
    collector_->ReportError("unable to resolve key '" + resolved + "'");
  }
  currentKey_ = resolved;
  // The counts belong to the key being left, so they must be written before OpenKey switches to
  // the new one. Passing false leaves key counters alone and keeps FlushCounts from calling back
  // into this method.
  for (int j = frame - 1; j >= 0; --j) FlushCounts(j, false);
  collector_->OpenKey(resolved);
  return true;
}

// Writes one "Count" value for each counter held by the frame. Key counters are written only when
// the element ends, because a change of key does not restart them.
void XMLtoGRCImpl::FlushCounts(int frame, bool withKeyCounters) {
  if (frame < 0) return;
  ElementFrame& f = gFrames[frame];
  if (!f.valueCounters.empty()) {
    std::map<std::string, ValueCounter> counters;
    // The swap empties the frame's map, so numbering starts at 0 again under the next key.
    counters.swap(f.valueCounters);
    for (const auto& [name, counter] : counters) {
      collector_->BeginValue(name + "Count", counter.locked, counter.applyMode);
      collector_->SetNumber(std::to_string(counter.count));
    }
  }
  if (!withKeyCounters) return;
  for (const auto& [keyTemplate, count] : f.keyCounters) {
    std::string base;
    // The count sits beside the numbered keys. For "Scans\Scan" with three keys it is "ScanCount"
    // = 3 in the sub-key "Scans"; a template without a backslash puts it in the frame's own key.
    size_t slash = keyTemplate.rfind('\\');
    if (slash != std::string::npos) {
      std::string parent = keyTemplate.substr(0, slash);
      ResolveKey(frame, &parent);
      base = keyTemplate.substr(slash + 1);
    } else {
      ResolveKey(frame, nullptr);
      base = keyTemplate;
    }
    collector_->BeginValue(base + "Count", false, 0);
    collector_->SetNumber(std::to_string(count));
  }
}

// Returns true when the depth limit is passed or a text is rejected. Each way out raises depth_ by
// one, so that the matching EndElement call brings it back down.
bool XMLtoGRCImpl::StartElement(const char* name, const char** attributes) {
  const int d = depth_;
  if (d >= kMaxDepth) {
    collector_->ReportError("nested too deep.");
    depth_ = d + 1;
    return true;
  }
  ElementFrame& f = gFrames[d];
  f.element = ElementIndex(name != nullptr ? name : "");
  // Below an unknown element the parent is passed as -1, so its index does not influence the
  // classification.
  int parent = (d > 0 && gFrames[d - 1].known) ? gFrames[d - 1].element : -1;
  ElementClass cls = ClassifyElement(parent, f.element, d);
  f.known = cls.known;
  f.applyMode = cls.applyMode;
  f.list = false;
  f.separator.clear();
  f.locked = false;
  f.listCount = 0;
  ElementKeyInfo key = ElementKey(f.element);
  f.keyTemplate = key.keyTemplate;
  f.keyMacros = key.macros;
  f.numberedKey = key.numbered;
  f.keyPath.clear();
  f.keyCounters.clear();
  f.valueCounters.clear();
  f.text.clear();
  f.values.clear();

  if (f.known && f.keyTemplate != nullptr) {
    // Numbering comes before macro filling because the counter is tied to the raw template. The
    // outermost element has no parent frame to count in.
    if (d > 0 && f.numberedKey) {
      f.keyPath = f.keyTemplate;
      NumberKeyPath(d, &f.keyPath);
    }
    if (attributes != nullptr && f.keyMacros.count > 0) {
      // Macros are filled in a copy, so a rejected text leaves no half-filled path in the frame.
      std::string k = f.Key();
      for (int i = 0; i < f.keyMacros.count; ++i) {
        const KeyMacro& m = f.keyMacros.items[i];
        const char* text = FindAttribute(attributes, m.attribute);
        if (text == nullptr) continue;
        size_t pos = k.find(m.macro);
        if (pos == std::string::npos) continue;
        std::string v = text;
        if (m.hashed) {
          std::string id;
          // If no id can be made the raw text stays, and the check below decides whether it may
          // stand in a key.
          if (paths_->PathToId(&id, text) != 0) {
            collector_->ReportError("Problem creating hash");
          } else {
            v = id;
          }
        } else if (m.map != nullptr) {
          for (const MapPair* p = m.map; p->text != nullptr; ++p) {
            if (v == p->text) {
              v = p->replacement;
              break;
            }
          }
        }
        // Tests the final text, not the attribute's own, so a path with backslashes is acceptable
        // once it has been turned into an id.
        if (!SafeMacroValue(v)) {
          ReportInvalid(m.attribute, text);
          depth_ = d + 1;
          return true;
        }
        k.replace(pos, std::strlen(m.macro), v);
      }
      f.keyPath = k;
    }
  }

  std::string separator = ",";
  bool result = false;
  // An unknown element is passed over without failing the translation.
  if (!f.known) {
    if (reportUnknown_) {
      std::string message = std::string("hit unknown element <") + (name != nullptr ? name : "") + ">";
      if (d > 0) message += std::string(" in parent <") + ElementName(gFrames[d - 1].element) + ">";
      collector_->ReportError(message);
    }
    depth_ = d + 1;
    return false;
  }

  if (attributes != nullptr) {
    // The element's own lock and apply mode, in either order.
    for (int i = 0; attributes[i] != nullptr; i += 2) {
      std::string_view n = attributes[i];
      const char* t = attributes[i + 1] != nullptr ? attributes[i + 1] : "";
      if (n == "locked") {
        f.locked = TextToBool(t);
      } else if (n == "ApplyMode") {
        // Any other text keeps the mode from the element table.
        if (std::strcmp(t, "ADMIN") == 0) {
          f.applyMode = 0;
        } else if (std::strcmp(t, "USER") == 0) {
          f.applyMode = 1;
        }
      }
    }
    for (int i = 0; attributes[i] != nullptr; i += 2) {
      const std::string n = attributes[i];
      const std::string t = attributes[i + 1] != nullptr ? attributes[i + 1] : "";
      // A type of -1 marks an attribute that yields no value; it is still stored in the frame.
      AttributeClass ac = ClassifyAttribute(n.c_str(), f.element);
      if (ac.type != -1 && !ValidateValue(t, ac.type, f.element, ac.valueIndex)) {
        ReportInvalid(n, t);
        // The loop goes on after an invalid text, so later attributes are examined too, and the
        // failure is returned at the end.
        result = true;
      }
      PendingValue p{ac.type, n, t, false, -1};
      if (ac.hasLock) {
        // The companion attribute carries the lock, as LockEnabled does for Enabled. Here only "1"
        // and "true" lock.
        const char* lock = FindAttribute(attributes, "Lock" + n);
        if (lock != nullptr) p.locked = std::strcmp(lock, "1") == 0 || std::strcmp(lock, "true") == 0;
      }
      if (ac.hasApplyMode) {
        const char* mode = FindAttribute(attributes, "ApplyMode" + n);
        if (mode != nullptr) {
          // An unrecognised mode gives -1, while a missing companion attribute takes the table's
          // default.
          p.applyMode = std::strcmp(mode, "ADMIN") == 0 ? 0 : std::strcmp(mode, "USER") == 0 ? 1 : -1;
        } else {
          p.applyMode = ac.defaultApplyMode;
        }
      }
      if (n == "Separator") separator = t;
      // Stored before the suppression test, so EndElement can also read attributes that are not
      // emitted themselves.
      f.values.push_back(p);
      if (ac.type == -1 || IsSuppressedValue(ac.valueIndex)) continue;

      SubKeyInfo sub = ValueSubKey(f.element, ac.valueIndex);
      if (sub.subKey != nullptr) {
        std::string subKey = sub.subKey;
        // A forbidden macro text fails the whole element, whereas a key that cannot be resolved
        // only skips this one value.
        if (!FillMacros(&subKey, sub.macros, attributes)) {
          depth_ = d + 1;
          return true;
        }
        if (!ResolveKey(d, &subKey)) continue;
      } else if (!ResolveKey(d, nullptr)) {
        continue;
      }
      RegNameInfo reg = ValueRegName(f.element, ac.valueIndex);
      std::string valueName = reg.name != nullptr ? reg.name : "";
      if (!FillMacros(&valueName, reg.macros, attributes)) {
        depth_ = d + 1;
        return true;
      }
      if (reg.numbered) NumberValueName(d, &valueName, p.locked, p.applyMode);
      std::string text = t;
      int type = ac.type;
      std::string number;
      // From here an enumeration is treated as a plain number, using the number the table gives
      // for its text.
      if (type == kEnum && EnumToNumber(f.element, ac.valueIndex, t, &number)) {
        text = number;
        type = kNumber;
      } else if (type == kBool && IsInverted(f.element, n)) {
        text = (t == "1" || t == "true") ? "0" : "1";
      }
      collector_->BeginValue(valueName, p.locked, p.applyMode);
      EmitTypedValue(text, type);
    }
  }

  if (NameIs(f.element, "GlobalExceptionFilter")) {
    if (attributes != nullptr) {
      std::string value;
      int type = kString;
      // All the attributes together make one value here. A type of -1 means there is nothing to
      // write.
      if (paths_->PathToBinary(name, attributes, &value, &type) != 0) {
        collector_->ReportError("Problem creating custom value");
      } else if (type != -1) {
        ListName list = ListValueName(f.element);
        std::string valueName = list.name;
        if (!ResolveKey(d, nullptr)) {
          depth_ = d + 1;
          return result;
        }
        // Passing d - 1 counts in the grandparent's frame, so filters below neighbouring parents
        // share one numbering while the key stays the same. At depth 1 no number is added.
        if (list.numbered && d > 0) NumberValueName(d - 1, &valueName, f.locked, f.applyMode);
        collector_->BeginValue(valueName, f.locked, f.applyMode);
        EmitTypedValue(value, type);
      }
    }
  } else if (IsListElement(f.element)) {
    // The list value is not begun yet; EndElement does that at the first item, so a list without
    // items writes nothing.
    f.list = true;
    f.separator = separator;
  }
  depth_ = d + 1;
  return result;
}

// Appends, because a parser may deliver one element's text in several pieces.
bool XMLtoGRCImpl::Characters(const char* bytes, int count) {
  // A negative count must be stopped here, before the cast to size_t turns it into a huge length.
  if (depth_ <= 0 || depth_ > kMaxDepth || count <= 0) return false;
  ElementFrame& f = gFrames[depth_ - 1];
  // Nothing reads the text of an element that is not translated.
  if (!f.known) return false;
  // A piece that would pass the limit is dropped whole and the call returns true.
  if (f.text.size() + static_cast<size_t>(count) > kMaxElementText) {
    collector_->ReportError("value too large");
    return true;
  }
  f.text.append(bytes, static_cast<size_t>(count));
  return false;
}

bool XMLtoGRCImpl::EndElement() {
  if (depth_ <= 0) return false;
  // These elements have no frame, so there is only the depth count to undo.
  if (depth_ > kMaxDepth) {
    --depth_;
    return false;
  }
  const int c = depth_ - 1;
  ElementFrame& f = gFrames[c];
  if (f.known && !IsContainer(f.element)) {
    if (IsTextElement(f.element)) {
      // Here the path text is the value's name and Recursive its content: "C:\Temp" with
      // Recursive="true" gives a true boolean named "C:\Temp". A missing or empty Recursive means
      // false.
      if (NameIs(f.element, "Path") && depth_ > 1 &&
          (NameIs(gFrames[c - 1].element, "ExcludedFileList") || NameIs(gFrames[c - 1].element, "ExcludedFolderList") ||
           NameIs(gFrames[c - 1].element, "Files") || NameIs(gFrames[c - 1].element, "Folders"))) {
        std::string recursive = "false";
        for (const PendingValue& v : f.values) {
          if (v.name == "Recursive") {
            if (!v.text.empty()) recursive = v.text;
            break;
          }
        }
        if (ResolveKey(c, nullptr)) {
          std::string t = EscapeText(f.text);
          std::string valueName = t.find_first_not_of(" \t\n\r") != std::string::npos ? t : std::string();
          collector_->BeginValue(valueName, f.locked, f.applyMode);
          collector_->SetBool(TextToBool(recursive));
        }
      } else {
        std::string t = EscapeText(f.text);
        if (depth_ > 1 && gFrames[c - 1].list) {
          ElementFrame& p = gFrames[c - 1];
          // The key is resolved for the first item only, since opening another key would cut into
          // the list value already begun. If that fails, listCount stays 0 and the next item tries
          // again.
          if (p.listCount > 0 || ResolveKey(c, nullptr)) {
            // Name, lock and apply mode come from the list element, not from the item.
            if (p.listCount == 0) collector_->BeginValue(ListValueName(p.element).name, p.locked, p.applyMode);
            ++p.listCount;
            collector_->AddListItem(t, p.separator);
          }
        } else if (ResolveKey(c, nullptr)) {
          collector_->BeginValue(ListValueName(f.element).name, f.locked, f.applyMode);
          collector_->SetString(t);
        }
      }
    } else if (f.list && f.listCount > 0) {
      // Reached only when an item has begun the value, so EndList has a list to close.
      collector_->EndList();
    } else if (reportUnknown_ && f.text.find_first_not_of(" \t\n") != std::string::npos) {
      collector_->ReportError("unexpected non-whitespace  [" + f.text + "]");
    }
  }
  // Must run while the frame is still on the stack, because the counters live in it and ResolveKey
  // climbs from it.
  FlushCounts(c, true);
  --depth_;
  return false;
}

}  // namespace

// The translator borrows both pointers, so the caller must keep collector and paths alive as long
// as the returned object is in use.
std::unique_ptr<XMLtoGRC> XMLtoGRC::Create(SettingsCollector* collector, PathUtils* paths) {
  return std::make_unique<XMLtoGRCImpl>(collector, paths);
}

PT_NAMESPACE_END
