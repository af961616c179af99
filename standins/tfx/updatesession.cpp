#include "standins/tfx/updatesession.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "src/cx_util/collectionitems.h"
#include "standins/tfx/collectionjson.h"
#include "standins/tfx/contentfetch.h"
#include "standins/tfx/datastore.h"
#include "standins/vel/setinstall.h"

namespace tfxstandin {
namespace {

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
  list->Release();
  if (!found) return false;
  *server = ReadServer(found);
  found->Release();
  return true;
}

int RemoveFetchedEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// Removes a download directory this run made.
void RemoveFetchDir(const std::string& dir) { nftw(dir.c_str(), RemoveFetchedEntry, 8, FTW_DEPTH | FTW_PHYS); }

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

}  // namespace

bool ReplaceFileText(const std::string& path, const std::string& text) {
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
  KORCXRESULT result = static_cast<KORCXRESULT>(std::strtoul(control["result"].c_str(), nullptr, 0));
  if (resultGiven && result < 0) return finish(result, "control result");

  const std::vector<std::string> names = Words(control["fetch"]);
  if (names.empty()) return finish(resultGiven ? result : tfx::KORCX_S_NO_UPDATES, "nothing to fetch");

  ServerFields server;
  if (!FirstServer(parameters, &server)) return finish(KORCX_E_MODULE, "no server");
  std::string download = KeyedTextOf(parameters, tfx::DownloadPathKey);
  if (download.empty()) download = dir;
  std::string fetchDir = download + "/tfxfetch.XXXXXX";
  if (!mkdtemp(fetchDir.data())) return finish(KORCX_E_MODULE, "no download directory");
  FetchTrust trust{KeyedTextOf(parameters, tfx::CABundlePathKey), KeyedTextOf(parameters, tfx::CABundleFileKey)};
  std::string error;
  if (!FetchContent(server, names, trust, fetchDir, &error)) {
    RemoveFetchDir(fetchDir);
    return finish(KORCX_E_MODULE, "fetch: " + error);
  }
  if (control["fail_after_download"] == "1") {
    RemoveFetchDir(fetchDir);
    return finish(KORCX_E_MODULE, "failed after download");
  }
  velstandin::SetInstallResult installed = velstandin::InstallSignedSet(
      fetchDir, control.count("defutils") ? control["defutils"] : "/etc/korvalis/defutils.conf");
  RemoveFetchDir(fetchDir);
  if (!installed.installed) return finish(KORCX_E_MODULE, "install: " + installed.text);
  return finish(resultGiven ? result : KORCX_S_OK, "install: " + installed.text);
}

}  // namespace tfxstandin
