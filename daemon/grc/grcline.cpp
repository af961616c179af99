/*
 * Turns the text of a policy settings file into plain values, without touching the registry or
 * keeping state between calls. A line goes first through ClassifyGrcLine; for an entry the caller
 * replaces the macros in the value, then either hands the path of a key line to PlanGrcKey or
 * splits the name's prefixes and decodes the typed data. MergeGrcMultiString serves the storing of
 * lists. ScanGrcProcessFlagsLine is a separate, shorter route that looks for two names only and
 * needs none of the other steps.
 */
#include "daemon/grc/grcline.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool IsCommentStart(std::string_view text) {
  if (text.empty() || text[0] == '#' || text[0] == ';') return true;
  return text.size() >= 2 && ((text[0] == '/' && text[1] == '/') || (text[0] == '\\' && text[1] == '\\'));
}

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// expanded again and the loop ends.
void ReplaceEvery(std::string* text, const std::string& pattern, const std::string& replacement) {
  for (size_t at = 0; (at = text->find(pattern, at)) != std::string::npos; at += replacement.size())
    text->replace(at, pattern.size(), replacement);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The last component of a path and the one before it.
void LastTwo(const std::string& path, std::string* last, std::string* before) {
  size_t cut = path.rfind('\\');
  *last = cut == std::string::npos ? path : path.substr(cut + 1);
  // A cut at 0 must leave here: cut - 1 would wrap round to npos and rfind would search the whole
  // path.
  if (cut == std::string::npos || cut == 0) {
    before->clear();
    return;
  }
  size_t previous = path.rfind('\\', cut - 1);
  *before = previous == std::string::npos ? path.substr(0, cut) : path.substr(previous + 1, cut - previous - 1);
}

}  // namespace

std::string GrcUpper(std::string text) {
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

GrcLine ClassifyGrcLine(std::string_view line) {
  GrcLine out;
  std::string_view text = Trim(line);
  if (IsCommentStart(text)) return out;
  // Only the first '=' splits, so "Path = Sa=b" gives the name "Path" and the value "Sa=b". A
  // bracketed line with an '=' in it is an entry, not a section.
  size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    if (text[0] != '[') {
      out.kind = GrcLineKind::Ignored;
    } else {
      out.kind = text.size() == 6 && strncasecmp(text.data(), "[KEYS]", 6) == 0 ? GrcLineKind::KeysSection
                                                                               : GrcLineKind::OtherSection;
    }
    return out;
  }
  out.kind = GrcLineKind::Entry;
  out.name = std::string(Trim(text.substr(0, equals)));
  out.value = std::string(Trim(text.substr(equals + 1)));
  return out;
}

bool IsGrcKeyName(const std::string& name) { return strcasecmp(name.c_str(), "!KEY!") == 0; }

GrcValueName SplitGrcPrefixes(const std::string& name) {
  GrcValueName out;
  size_t at = 0;
  if (at < name.size() && name[at] == '@') out.admin = true, ++at;
  if (at < name.size() && name[at] == '!') out.locked = true, ++at;
  // Tried only when no '@' stood before the '!': "!@Port" gives both flags and "Port", while
  // "@!@Port" keeps "@Port" as the name.
  if (!out.admin && at < name.size() && name[at] == '@') out.admin = true, ++at;
  out.name = name.substr(at);
  return out;
}

std::string UnquoteGrcName(const std::string& name) {
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') return name.substr(1, name.size() - 2);
  return name;
}

bool IsGrcLockMarker(const std::string& name) {
  return name.size() >= 2 && name[name.size() - 2] == '-' && (name.back() == 'L' || name.back() == 'l');
}

std::string ReplaceGrcMacros(const std::string& value, const std::string& home) {
  std::string out = value;
  ReplaceEvery(&out, "$REGROOT$", kGrcRootKey);
  ReplaceEvery(&out, "$_CHOME$", home);
  // Comes after the home replacement, so the "$_CHOME$" written here stays in the result as text;
  // in the other order it would turn into the home path.
  ReplaceEvery(&out, "$CHOME$", "$_CHOME$");
  if (out.size() > kGrcMaxValue) out.resize(kGrcMaxValue);
  return out;
}

bool DecodeGrcData(const std::string& value, GrcData* out, std::string* error) {
  *out = GrcData();
  if (value.empty()) {
    *error = "no type letter";
    return false;
  }
  const char type = static_cast<char>(toupper(static_cast<unsigned char>(value[0])));
  const std::string data = value.substr(1);
  out->type = type;
  switch (type) {
    case 'S':
      for (size_t i = 0; i < data.size(); ++i) {
        // Takes two backslashes and the 'n' together. Copying the first backslash alone would
        // leave the second one and the 'n' to be read as a line break.
        if (data[i] == '\\' && i + 2 < data.size() && data[i + 1] == '\\' && data[i + 2] == 'n') {
          out->text += "\\n";  // an escaped backslash-n stays as written
          i += 2;
        } else if (data[i] == '\\' && i + 1 < data.size() && data[i + 1] == 'n') {
          out->text += "\r\n";
          i += 1;
        } else {
          out->text += data[i];
        }
      }
      return true;
    case 'D': {
      // The policy translator writes a valid number text as it stands: an
      // optional '+' before the digits, and an empty text, which its registry
      // form stores as 0. Read both the same way here.
      const size_t digits = !data.empty() && data[0] == '+' ? 1 : 0;
      if (digits < data.size() && !isdigit(static_cast<unsigned char>(data[digits]))) {
        *error = "not a decimal number";
        return false;
      }
      // Conversion stops at the first character that is not a digit, so "D12x" gives 12, and the
      // cast keeps the low 32 bits: "D4294967296" gives 0.
      out->number = static_cast<DWORD>(strtoull(data.c_str() + digits, nullptr, 10));
      return true;
    }
    case 'B': {
      if (data.size() < 4) {
        *error = "no byte count";
        return false;
      }
      size_t count = 0;
      for (size_t i = 0; i < 4; ++i) {
        int digit = HexDigit(data[i]);
        if (digit < 0) {
          *error = "byte count is not hexadecimal";
          return false;
        }
        count = count * 16 + static_cast<size_t>(digit);
      }
      // Whole pairs after the four count digits. In "B0002A1B2C3" given is 3 and count 2, so A1
      // and B2 are taken and C3 is ignored; refusing a count above given keeps the indexes below
      // inside data.
      const size_t given = (data.size() - 4) / 2;
      if (count > kGrcMaxBlock || count > given) {
        *error = "byte count exceeds the data or the limit";
        return false;
      }
      for (size_t i = 0; i < count; ++i) {
        int high = HexDigit(data[4 + 2 * i]);
        int low = HexDigit(data[5 + 2 * i]);
        if (high < 0 || low < 0) {
          *error = "data is not hexadecimal";
          return false;
        }
        out->bytes.push_back(static_cast<uint8_t>(high * 16 + low));
      }
      return true;
    }
    case 'M': {
      size_t start = 0;
      while (start <= data.size()) {
        size_t end = data.find(';', start);
        if (end == std::string::npos) end = data.size();
        if (end > start) out->entries.push_back(data.substr(start, end - start));
        start = end + 1;
      }
      return true;
    }
    default:
      *error = "unknown type letter";
      return false;
  }
}

bool MergeGrcMultiString(std::vector<std::string>* list, const std::vector<std::string>& entries) {
  std::vector<std::string> merged = *list;
  for (const std::string& entry : entries) {
    bool present = false;
    // Looks through merged, not the list, so duplicates within the entries are dropped as well:
    // {"A"} with "a", "b", "B" gives {"A", "b"}.
    for (const std::string& have : merged) present = present || strcasecmp(have.c_str(), entry.c_str()) == 0;
    if (!present) merged.push_back(entry);
  }
  // Starts at 1 for the final NUL: "A" and "b" need 1 + 2 + 2 = 5 bytes. The caller's list is
  // still untouched when the limit is passed.
  size_t bytes = 1;
  for (const std::string& s : merged) bytes += s.size() + 1;
  if (bytes > kGrcMaxBlock) return false;
  *list = std::move(merged);
  return true;
}

GrcKeyPlan PlanGrcKey(const std::string& path) {
  GrcKeyPlan plan;
  const std::string upper = GrcUpper(path);
  // The root key itself or a key below it; a leading backslash is optional.
  const std::string root = GrcUpper(kGrcRootKey);
  const std::string relative = root.substr(1);
  const std::string* prefix = nullptr;
  if (upper.compare(0, root.size(), root) == 0) prefix = &root;
  else if (upper.compare(0, relative.size(), relative) == 0) prefix = &relative;
  // The character behind the root must be a backslash or the end, so "\Korvalis Bexguard\AV2" is
  // outside although it begins with the root.
  if (!prefix || (upper.size() > prefix->size() && upper[prefix->size()] != '\\')) {
    plan.outsideProduct = true;
    return plan;
  }
  const std::string below = upper.substr(prefix->size());
  plan.accessList = below.compare(0, 11, "\\ACCESSLIST") == 0 && (below.size() == 11 || below[11] == '\\');
  plan.keepsExceptions = Contains(upper, "VIRUSEXCEPTIONS");
  if (Contains(upper, "REALTIMESCAN") && !Contains(upper, "NOSCANDIR")) plan.protectedKey = true;
  // May clear what the line above set, and the next line may set it again, so these three tests
  // must stay in this order.
  if (Contains(upper, "IDLE SCAN OPTIONS")) plan.protectedKey = false;
  if (Contains(upper, "CURRENTVERSION\\PATTERNMANAGER\\SCHEDULE")) plan.protectedKey = true;
  plan.virusExceptions = plan.keepsExceptions;
  if (size_t at = upper.find("LOCALSCANS\\"); at != std::string::npos) {
    // 11 is the length of "LOCALSCANS\", so next is the backslash that ends the scan's name, and
    // DIRECTORIES has to follow right behind it.
    size_t next = upper.find('\\', at + 11);
    if (next != std::string::npos && upper.compare(next, 12, "\\DIRECTORIES") == 0) plan.clearValues = true;
  }
  plan.common = Contains(upper, "COMMON");
  std::string last, before;
  LastTwo(upper, &last, &before);
  if (Contains(upper, "SCHEDULEDSCAN")) {
    plan.scheduledScan = true;
    // Holds only for the scan's own key: "...\LOCALSCANS\CLIENTSCHEDULEDSCAN_1" qualifies, its
    // subkey "...\SCHEDULE" does not, though both set scheduledScan.
    if (Contains(last, "SCHEDULEDSCAN") && Contains(before, "LOCALSCANS")) plan.dropNoScanDir = true;
  }
  if (Contains(upper, "VIRUSSWEEP") && last == "VIRUSSWEEP" && Contains(before, "LOCALSCANS"))
    plan.dropNoScanDir = true;
  return plan;
}

void ScanGrcProcessFlagsLine(std::string_view line, GrcProcessFlags* flags) {
  std::string_view text = Trim(line);
  if (IsCommentStart(text)) return;
  size_t equals = text.find('=');
  if (equals == std::string_view::npos) return;
  std::string name(Trim(text.substr(0, equals)));
  std::string value(Trim(text.substr(equals + 1)));
  if (strcasecmp(name.c_str(), "PROCESSGRC") == 0) {
    flags->hasProcessGrc = true;
    // Compares text, not a number: "d1" gives 1, while "D01" and "D2" give 0.
    flags->processGrc = strcasecmp(value.c_str(), "D1") == 0 ? 1 : 0;
  } else if (strcasecmp(name.c_str(), "VIRUSSWEEP") == 0) {
    flags->hasVirusSweep = true;
    // Skips the type letter unread: "D3" gives 3, and a value of one character or none gives 0.
    flags->virusSweep = value.size() > 1 ? static_cast<DWORD>(strtoull(value.c_str() + 1, nullptr, 10)) : 0;
  }
}
