/*
 * Turns the text of an offer into package records and picks the one that suits an installed state.
 * ParseOffer works line by line and stops at the first line it can't accept, leaving the records
 * of earlier lines in the vector, so only its return value tells whether the vector is complete.
 * ChoosePackage returns a pointer into that same vector, which must therefore outlive the choice
 * and stay unchanged while it is used.
 */
#include "standins/tfx/defs/offer.h"

#include <algorithm>

namespace tfxstandin {
namespace {

constexpr char kHubScript[] = "hub.scr";
constexpr char kErrorVersion[] = "MicroDefsB.Error";

// Runs of blanks count as one separator and blanks at either end give no field, so a returned
// field has at least one character. The views point into the caller's text and are valid only as
// long as it is.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    if (end > at) fields.push_back(line.substr(at, end - at));
    at = end;
  }
  return fields;
}

bool Sequence(std::string_view text, uint64_t* out) {
  // Ten digits can't overflow 64 bits, so one range check after the loop is enough: 4294967295
  // passes, 4294967296 and 0 are refused.
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value == 0 || value > kOfferMaxSequence) return false;
  *out = value;
  return true;
}

bool Fail(size_t line, const std::string& why, std::string* error) {
  *error = "line " + std::to_string(line) + ": " + why;
  return false;
}

}  // namespace

bool OfferedPackage::HubDeltas() const { return std::find(files.begin(), files.end(), kHubScript) != files.end(); }

bool PlainContentName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  // A name ends up as one field of an offer line and one step of a path. Blanks would split the
  // field, slashes would add a directory level, and '%', '?' and '#' have a meaning of their own
  // in URLs.
  for (unsigned char c : name)
    if (c == '/' || c < 0x21 || c > 0x7e || c == '%' || c == '?' || c == '#' || c == '\\') return false;
  return true;
}

bool ParseOffer(std::string_view text, std::vector<OfferedPackage>* packages, std::string* error) {
  packages->clear();
  if (text.size() > kOfferMaxBytes) {
    *error = "larger than " + std::to_string(kOfferMaxBytes) + " bytes";
    return false;
  }
  size_t number = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // For a last line without a newline this is one past the end of the text, which still ends the
    // loop.
    at = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> fields = Fields(line);
    if (fields.empty() || fields[0][0] == '#') continue;
    OfferedPackage package;
    size_t first;
    if (fields[0] == "full") {
      // Kind, sequence, package and one file make four fields, so an accepted package has at least
      // one file.
      if (fields.size() < 4 || !Sequence(fields[1], &package.sequence))
        return Fail(number, "expected full SEQUENCE PACKAGE FILE...", error);
      first = 2;
    } else if (fields[0] == "micro") {
      package.micro = true;
      if (fields.size() < 5 || !Sequence(fields[1], &package.from) || !Sequence(fields[2], &package.sequence))
        return Fail(number, "expected micro FROM SEQUENCE PACKAGE FILE...", error);
      first = 3;
    } else {
      return Fail(number, "unknown kind " + std::string(fields[0].substr(0, 32)), error);
    }
    // The package name at `first` is not a file: "full 240131001 p a b" has 5 fields and first =
    // 2, which leaves 2 files.
    if (fields.size() - first - 1 > kOfferMaxFiles) return Fail(number, "too many files", error);
    for (size_t i = first; i < fields.size(); ++i)
      if (!PlainContentName(fields[i])) return Fail(number, "not a plain name", error);
    package.name = fields[first];
    for (size_t i = first + 1; i < fields.size(); ++i) package.files.emplace_back(fields[i]);
    if (packages->size() == kOfferMaxPackages) return Fail(number, "too many packages", error);
    packages->push_back(std::move(package));
  }
  return true;
}

const OfferedPackage* ChoosePackage(const std::vector<OfferedPackage>& packages, const InstalledDefs& installed,
                                    bool fullOnly) {
  const bool hubUsable = !installed.hubVersion.empty() && installed.hubVersion != kErrorVersion;
  const bool currentKnown = installed.current > 1;
  const OfferedPackage* best = nullptr;
  if (!fullOnly && hubUsable) {
    for (const OfferedPackage& p : packages) {
      if (!p.micro) continue;
      // The base depends on the kind of deltas. With hub 240101001 and current 240131001, a hub
      // package from 240101001 to 240201001 qualifies, while one from the same hub to 240131001
      // brings nothing newer.
      const uint64_t base = p.HubDeltas() ? installed.hub : installed.current;
      if (base <= 1 || p.from != base || (currentKnown && p.sequence <= installed.current)) continue;
      // The strict comparison keeps the earlier line when two packages bring the same sequence.
      if (!best || p.sequence > best->sequence) best = &p;
    }
    // A matching micro-definitions package wins even over a full set with a higher sequence.
    if (best) return best;
  }
  for (const OfferedPackage& p : packages) {
    if (p.micro || (currentKnown && p.sequence <= installed.current)) continue;
    if (!best || p.sequence > best->sequence) best = &p;
  }
  return best;
}

}  // namespace tfxstandin
