/*
 * Supplies upload data from disk: the changed text of a single file, and log records from a
 * directory. For logs, GetLogs rereads the directory, builds a block from the lines past the
 * accepted marks and files the new marks as pending under the posting ID. PostingComplete turns
 * them into accepted marks, while PostingFailed drops them, so the same records are offered again.
 * Marks are line indexes, so log files may only grow at the end.
 */
#include "comm/tools/uploadproviders.h"

#include "comm/tools/filecommands.h"

#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace cvetool {

namespace {

std::string Hex(unsigned int value) {
  char text[16];
  snprintf(text, sizeof text, "0x%X", value);
  return text;
}

}  // namespace

std::string FileOpstateSource::operator()(const cve::CVEContext&) {
  std::string text;
  // An unreadable file leaves last_ alone, so the same text coming back later is not reported
  // again.
  if (!ReadFileText(path_, text) || text == last_) return std::string();
  last_ = text;
  return text;
}

std::map<unsigned int, std::vector<std::string>> DirLogProvider::Records() {
  std::map<unsigned int, std::vector<std::string>> records;
  DIR* dir = opendir(dir_.c_str());
  if (!dir) return records;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // At most 8 hex digits keep the type within 32 bits, and the digit test also drops "." and
    // "..". Files "0A" and "a" both add to type 10.
    if (name.empty() || name.size() > 8 || name.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      continue;
    const unsigned int type = unsigned(std::stoul(name, nullptr, 16));
    std::string text;
    if (!ReadFileText(dir_ + "/" + name, text)) continue;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) records[type].push_back(line);
  }
  closedir(dir);
  return records;
}

unsigned int DirLogProvider::GetLogTypes() {
  unsigned int types = 0;
  for (const auto& [type, lines] : Records()) types |= type;
  return types;
}

std::vector<unsigned char> DirLogProvider::GetLogs(unsigned int types, int maxRecords, const cve::CVEContext&,
                                                   std::string& postingId, bool immediate) {
  const auto records = Records();
  std::lock_guard<std::mutex> hold(lock_);
  say_("logs get " + Hex(types) + " max=" + std::to_string(maxRecords) + " immediate=" + std::to_string(immediate));
  std::string block;
  std::map<unsigned int, size_t> marks;
  size_t left = maxRecords > 0 ? size_t(maxRecords) : size_t(-1);
  for (const auto& [type, lines] : records) {
    // Every bit of the type must be requested: type 3 is skipped when types is 1.
    if ((type & types) != type) continue;
    size_t from = accepted_[type];
    size_t to = from;
    // The types share one budget in ascending order: with a maximum of 3, two new lines in type 1
    // leave room for one of type 2.
    for (; to < lines.size() && left > 0; ++to, --left) block += Hex(type) + "\t" + lines[to] + "\n";
    if (to != from) marks[type] = to;
  }
  if (block.empty()) return {};
  pending_[postingId] = marks;
  return std::vector<unsigned char>(block.begin(), block.end());
}

void DirLogProvider::PostingComplete(const std::string& postingId) {
  std::lock_guard<std::mutex> hold(lock_);
  // An unknown ID only creates an empty entry here, so no mark moves.
  for (const auto& [type, mark] : pending_[postingId]) accepted_[type] = mark;
  pending_.erase(postingId);
  say_("logs complete");
}

void DirLogProvider::PostingFailed(const std::string& postingId) {
  std::lock_guard<std::mutex> hold(lock_);
  pending_.erase(postingId);
  say_("logs failed");
}

}  // namespace cvetool
