// Helpers of the engines' end-to-end tests: dectool with the product's
// options file, shell steps in a scratch directory, file reads and the
// public corpus (KOR_CORPUS, else shared/corpus beside the project).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/process.h"

namespace enginee2e {

inline const std::string kSource = KOR_DECOMPOSER_SOURCE;
inline const std::string kCfg = kSource + "/dec3.cfg";

inline std::string CorpusDir() {
  if (const char* env = getenv("KOR_CORPUS")) return env;
  struct stat st {};
  for (const char* up : {"/../../shared/corpus", "/../../../shared/corpus"}) {
    const std::string path = kSource + up;
    if (stat(path.c_str(), &st) == 0) return path;
  }
  return "";
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// dectool with the product's options file before the other arguments.
inline testkit::RunResult Dectool(std::vector<std::string> args) {
  args.insert(args.begin() + 1, {"--cfg", kCfg});
  args.insert(args.begin(), testkit::ProgramPath("dectool"));
  return testkit::Run(args, "", std::chrono::seconds(120));
}

inline testkit::RunResult Shell(const std::string& script, const std::string& dir) {
  return testkit::Run({"bash", "-c", "set -e; cd '" + dir + "'; " + script}, "", std::chrono::seconds(300));
}

inline bool HaveProgram(const std::string& name) {
  return testkit::Run({"bash", "-c", "command -v " + name}).status == 0;
}

}  // namespace enginee2e
