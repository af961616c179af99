// cvetool's upload providers: op-state texts read from files, and log
// records read from a directory of one file per log type.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "comm/tools/testproviders.h"

namespace cvetool {

// The file's text when it changed since the last call, else empty (as
// plug-ins report).
class FileOpstateSource {
 public:
  explicit FileOpstateSource(std::string path) : path_(std::move(path)) {}
  std::string operator()(const cve::CVEContext&);

 private:
  std::string path_;
  std::string last_;
};

// DIR/<type in hex> holds that type's records, one a line. A block asks for
// the records past those the server accepted; PostingComplete moves that
// mark, PostingFailed leaves it. Every call is told through the printer.
class DirLogProvider : public cve::LogProvider {
 public:
  DirLogProvider(std::string dir, Printer say) : dir_(std::move(dir)), say_(std::move(say)) {}
  std::vector<unsigned char> GetLogs(unsigned int types, int maxRecords, const cve::CVEContext& context,
                                     std::string& postingId, bool immediate) override;
  void PostingComplete(const std::string& postingId) override;
  void PostingFailed(const std::string& postingId) override;
  unsigned int GetLogTypes() override;

 private:
  std::map<unsigned int, std::vector<std::string>> Records();
  std::string dir_;
  Printer say_;
  std::mutex lock_;
  std::map<unsigned int, size_t> accepted_;
  std::map<std::string, std::map<unsigned int, size_t>> pending_;
};

}  // namespace cvetool
