/*
 * Prepares the environment and the argument words for the Java client, starts it and turns its
 * exit into the tool's result codes. Both updates put the class path and the client's directories
 * into this process's environment, and RunClient hands that environment to the child, so those
 * steps must come before the spawn. FullUpdate frames the run with the pre- and post-steps of one
 * utilities object, while MicroDownload only runs the client.
 */
#include "defcallback/drodefutil/launcher.h"

#include <errno.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "definitions/compat/profile.h"
#include "definitions/defutils.h"

extern char** environ;

namespace drodefutil {

std::vector<std::string> SplitWords(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

std::string FindJava(const char* path) {
  if (path == nullptr) return "";
  std::string list = path;
  size_t start = 0;
  // The "<=" lets the scan reach an empty last entry. For "/a:/b" (size 5) start goes 0, 3, 6 and
  // the loop ends; an empty path gives one empty entry, which is skipped.
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string entry = list.substr(start, end - start);
    start = end + 1;
    if (entry.empty() || entry.size() > 4095) continue;
    std::string candidate = entry + "/" + kJava;
    struct stat st {};
    // A directory may pass the X_OK test too, so the regular-file test is needed; stat follows
    // links, so a link to java counts.
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return "";
}

void SetUpClassPath() {
  char base[4096] = "";
  defcompat::GetPrivateProfileString(kSharedSection, kBaseDirectoryKey, "", base, sizeof base, kConfigFile);
  if (base[0] == '\0') return;
  const std::string jar = std::string(base) + "/" + kTidefetch + "/" + kJtfJar;
  const char* old = getenv("CLASSPATH");
  if (old != nullptr && std::strstr(old, jar.c_str()) != nullptr) return;
  std::string value = jar;
  // The jar goes first so that its classes win over later entries; with CLASSPATH unset it stands
  // alone, without a colon.
  if (old != nullptr) value += std::string(":") + old;
  setenv("CLASSPATH", value.c_str(), 1);
}

std::vector<std::string> MicroArguments(const std::string& javaOptions, const std::string& product,
                                        const std::vector<ProductGroup>& groups) {
  std::vector<std::string> words = SplitWords(javaOptions);
  words.push_back(kTidefetch);
  for (const ProductGroup& g : groups) {
    // One group makes twelve words, and a product name with spaces stays one word here.
    for (const std::string& w : {std::string("["), std::string("-p"), product, std::string("-v"), g.version,
                                 std::string("-l"), std::string("KorAllLanguages"), std::string("-t"), g.type,
                                 std::string("-z"), g.number, std::string("]")})
      words.push_back(w);
  }
  return words;
}

std::vector<std::string> FullArguments(const std::string& clientArgument, const std::string& date, bool debug) {
  std::vector<std::string> words = {kTidefetch};
  for (const std::string& w : SplitWords(clientArgument)) words.push_back(w);
  if (debug) words.push_back("-d");
  words.insert(words.end(), {"[", "-p"});
  for (const std::string& w : SplitWords(kTfProduct)) words.push_back(w);
  words.insert(words.end(), {"-v", kTfVersion, "-l", kLanguage, "-z", date, "-t", "VirusDef", "]"});
  return words;
}

bool RunClient(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> words = {kJava};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers refer to the strings in words, so that vector must not change between here and
  // the spawn.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  pid_t waited;
  // A signal can interrupt the wait; without the retry a client still running would count as
  // failed.
  do {
    waited = waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  return waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

class CToolDefUtils : public CDefUtils {
 public:
  CToolDefUtils() : CDefUtils(kDefUtilsConfig) {}
  void OnIncomingSetRefused(const std::string& refused, const std::string& newest) override {
    std::fprintf(stderr, "drodefutil: refused the definitions set %s in the incoming directory: not newer than the "
                 "newest set %s\n", refused.c_str(), newest.c_str());
  }
};

}  // namespace

std::unique_ptr<CDefUtils> MakeToolDefUtils() { return std::make_unique<CToolDefUtils>(); }

namespace {

// The newest set's date as YYYYMMDDRR (revision at most 99), "" when there
// is none.
std::string NewestDateText() {
  auto utils = MakeToolDefUtils();
  uint16_t year = 0, month = 0, day = 0;
  uint32_t revision = 0;
  if (!utils->GetNewestDefsDate(&year, &month, &day, &revision)) return "";
  char text[32];
  // 7 March 2024 revision 1 gives "2024030701"; capping the revision at 99 keeps the last field at
  // two digits.
  std::snprintf(text, sizeof text, "%4d%02d%02d%02d", year, month, day, revision > 99 ? 99 : revision);
  return text;
}

}  // namespace

int FullUpdate(const std::string& clientArgument) {
  auto utils = MakeToolDefUtils();
  SetUpClassPath();
  // Downloaded definitions are always checked before they are installed.
  utils->SetDoAuthenticationCheck(true);
  if (!utils->InitWindowsApp(kDefUpdateApp)) return 5;
  char dir[4097] = "";
  if (!utils->PreDefUpdate(dir, sizeof dir, 0)) return 2;
  setenv("DRODEFSDIR", dir, 1);
  bool clientOk = false;
  const std::string java = FindJava(getenv("PATH"));
  const std::string date = NewestDateText();
  // Without java or without a newest set the client is not started, and clientOk stays false.
  if (!java.empty() && !date.empty())
    clientOk = RunClient(java, FullArguments(clientArgument, date, getenv("JTFDEBUG") != nullptr));
  // The post-step runs even after a failed client, so a successful pre-step is always followed by
  // it. The client's failure is tested first: when both fail the result is 9, not 3.
  const bool postOk = utils->PostDefUpdate(false);
  if (!clientOk) return 9;
  return postOk ? 0 : 3;
}

int MicroDownload(const std::string& javaOptions, const std::string& hubDir, const std::string& directDir,
                  const std::string& product, const std::vector<ProductGroup>& groups) {
  SetUpClassPath();
  setenv("HUBDELTADIR", hubDir.c_str(), 1);
  setenv("CURDELTADIR", directDir.c_str(), 1);
  const std::string java = FindJava(getenv("PATH"));
  if (java.empty()) return 9;
  return RunClient(java, MicroArguments(javaOptions, product, groups)) ? 0 : 9;
}

}  // namespace drodefutil
