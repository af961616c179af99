/*
 * Runs one update session and leaves a JSON record of it in the working directory. Run writes a
 * "running" record, lets the control file delay it or fix its result, and otherwise hands the
 * first listed server, the download directory and the trust settings to RunDefinitionsSession.
 * From then on each return goes through one lambda that rewrites the record as "done" with the
 * same parameters, so a reader can tell a run in progress from a finished one.
 */
#include "standins/tfx/updatesession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "src/cx_util/collectionitems.h"
#include "standins/tfx/collectionjson.h"
#include "standins/tfx/datastore.h"
#include "standins/tfx/defs/defsession.h"

namespace tfxstandin {
namespace {

// A missing file gives an empty map. The key ends at the first '=', so "a=b=c" sets a to "b=c";
// nothing is trimmed, and a repeated key keeps its last value.
std::map<std::string, std::string> ReadControl(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t eq = line.find('=');
    if (eq != std::string::npos && line[0] != '#') values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

std::string HexResult(KORCXRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(result));
  return text;
}

// The first server of the list under key 401.
bool FirstServer(cx::IKeyValueCollection* parameters, ServerFields* server) {
  cx::IIndexValueCollection* list = cx::KeyedListOf(parameters, tfx::ServersAnswerKey);
  if (!list) return false;
  tfx::IServer* found = list->GetCount() > 0 ? cx::IndexedObjectAs<tfx::IServer>(list, 0u, tfx::IID_Server) : nullptr;
  // The object found holds its own reference, so the list can go before the fields are read.
  list->Release();
  if (!found) return false;
  *server = ReadServer(found);
  found->Release();
  return true;
}

}  // namespace

bool ReplaceFileText(const std::string& path, const std::string& text) {
  // The new file sits beside the old one because rename replaces a file in one step only within a
  // file system.
  std::string temp = path + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0600) == 0;
  for (size_t at = 0; ok && at < text.size();) {
    ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) at += static_cast<size_t>(n);
  }
  // close stands first so that it runs even after a failed write.
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

KORCXRESULT CUpdateSession::QueryInterface(const _KORCXGUID& iid, void** out) const {
  if (!out) return KORCX_E_INVALIDARG;
  const tfx::IUpdateSession* self = this;
  bool match = KorCXIsEqualGUID(iid, cx::IID_KorBase) || KorCXIsEqualGUID(iid, tfx::IID_UpdateSession);
  return Give(match ? self : nullptr, out);
}

KORCXRESULT CUpdateSession::Run(cx::IKeyValueCollection* parameters) {
  const std::string dir = WorkingDirOf(parameters);
  if (dir.empty()) return KORCX_E_INVALIDARG;
  const std::string received = CollectionJson(parameters);
  const std::string record = dir + "/" + kLastRunFile;
  auto finish = [&](KORCXRESULT result, const std::string& detail) {
    ReplaceFileText(record, "{\"state\":\"done\",\"result\":" + JsonQuote(HexResult(result)) +
                                ",\"detail\":" + JsonQuote(detail) + ",\"parameters\":" + received + "}\n");
    return result;
  };
  ReplaceFileText(record, "{\"state\":\"running\",\"parameters\":" + received + "}\n");

  auto control = ReadControl(dir + "/" + kControlFile);
  if (control.count("delay_ms"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoul(control["delay_ms"].c_str(), nullptr, 10)));
  bool resultGiven = control.count("result") != 0;
  // The lookup adds an empty entry when there is none, which is why resultGiven is taken first.
  // Base 0 reads both "16" and "0x10" as 16.
  KORCXRESULT result = static_cast<KORCXRESULT>(std::strtoul(control["result"].c_str(), nullptr, 0));

  if (resultGiven) return finish(result, "control result");

  DefsSessionSetup setup;
  if (!FirstServer(parameters, &setup.server)) return finish(KORCX_E_MODULE, "no server");
  setup.downloadDir = KeyedTextOf(parameters, tfx::DownloadPathKey);
  if (setup.downloadDir.empty()) setup.downloadDir = dir;
  setup.trust = {KeyedTextOf(parameters, tfx::CABundlePathKey), KeyedTextOf(parameters, tfx::CABundleFileKey)};
  std::string steps;
  setup.log = [&steps](const std::string& line) { steps += (steps.empty() ? "" : "; ") + line; };
  DefsSessionOutcome outcome = RunDefinitionsSession(setup);
  return finish(outcome.result, steps);
}

}  // namespace tfxstandin
