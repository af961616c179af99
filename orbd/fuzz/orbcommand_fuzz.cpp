// The command table: command documents through AddNewCommand and a dispatch
// pass, the status list with its clearing, and "commandStatus.xml" loading.
// The first byte picks the road; the rest is the document or the file.
#include <log4cpp/Category.hh>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "bexutil/logging.h"
#include "orbd/commands/commandmanager.h"
#include "testkit/fuzz/memoryscratch.h"

namespace {

std::string dir;

int Arrival(const char*, const char*, const char*, const char* name, void*, int64_t, uint64_t, uint64_t, int, int,
            int, const char*, int) {
  return name && *name ? int(name[0]) % 4 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  util::logging::LoggingEngine::CheckInit();
  log4cpp::Category::getRoot().setPriority(log4cpp::Priority::FATAL);
  dir = fuzzkit::MemoryScratch("orbcommand_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || dir.empty()) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string file = dir + "/commandStatus.xml";
  orb::CommandManager manager;
  manager.SetStatusFile(file);
  const char* names[] = {"ScanNow_Custom", "ApOn", "Update_Now"};
  manager.RegisterCommandCallback(Arrival, nullptr, "AV", names, 3, nullptr);
  if (data[0] & 1) {
    { std::ofstream(file, std::ios::binary | std::ios::trunc) << text; }
    manager.InitializeCommandTable();
  } else {
    unlink(file.c_str());
    manager.AddNewCommand(text);
    manager.AddNewCommand(text);
  }
  manager.ProcessNewCommands();
  char* list = manager.GetCommandStatusList();
  manager.UpdateCommandStatus("x", 0, 0, 4, 0, 0, text.c_str(), 0);
  manager.FreeCommandStatusListAndClearCompletedCommands(list, (data[0] & 2) != 0);
  return 0;
}
