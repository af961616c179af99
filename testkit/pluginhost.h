// A host for orbd plug-ins inside a test process: loads a ".plg" by path,
// creates and initialises its plug-in object with recording stand-ins of
// the host interfaces ("IPathProvier", "IKoLog", "IDebugLog",
// "ICMDProcessor", "ITfProcessor"), offers server commands to the callbacks
// the plug-in registered, and lets the test wait for the status reports.
// The plug-in then runs in-process against the real daemons of the sandbox.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "eventlog/idebuglog.h"
#include "eventlog/kolog.h"
#include "orbd/include/orbplugin.h"

namespace testkit {

struct CommandReport {
  std::string id;
  int state = 0;
  int percent = 0;
  int subState = 0;
  std::string desc;
};

class HostCommandProcessor : public ICMDProcessor {
 public:
  int RegisterCommandCallback(CommandArrivalCallback arrival, CommandStatusCallback status, const char* processor,
                              const char** names, int count, void* userData) override;
  int UpdateCommandStatus(const char* commandId, uint64_t beginTime, uint64_t lastUpdateTime, int state,
                          int percentComplete, int subState, const char* subStateDesc,
                          int estimatedDuration) override;

  // Offers a command as orbd does: the callback of the registration whose
  // processor is `feature` and whose names hold `name`. Returns the
  // callback's result (3 when nobody registered it); the host state becomes
  // 1, 0, 4 or 6 for the results 0, 2, 3 and anything else, as in orbd.
  int Offer(const std::string& feature, const std::string& name, const std::string& id,
            const std::string& xml = "", int64_t arriveTime = 0);
  // The same to the registration of `feature` whatever the name (a name
  // the plug-in did not register, as a faulty host might offer it).
  int OfferUnchecked(const std::string& feature, const std::string& name, const std::string& id,
                     const std::string& xml = "", int64_t arriveTime = 0);
  // Calls every registration's status callback.
  int AskStatus();

  std::vector<CommandReport> Reports(const std::string& id = "");
  // The distinct states reported for `id`, in order (repeats folded).
  std::vector<int> StateTrail(const std::string& id);
  // The host's state of the command (its last report, or the state set
  // after the offer): -1 when unknown.
  int HostState(const std::string& id);
  // Waits until the command's last report has `state`.
  bool WaitForState(const std::string& id, int state, std::chrono::milliseconds timeout);
  // Waits for any report of the command in `state`: that report, or one in
  // state -99 when none came in time.
  CommandReport WaitForReport(const std::string& id, int state,
                              std::chrono::milliseconds timeout = std::chrono::seconds(60));
  std::set<std::string> RegisteredNames(const std::string& feature);

 private:
  struct Registration {
    CommandArrivalCallback arrival;
    CommandStatusCallback status;
    std::string processor;
    std::set<std::string> names;
    void* userData;
  };
  int OfferTo(const std::string& feature, const std::string& name, const std::string& id, const std::string& xml,
              int64_t arriveTime, bool checkName);

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Registration> registrations_;
  std::vector<CommandReport> reports_;
  std::map<std::string, int> hostState_;
};

class HostDebugLog : public IDebugLog {
 public:
  void Log(int level, const char* module, const char* text) override;
  // Each line as "module: text".
  std::vector<std::string> Lines();
  bool Contains(const std::string& part);
  // The whole log with levels, a line "level module text" per entry.
  std::string Transcript();

 private:
  struct Entry {
    int level;
    std::string module, text;
  };
  std::mutex lock_;
  std::vector<Entry> entries_;
};

class HostKoLog : public IKoLog {
 public:
  struct Event {
    std::string technology;
    uint32_t type;
    std::string data;
  };
  uint32_t GetMaxLogAge(uint32_t) override { return 0; }
  uint32_t GetMaxLogSize(uint32_t) override { return 0; }
  void Flush() override {}
  int SetMaxLogSize(uint32_t, uint32_t) override { return 0; }
  int SetMaxLogAge(uint32_t, uint32_t) override { return 0; }
  int ClearLog(uint32_t) override { return 0; }
  int GetLogInfo(void*, uint32_t) override { return -1; }
  uint32_t GetRecordCount(uint32_t) override { return 0; }
  int GetFirstRecordNumber(uint32_t, uint64_t*) override { return -1; }
  int WriteSystemEvent(uint32_t eventId, uint32_t category, const char* source, uint32_t severity, const char* text,
                       const void* data, uint32_t dataLength) override;
  int AddTechnologyExtensionEvent(const char* technology, uint64_t time1, uint64_t time2, uint32_t type,
                                  uint32_t length, const void* data) override;
  int ReadRecord(uint64_t, KoLogEventRecord*) override { return -1; }
  int ReloadIndex(uint32_t) override { return 0; }
  int GetFileSize(uint32_t, uint32_t*) override { return -1; }
  int IsLogEnabled(uint32_t) override { return 1; }
  int SetLogEnabled(int, uint32_t) override { return 0; }
  int CreateTechnologyExtensions(const char**, int, const char*) override { return 0; }
  void ReleaseTechnologyExtensions() override {}
  int GetTechnologyExtensionMap(ITechnologyExtensionMap**) override { return -1; }
  std::vector<Event> Events();

 private:
  std::mutex lock_;
  std::vector<Event> events_;
};

class HostPathProvider : public IPathProvider {
 public:
  // 0 configuration, 1 data, 2 installation, 3 temporary: orbd's, where
  // the packages install the product (testkit/installed.h lays it out).
  std::string paths[4] = {"/etc/korvalis/bex", "/var/korvalis/bex", "/opt/Korvalis", "/tmp"};
  const char* GetPath(int index) override { return index >= 0 && index < 4 ? paths[index].c_str() : ""; }
};

class HostTfProcessor : public ITfProcessor {
 public:
  int32_t RequestUpdate(TfRequest* request) override;
  bool IsConnectedToServer() override { return connected; }
  int32_t RegisterUpdateCallback(TfUpdateHandler handler, void* userData) override;
  bool connected = false;

 private:
  std::mutex lock_;
  TfUpdateHandler handler_ = nullptr;
  void* userData_ = nullptr;
};

class PluginHost : public IInterfaceContainer {
 public:
  PluginHost() = default;
  ~PluginHost() override;
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  // Opens the library and creates its object: false with a reason when a
  // step fails.
  bool Load(const std::string& path, std::string* error);
  bool Initialize();
  // Terminates and destroys the object, closes the library (also done by
  // the destructor).
  void Unload();

  void* GetInterface(const char* name) override;

  IPlugin* plugin() { return plugin_; }
  const PluginInformation& information() const { return information_; }
  // GetOpstate and FreeOpstate: the text, "" for none.
  std::string Opstate(bool changesOnly);

  HostCommandProcessor commands;
  HostDebugLog debug;
  HostKoLog kolog;
  HostPathProvider paths;
  HostTfProcessor updates;

 private:
  void* library_ = nullptr;
  IPlugin* plugin_ = nullptr;
  bool initialized_ = false;
  PluginInformation information_{};
  DestroyPluginInterfaceFn destroy_ = nullptr;
};

}  // namespace testkit
