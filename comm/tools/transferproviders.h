// cvetool's download providers: every content moniker the index offers is
// fetched into one directory (from the server, or first from a group update
// provider), and client packages are taken against a target checksum and
// kept. Each call is told on one output line.
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "comm/channel/channelmanager.h"
#include "comm/store/providers.h"

namespace cvetool {

using Printer = boost::function<void(const std::string&)>;

// Content into DIR/<moniker>. With a GUP URL ("http[s]://HOST:PORT") an
// item comes from the GUP until the GUP failed it once, then from the
// server. GUP lists land in DIR/guplist.
class DirTFProvider : public cve::TFProvider {
 public:
  DirTFProvider(const std::string& dir, const std::string& gupUrl, Printer say);
  std::vector<std::string> ChooseTargets(const std::vector<cve::TFIndexEntry>& entries) override;
  boost::shared_ptr<cve::DataStore> GetContentStore(cve::TFContentItem* item) override;
  std::string GetBaseSequence(std::string moniker, std::string sequence) override;
  int GetContentSource(cve::TFContentItem* item, boost::shared_ptr<cve::CommChannel>& gupChannel) override;
  void SetChannelManager(boost::shared_ptr<cve::CommChannelManager> manager) override;
  void SetNetworkInfoProvider(boost::shared_ptr<cve::NetworkInfoProvider>) override {}
  void HandleGupList(const std::string& list) override;
  void CheckFinished() override;
  void HandleGupResult(const std::string& serverPath, int outcome) override;
  int GetGupSpeedLimit() override { return -1; }

 private:
  std::string dir_;
  std::string gupUrl_;
  Printer say_;
  std::mutex lock_;
  boost::shared_ptr<cve::CommChannelManager> manager_;
  std::set<std::string> gupFailed_;
};

// The content status listener: prints each call and records a failed item
// (a delta's record carries the release flag, so the next check asks for
// the full content).
void PrintContentStatus(const Printer& say, cve::TFContentItem* item, bool perItem, bool success,
                        unsigned long long bytes, cve::TFFailedItem* failed);

// Packages against DIR/target (the target checksum, then optionally a
// moniker on the same line); DIR/source, when present, names an external
// server: "http|https HOST PORT PATH". Handed-over packages are kept as
// DIR/package-N.
class DirUpgradeProvider : public cve::UpgradeProvider {
 public:
  DirUpgradeProvider(const std::string& dir, Printer say);
  std::string GetAgentPackageTargetChecksum() override;
  std::string GetAgentPackageTargetMoniker() override;
  bool IsCheckBypassed() override { return false; }
  void SetDataStore(boost::shared_ptr<cve::DataStore>) override {}
  bool IsUpgradeEnabled() override { return true; }
  void HandleDownloadedPackage(boost::shared_ptr<cve::DataStore> package, const std::string& packageFull) override;
  bool IsCheckSuppressed() override { return false; }
  void HandleUpgradeFailure() override;
  cve::UpgradeSourceInfo GetUpgradeSource() override;
  void HandleBypassedCheck() override {}
  bool AcceptPackageSize(unsigned int size) override;

 private:
  std::vector<std::string> TargetWords();
  std::string dir_;
  Printer say_;
  std::mutex lock_;
  int handed_ = 0;
};

}  // namespace cvetool
