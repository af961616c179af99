// orbd's command provider for the link library: remembers the command GUIDs
// the server announced, tells which of them name no command in the table
// yet, hands fetched command documents to the command manager and returns
// the command status list for the op-state posting.
#pragma once

#include <string>
#include <vector>

#include "comm/store/providers.h"

namespace commlink {

class ClientCommandProvider : public cve::CommandProvider {
 public:
  ClientCommandProvider() = default;
  ~ClientCommandProvider() override = default;

  // Announcements of a GUID already pending are kept once: the list never
  // grows while a command stays in the table.
  void HandleCommandGUID(const std::string& guid) override;
  std::vector<std::string> GetNewGUIDs() override;
  void HandleCommandData(const std::string& guid, const std::string& document) override;
  // The status text marks every command reported; the completed ones leave
  // the table only once the posting that carried them was accepted
  // (CommandStatusPosted), so a refused posting loses no final state.
  std::string GetCommandStatus() override;
  void CommandStatusPosted() override;

  // The pending GUIDs (tests).
  const std::vector<std::string>& pending() const { return pending_; }

 private:
  std::vector<std::string> pending_;
};

}  // namespace commlink
