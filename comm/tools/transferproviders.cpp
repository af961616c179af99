#include "comm/tools/transferproviders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <fstream>
#include <sstream>

#include "comm/store/filedatastore.h"
#include "comm/tools/testproviders.h"
#include "comm/xml/kolinkinfo.h"

namespace cvetool {

namespace {

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return bool(out);
}

// "http[s]://HOST:PORT" as a server of the link settings; false when it
// does not read so.
bool ServerOf(const std::string& url, cve::kolinkInfo::Server& server) {
  const bool https = url.rfind("https://", 0) == 0;
  if (!https && url.rfind("http://", 0) != 0) return false;
  const std::string rest = url.substr(https ? 8 : 7);
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  int port = 0;
  try {
    port = std::stoi(rest.substr(colon + 1));
  } catch (const std::exception&) {
    return false;
  }
  server.Address.Set(rest.substr(0, colon));
  server.Protocol.Set(https ? "HTTPS" : "HTTP");
  (https ? server.HttpsPort : server.HttpPort).Set(port);
  server.HttpsVerifyCA.Set(1);
  return true;
}

}  // namespace

DirTFProvider::DirTFProvider(const std::string& dir, const std::string& gupUrl, Printer say)
    : dir_(dir), gupUrl_(gupUrl), say_(std::move(say)) {}

std::vector<std::string> DirTFProvider::ChooseTargets(const std::vector<cve::TFIndexEntry>& entries) {
  std::vector<std::string> targets;
  std::string line = "tf targets";
  for (const auto& entry : entries) {
    targets.push_back(entry.Moniker);
    line += " " + entry.Moniker;
  }
  say_(line);
  return targets;
}

boost::shared_ptr<cve::DataStore> DirTFProvider::GetContentStore(cve::TFContentItem* item) {
  if (!item || !SafeGuid(item->moniker)) return {};
  const std::string path = dir_ + "/" + item->moniker;
  return boost::make_shared<cve::FileDataStore>([path] { return path; });
}

std::string DirTFProvider::GetBaseSequence(std::string moniker, std::string) {
  // A delta base when DIR/<moniker>.base names one, else a full download.
  return SafeGuid(moniker) ? FirstLine(dir_ + "/" + moniker + ".base") : std::string();
}

int DirTFProvider::GetContentSource(cve::TFContentItem* item, boost::shared_ptr<cve::CommChannel>& gupChannel) {
  std::lock_guard<std::mutex> hold(lock_);
  if (gupUrl_.empty() || !manager_ || gupFailed_.count(item->serverPath)) {
    say_("tf source " + item->moniker + " manager");
    return 2;
  }
  cve::kolinkInfo::Server server;
  if (!ServerOf(gupUrl_, server)) return 2;
  gupChannel = manager_->CreateChannel(server, "", {}, {}, {}, 0);
  say_("tf source " + item->moniker + " gup");
  return 3;
}

void DirTFProvider::SetChannelManager(boost::shared_ptr<cve::CommChannelManager> manager) {
  std::lock_guard<std::mutex> hold(lock_);
  manager_ = std::move(manager);
}

void DirTFProvider::HandleGupList(const std::string& list) {
  WriteText(dir_ + "/guplist", list);
  say_("tf guplist " + std::to_string(list.size()));
}

void DirTFProvider::CheckFinished() { say_("tf finished"); }

void DirTFProvider::HandleGupResult(const std::string& serverPath, int outcome) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (outcome != 1) gupFailed_.insert(serverPath);
  }
  say_("tf gupresult " + serverPath + " " + std::to_string(outcome));
}

void PrintContentStatus(const Printer& say, cve::TFContentItem* item, bool perItem, bool success,
                        unsigned long long bytes, cve::TFFailedItem* failed) {
  if (!perItem || !item) {
    say("content summary success=" + std::to_string(success) + " bytes=" + std::to_string(bytes));
    return;
  }
  if (!failed) {
    say("content start " + item->moniker + " path=" + item->serverPath);
    return;
  }
  say("content end " + item->moniker + " success=" + std::to_string(success) + " bytes=" + std::to_string(bytes) +
      " source=" + std::to_string(item->contentSource) + " pending=" + std::to_string(item->pending) +
      " local=" + item->localPath);
  // An item that made progress is resumed next time; one that got nothing
  // backs off (a delta's record is released at once, so the full content
  // is asked for).
  if (!success && !item->pending && bytes == 0) {
    failed->moniker = item->moniker;
    failed->flag = item->full == 0;
    failed->failedTime = boost::posix_time::second_clock::universal_time();
  }
}

DirUpgradeProvider::DirUpgradeProvider(const std::string& dir, Printer say) : dir_(dir), say_(std::move(say)) {}

std::vector<std::string> DirUpgradeProvider::TargetWords() {
  std::istringstream in(FirstLine(dir_ + "/target"));
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::string DirUpgradeProvider::GetAgentPackageTargetChecksum() {
  const auto words = TargetWords();
  return words.empty() ? std::string() : words[0];
}

std::string DirUpgradeProvider::GetAgentPackageTargetMoniker() {
  const auto words = TargetWords();
  return words.size() > 1 ? words[1] : std::string("agent");
}

void DirUpgradeProvider::HandleDownloadedPackage(boost::shared_ptr<cve::DataStore> package,
                                                 const std::string& packageFull) {
  int number;
  {
    std::lock_guard<std::mutex> hold(lock_);
    number = ++handed_;
  }
  const auto bytes = package->LoadRaw(cve::LoadParams(true));
  std::string path;
  if (auto* file = dynamic_cast<cve::FileDataStore*>(package.get())) path = file->GetPath();
  WriteText(dir_ + "/package-" + std::to_string(number), std::string(bytes.begin(), bytes.end()));
  say_("upgrade package " + std::to_string(number) + " bytes=" + std::to_string(bytes.size()) + " full=" +
       packageFull + " from=" + path);
}

void DirUpgradeProvider::HandleUpgradeFailure() { say_("upgrade failure"); }

cve::UpgradeSourceInfo DirUpgradeProvider::GetUpgradeSource() {
  cve::UpgradeSourceInfo source;
  std::istringstream in(FirstLine(dir_ + "/source"));
  std::string scheme, host, path;
  int port = 0;
  if (in >> scheme >> host >> port >> path) {
    source.fromManager = false;
    source.connectionType = scheme == "https" ? 2 : 0;
    source.host = host;
    source.port = port;
    source.path = path;
  }
  return source;
}

bool DirUpgradeProvider::AcceptPackageSize(unsigned int size) {
  say_("upgrade size " + std::to_string(size));
  return true;
}

}  // namespace cvetool
