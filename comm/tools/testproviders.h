// The providers cvetool hands the link engine: commands kept as
// D/commands/<GUID>.xml with a status list, the intrusion-signature file
// D/ids.dat, protection-service enrollment, preferred group and mode, and
// each call told on one output line through the given printer.
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "comm/store/providers.h"

namespace cvetool {

using Printer = boost::function<void(const std::string&)>;

class FileCommandProvider : public cve::CommandProvider {
 public:
  FileCommandProvider(const std::string& dataDir, Printer say);
  void BeginCommandGUIDs() override;
  void HandleCommandGUID(const std::string& guid) override;
  std::vector<std::string> GetNewGUIDs() override;
  void HandleCommandData(const std::string& guid, const std::string& document) override;
  std::string GetCommandStatus() override;
  void CommandStatusPosted() override;

 private:
  std::string PathOf(const std::string& guid) const;
  std::string dir_;
  Printer say_;
  std::mutex lock_;
  std::vector<std::string> announced_;
  std::string reportedStatus_, offeredStatus_;
};

class FileIDSHandler : public cve::IDSHandler {
 public:
  FileIDSHandler(const std::string& dataDir, Printer say);
  std::vector<unsigned char> GetMD5() override;
  bool ApplyIDSFile(const char* content, const std::vector<unsigned char>& digest) override;

 private:
  std::string path_;
  Printer say_;
};

class PrintingOmtProvider : public cve::OmtProvider {
 public:
  explicit PrintingOmtProvider(Printer say) : say_(std::move(say)) {}
  bool GetPublicKeyInfo(std::string&, std::string&, int&, bool&) override { return false; }
  bool IsReRegistrationRequired() override { return false; }
  void RegistrationComplete() override {}
  void SetEnrollment(const std::string& deviceId, const std::string&) override { say_("omt " + deviceId); }

 private:
  Printer say_;
};

class PrintingSettingsProvider : public cve::SettingsProvider {
 public:
  explicit PrintingSettingsProvider(Printer say) : say_(std::move(say)) {}
  std::string GetSavedPreferredGroup() override;
  void SavePreferredGroup(const std::string& group) override;
  bool GetSavedPreferredMode(int& mode) override;
  void SavePreferredMode(const int& mode) override;

 private:
  Printer say_;
  std::mutex lock_;
  std::string group_;
  int mode_ = -1;
};

// A GUID as a file name: letters, digits and '-' only, at most 64.
bool SafeGuid(const std::string& guid);

}  // namespace cvetool
