/*
 * Fills a content directory from local directories. The two public functions read the dates of the
 * sets, turn them into sequence numbers and build the start of the offer line, then Publish copies
 * the files and appends the line. The line comes last, so a copy that fails adds nothing to the
 * offer.
 */
#include "standins/tfx/defs/publish.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "standins/tfx/defs/offer.h"

namespace tfxstandin {
namespace {

namespace fs = std::filesystem;

// Copies the regular files of `from` into CONTENT/virusdefs/NAME/ (made
// afresh) and appends the package's line, which starts with `head`.
bool Publish(const std::string& content, const std::string& from, const std::string& name, const std::string& head,
             std::string* error) {
  if (!PlainContentName(name)) {
    *error = "bad package name " + name;
    return false;
  }
  const fs::path dir = fs::path(content) / kOfferDir;
  const fs::path package = dir / name;
  std::error_code ec;
  std::vector<std::string> files;
  // Subdirectories are skipped. A directory that can't be opened sets ec and gives an iterator
  // already at its end, so it is caught by the check below together with an empty one.
  for (const fs::directory_entry& e : fs::directory_iterator(from, ec))
    if (e.is_regular_file()) files.push_back(e.path().filename().string());
  if (ec || files.empty()) {
    *error = "no files in " + from;
    return false;
  }
  // The source has been listed by now, so a missing or empty source leaves a package published
  // earlier under this name in place. Removing the directory keeps files of that earlier package
  // from mixing with the new ones.
  fs::remove_all(package, ec);
  fs::create_directories(package, ec);
  for (const std::string& file : files) {
    // ParseOffer applies the same test to each field, and one bad name would make it refuse the
    // whole offer.
    if (!PlainContentName(file)) {
      *error = "bad file name " + file;
      return false;
    }
    fs::copy_file(fs::path(from) / file, package / file, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      *error = "cannot copy " + file + ": " + ec.message();
      return false;
    }
  }
  std::string line = head + " " + name;
  for (const std::string& file : files) line += " " + file;
  // Append mode keeps the lines of packages published before.
  std::ofstream offer(dir / "offer", std::ios::app);
  offer << line << "\n";
  if (!offer) {
    *error = "cannot write the offer";
    return false;
  }
  return true;
}

}  // namespace

uint64_t SetSequence(const std::string& setDir) {
  const std::string name = SetName(setDir);
  if (name.empty()) return 0;
  const uint64_t year = std::stoull(name.substr(0, 4)), month = std::stoull(name.substr(4, 2)),
                 day = std::stoull(name.substr(6, 2)), revision = std::stoull(name.substr(9));
  // "20240131.001" splits into 2024, 01, 31 and 001, which gives 240000000 + 100000 + 31000 + 1 =
  // 240131001.
  return (year - 2000) * 10000000 + month * 100000 + day * 1000 + revision;
}

std::string SetName(const std::string& setDir) {
  std::ifstream in(setDir + "/catalog.dat");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first line that starts with "Date=" decides, whatever section it stands in; if its value
    // is refused, no later line is tried.
    if (line.rfind("Date=", 0) != 0) continue;
    const std::string date = line.substr(5);
    // Twelve characters are eight for the day, the dot and at least three for the revision. Years
    // before 2000 are refused because the unsigned subtraction in SetSequence would wrap around;
    // comparing as text works since both sides have four characters.
    if (date.size() < 12 || date[8] != '.' || date.find_first_not_of("0123456789.") != std::string::npos ||
        date.substr(0, 4) < "2000")
      return "";
    return date;
  }
  return "";
}

bool PublishFullSet(const std::string& content, const std::string& setDir, std::string name, std::string* error) {
  const uint64_t sequence = SetSequence(setDir);
  if (sequence == 0) {
    *error = setDir + " has no date";
    return false;
  }
  // The set dated 20240131.001 is published as "20240131.001.full".
  if (name.empty()) name = SetName(setDir) + ".full";
  return Publish(content, setDir, name, "full " + std::to_string(sequence), error);
}

bool PublishMicroPackage(const std::string& content, const std::string& fromSet, const std::string& toSet,
                         const std::string& patchDir, std::string name, std::string* error) {
  const uint64_t from = SetSequence(fromSet), to = SetSequence(toSet);
  if (from == 0 || to == 0) {
    *error = (from == 0 ? fromSet : toSet) + " has no date";
    return false;
  }
  if (name.empty()) name = SetName(fromSet) + "-" + SetName(toSet) + ".micro";
  // The sets supply only the two sequence numbers; the files come from patchDir alone.
  return Publish(content, patchDir, name, "micro " + std::to_string(from) + " " + std::to_string(to), error);
}

}  // namespace tfxstandin
