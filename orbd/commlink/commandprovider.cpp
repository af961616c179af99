/*
 * Carries server commands from the link library to the command manager and their states back. An
 * announced GUID waits in pending_ until GetNewGUIDs finds that the manager does not know it and
 * returns it for fetching. The fetched document then enters the table and is dispatched at once.
 * For a posting, GetCommandStatus copies the status text, and CommandStatusPosted later clears the
 * completed commands which that text reported. The command manager is looked up anew in each call
 * that needs it, and a null one is tolerated.
 */
#include "orbd/commlink/commandprovider.h"

#include <algorithm>
#include <exception>
#include <new>

#include "orbd/commands/commandmanager.h"
#include "orbd/core/orblog.h"

namespace commlink {

namespace {
const char kCommandProviderCategory[] = "orb.ClientCommandProvider";

void CmdDebug(const std::string& text) { orb::log::Debug(kCommandProviderCategory, text); }
void CmdError(const std::string& text) { orb::log::Error(kCommandProviderCategory, text); }
}  // namespace

void ClientCommandProvider::HandleCommandGUID(const std::string& guid) {
  try {
    CmdDebug("HandleCommandGUID : Adding command GUID in pending list: " + guid);
    // A failed push_back leaves the list as it was, so the GUIDs already pending survive an
    // allocation failure.
    if (std::find(pending_.begin(), pending_.end(), guid) == pending_.end()) pending_.push_back(guid);
  } catch (const std::bad_alloc& e) {
    CmdError(std::string("Bad allocation while adding GUID to pending list. Exception message : ") + e.what());
  } catch (const std::exception& e) {
    CmdError(std::string("Exception while adding GUID to pending list. Exception message : ") + e.what());
  } catch (...) {
    CmdError("Unknown exception while adding GUID to pending list.");
  }
}

// Moves the GUIDs new to the command manager out of the pending list. If an exception ends the
// walk, those found so far are still returned.
std::vector<std::string> ClientCommandProvider::GetNewGUIDs() {
  CmdDebug("GetNewGUIDs : Get new command guids from ORB");
  std::vector<std::string> result;
  orb::CommandManager* manager = orb::CommandManager::GetInstance();
  if (!manager) {
    CmdError("GetNewGUIDs : Bad CommandManager instance!");
    return result;
  }
  try {
    // The index advances only past an entry that stays. With A known and B new in {A, B, C},
    // erasing B at index 1 brings C to index 1, where the next pass must look.
    for (size_t i = 0; i < pending_.size();) {
      const std::string entry = pending_[i];
      std::string fresh;
      // An empty result means there is nothing to fetch for this entry; it stays pending and is
      // asked about again at the next call.
      manager->ParseCommandGuidList(entry, &fresh);
      CmdDebug("GetNewGUIDs : Parsing with local orb pending guids for : " + entry);
      if (!fresh.empty()) {
        CmdDebug("GetNewGUIDs : New command Guid found: " + fresh);
        // Stored before the erase: if this throws, the GUID is still pending and not lost.
        result.push_back(fresh);
        pending_.erase(pending_.begin() + long(i));
        CmdDebug("GetNewGUIDs : Pending Guid count : " + std::to_string(pending_.size()));
      } else {
        CmdDebug("GetNewGUIDs : Guid already in pending list : " + entry);
        ++i;
      }
    }
  } catch (const std::exception& e) {
    CmdError(std::string("Exception while parsing for new GUID in pending list. Exception message : ") + e.what());
  } catch (...) {
    CmdError("Unknown exception while parsing for new GUID in pending list.");
  }
  CmdDebug("GetNewGUIDs : Count of new GUIDs found : " + std::to_string(result.size()));
  return result;
}

// The GUID serves only the log; the command's identity comes from the Id inside the document.
void ClientCommandProvider::HandleCommandData(const std::string& guid, const std::string& document) {
  try {
    CmdDebug("HandleCommandData : For command Guid : " + guid + " Handle new command data : " + document);
    orb::CommandManager* manager = orb::CommandManager::GetInstance();
    if (!manager) {
      CmdError("HandleCommandData : Bad CommandManager instance!");
      return;
    }
    CmdDebug("HandleCommandData : Adding new command in command manager");
    // False covers text that does not parse, a wrong root and an id already in the table. No
    // processing is started then.
    if (manager->AddNewCommand(document)) {
      CmdDebug("HandleCommandData : Added new command successfully. Process new command");
      // Offers whatever is in state 0, so a command that a processor put off earlier gets another
      // chance here.
      manager->ProcessNewCommands();
      CmdDebug("HandleCommandData : Command managed processed command successfully!");
    } else {
      CmdError("HandleCommandData : Add new command to command manager failed!");
    }
  } catch (const std::exception& e) {
    CmdError(std::string("Exception while handling command data. Exception message : ") + e.what());
  } catch (...) {
    CmdError("Unknown exception while while handling command data.");
  }
}

std::string ClientCommandProvider::GetCommandStatus() {
  std::string result;
  try {
    CmdDebug("GetCommandStatus : Communicator called for command status!");
    orb::CommandManager* manager = orb::CommandManager::GetInstance();
    if (!manager) {
      CmdError("GetCommandStatus : Bad CommandManager instance!");
      return result;
    }
    // Comes before the list is made, so that a report arriving during this call can still be part
    // of the text.
    manager->NotifyUpdateStatus();
    if (char* list = manager->GetCommandStatusList()) {
      // Copied before the buffer goes back to the manager. A null list and an empty one both end
      // as an empty result.
      result = list;
      manager->FreeCommandStatusListAndClearCompletedCommands(list, false);
    } else {
      CmdDebug("GetCommandStatus : command manager returned NULL command status list");
    }
    if (!result.empty())
      CmdDebug("GetCommandStatus : Query command status from orb successfull. Status data : " + result);
    else
      CmdDebug("GetCommandStatus : Command status list from orb is empty.");
  } catch (const std::exception& e) {
    CmdError(std::string("Exception while getting command status from orb. Exception message : ") + e.what());
  } catch (...) {
    CmdError("Unknown exception while getting command status from orb.");
  }
  return result;
}

void ClientCommandProvider::CommandStatusPosted() {
  // A command whose state changed after the text was made is no longer
  // marked reported, so it stays until a later posting carries it.
  if (orb::CommandManager* manager = orb::CommandManager::GetInstance())
    manager->FreeCommandStatusListAndClearCompletedCommands(nullptr, true);
}

}  // namespace commlink
