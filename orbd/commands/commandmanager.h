// orbd's table of server commands and its ICMDProcessor: stores each new
// command, offers it to the plug-in that registered its feature and name,
// keeps the states the plug-ins report, renders the command status list,
// and drops commands once their final state has been reported. The table is
// saved to "commandStatus.xml" after every change, so a crash loses nothing
// that was reported.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "orbd/commands/commandstatus.h"
#include "orbd/include/orbplugin.h"

namespace orb {

class CommandManager : public ICMDProcessor {
 public:
  static constexpr char kDefaultStatusFile[] = "/var/korvalis/bex/commandStatus.xml";

  static CommandManager* CreateInstance();
  static CommandManager* GetInstance();
  static void DeleteInstance();

  // Where the table is kept (default kDefaultStatusFile).
  void SetStatusFile(const std::string& path) { statusFile_ = path; }
  const std::string& statusFile() const { return statusFile_; }

  int RegisterCommandCallback(CommandArrivalCallback arrival, CommandStatusCallback status, const char* processor,
                              const char** names, int count, void* userData) override;
  int UpdateCommandStatus(const char* commandId, uint64_t beginTime, uint64_t lastUpdateTime, int state,
                          int percentComplete, int subState, const char* subStateDesc,
                          int estimatedDuration) override;

  bool InitializeCommandTable();
  bool DumpCommandTable();
  bool AddNewCommand(const std::string& text);
  void ProcessNewCommands();
  int NotifyNewCommandArrival(const CommandStatus& record);
  int NotifyUpdateStatus();
  void ParseCommandGuidList(const std::string& guid, std::string* out);
  // A new[] text, or null when it cannot be allocated (nothing is marked
  // reported then).
  char* GetCommandStatusList();
  void FreeCommandStatusListAndClearCompletedCommands(char* list, bool clear);

  // A copy of the table (tests, fuzzing).
  CommandStatusList Snapshot();

  CommandManager() = default;
  ~CommandManager() override = default;

 private:
  struct ProcessorEntry {
    void* userData;
    CommandArrivalCallback arrival;
    CommandStatusCallback status;
    std::set<std::string> names;
    std::string processor;
  };

  // Writes the table; logs and returns false on failure. Under lock_.
  bool Save();

  std::vector<ProcessorEntry> processors_;
  int64_t batchArrival_ = 0;
  std::recursive_mutex lock_;
  CommandStatusList table_;
  std::string statusFile_ = kDefaultStatusFile;
};

}  // namespace orb
