// dutool: a developer's and administrator's tool over the definitions store.
//
//   dutool [-c CONF] check [-n] SET     authenticity of a set (-n: digests only)
//   dutool [-c CONF] newest [-a]        the newest set (-a: authentic sets only)
//   dutool [-c CONF] register APP       APP uses the newest set
//   dutool [-c CONF] revert -a          the newest authentic set before CurDefs
//                                       becomes CurDefs
//   dutool [-c CONF] cleanup            unused sets and old temporary directories
//
// Prints the result's name; exits 0 when it is below 32, 1 otherwise, 2 on a
// usage error.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "definitions/defutils.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: dutool [-c CONF] check [-n] SET | newest [-a] | register APP | revert -a | cleanup\n");
  return 2;
}

int Report(DuResult result) {
  std::printf("%s\n", CDefUtils::GetResultString(result));
  return result < 32 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* config = nullptr;
  if (args.size() >= 2 && args[0] == "-c") {
    config = argv[2];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return Usage();
  CDefUtils utils(config);
  const std::string command = args[0];

  if (command == "check") {
    bool digestsOnly = args.size() == 3 && args[1] == "-n";
    if (args.size() != (digestsOnly ? 3u : 2u)) return Usage();
    const std::string& set = args.back();
    bool trusted = false;
    DuResult result = utils.IsAuthenticDefsInternal(set.c_str(), &trusted, 0, !digestsOnly);
    std::printf("%s\n", trusted ? "trusted" : "not trusted");
    return Report(result);
  }
  if (command == "newest") {
    bool authentic = args.size() == 2 && args[1] == "-a";
    if (args.size() != (authentic ? 2u : 1u)) return Usage();
    utils.SetDoAuthenticationCheck(authentic);
    char dir[kDuPathSize] = "";
    DuResult result = utils.GetNewestDefs(dir, sizeof dir, true);
    if (result < 32) std::printf("%s\n", dir);
    return Report(result);
  }
  if (command == "register") {
    if (args.size() != 2) return Usage();
    bool changed = false;
    char dir[kDuPathSize] = "";
    if (!utils.InitWindowsApp(args[1].c_str()) || !utils.UseNewestDefs(dir, sizeof dir, &changed))
      return Report(utils.m_LastResult);
    std::printf("%s\n", dir);
    return Report(utils.m_LastResult);
  }
  if (command == "revert") {
    // Returning to an earlier set means judging sets by their signatures.
    if (args.size() != 2 || args[1] != "-a") return Usage();
    utils.SetDoAuthenticationCheck(true);
    bool reverted = utils.RevertDefs();
    return Report(reverted ? DU_S_OK : DU_E_AUTH_FAILED_NO_RECOVERY);
  }
  if (command == "cleanup") {
    if (args.size() != 1) return Usage();
    bool ok = utils.CleanupUnusedDefSets();
    utils.CleanupObsoleteTempDirs();
    return Report(ok ? DU_S_OK : utils.m_LastResult >= 32 ? utils.m_LastResult : DU_E_GENERAL);
  }
  return Usage();
}
