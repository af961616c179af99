#include "testkit/defsets.h"

#include <stdlib.h>
#include <unistd.h>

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

}  // namespace testkit
