/*
 * Builds mkdefs command lines for tests and works out the dates and sequence numbers that go with
 * the sets. Both ways of signing start from DefsSignerDir: MakeSignedDefs passes the signer as
 * arguments, SignDefinitionSetsByDefault through the environment that child processes inherit. The
 * date helpers slice YYYYMMDD text by position and do not check its form.
 */
#include "testkit/defsets.h"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace testkit {

std::string DefsSignerDir() {
  std::string dir = KOR_TRUST_DIR;
  return access((dir + "/signer.key").c_str(), R_OK) == 0 ? dir : "";
}

void SignDefinitionSetsByDefault() {
  std::string dir = DefsSignerDir();
  if (!dir.empty()) setenv("KOR_DEFS_SIGNER", dir.c_str(), 1);
}

RunResult MakeSignedDefs(const std::string& dir, const std::string& date, int revision,
                         const std::vector<std::string>& options) {
  std::vector<std::string> argv = {ProgramPath("mkdefs"), "--eicar", "--date", date, "--revision",
                                   std::to_string(revision)};
  std::string signer = DefsSignerDir();
  if (!signer.empty()) {
    argv.insert(argv.end(), {"--sign", signer + "/signer.pem", signer + "/signer.key"});
  }
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(dir);
  return Run(argv);
}

std::string DateMonthsAgo(int monthsAgo, int day) {
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  // Counting in whole months makes the step across a year plain division. March 2024 gives 2024 *
  // 12 + 2 = 24290; five months back is 24285, which splits into year 2023 and month 9 + 1 = 10.
  int months = (local.tm_year + 1900) * 12 + local.tm_mon - monthsAgo;
  char text[16];
  snprintf(text, sizeof text, "%04d%02d%02d", months / 12, months % 12 + 1, day);
  return text;
}

std::string MonthAbbrev(const std::string& date) {
  static const char* kNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return kNames[std::stoi(date.substr(4, 2)) - 1];
}

std::string DefsSequence(const std::string& date) {
  long y = std::stol(date.substr(0, 4)), m = std::stol(date.substr(4, 2)), d = std::stol(date.substr(6, 2));
  // 20240315 gives 240000000 + 300000 + 15000 + 1 = 240315001.
  return std::to_string((y - 2000) * 10000000L + m * 100000L + d * 1000L + 1);
}

std::string StoreCurDefs(const std::string& storeDir) {
  std::ifstream in(storeDir + "/definfo.dat");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("CurDefs=", 0) == 0) return line.substr(8);
  return "";
}

}  // namespace testkit
