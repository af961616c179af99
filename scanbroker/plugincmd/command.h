// The command framework both management-link plug-ins build on: a server
// command as a queued object with its state, sub-state, percentage and
// description, and the proxy command whose private status receiver lets
// another plug-in report its progress.
//
// The state fields may be written by another plug-in's threads (through a
// proxy command's local processor) while this plug-in's pass reads them:
// every access to them goes through one small lock per command, and a pass
// reads them together with Snapshot().
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orbd/include/orbplugin.h"

// Command states as the host knows them.
enum : int32_t {
  COMMANDSTATUS_DONE = -1,
  COMMANDSTATUS_NEW = 0,
  COMMANDSTATUS_INPROGRESS = 2,
  COMMANDSTATUS_COMPLETED = 3,
  COMMANDSTATUS_REJECTED = 4,
  COMMANDSTATUS_CANCELLED = 5,
  COMMANDSTATUS_ERROR = 6,
};

// Result codes of the command framework.
namespace plugincmd {
inline constexpr int32_t kOk = 0;
inline constexpr int32_t kFail = static_cast<int32_t>(0x80004005u);
inline constexpr int32_t kBadArgument = static_cast<int32_t>(0x80070057u);
inline constexpr int32_t kNotImplemented = static_cast<int32_t>(0x80004001u);

// The state name after the prefix, for log texts ("INPROGRESS", ...).
const char* StateName(int32_t state);
}  // namespace plugincmd

class CCommand {
 public:
  // The fields a status report carries, read together.
  struct Status {
    int32_t state = 0;
    int32_t subStateId = 0;
    int32_t percentComplete = 0;
    std::string subStateDesc;
  };

  CCommand();
  virtual ~CCommand();
  CCommand(const CCommand&) = delete;
  CCommand& operator=(const CCommand&) = delete;

  virtual int32_t GetState();
  // Values above 6 compared unsigned (-1 included) are ignored.
  virtual void SetState(uint32_t state);
  virtual int32_t GetSubStateId();
  virtual void SetSubStateId(int32_t id);
  // A copy: another thread may replace the text meanwhile.
  virtual std::string GetSubStateDesc();
  // Null leaves the text unchanged.
  virtual void SetSubStateDesc(const char* text);
  virtual const std::string& GetCommandId() const;
  virtual uint64_t GetBeginTime();
  virtual void SetBeginTime(uint64_t time);
  virtual uint64_t GetArriveTime();
  virtual void SetArriveTime(uint64_t time);
  virtual int32_t GetPercentComplete();
  // Values above 100 compared unsigned are ignored.
  virtual void SetPercentComplete(uint32_t percent);
  // The commands reported together with this one, itself first. The list
  // does not own them.
  virtual std::vector<CCommand*> Expand();
  // Same name, byte for byte; false for null.
  virtual bool Matches(CCommand* other);
  virtual int32_t Cancel();
  // Bit 0 marks a scan in the scan broker.
  virtual uint32_t GetCommandType() = 0;
  // One processing step.
  virtual int32_t Run() = 0;

  const std::string& GetName() const { return name_; }
  void SetName(const char* name);
  void SetCommandId(const char* id);
  bool IsDone();
  Status Snapshot();

 private:
  std::mutex fieldsLock_;  // guards the fields a status receiver writes
  uint64_t arriveTime_ = 0;
  uint64_t beginTime_ = 0;
  int32_t state_ = COMMANDSTATUS_NEW;
  int32_t subStateId_ = 0;
  int32_t percentComplete_ = 0;
  std::string subStateDesc_;
  std::string commandId_;
  std::string name_ = "Uninitialized Command Name";
};

// A command carried out by another component, which reports its progress
// into the command's own local processor.
class CProxyCommand : public CCommand {
 public:
  class CLocalCmdProcessPlugin : public ICMDProcessor {
   public:
    explicit CLocalCmdProcessPlugin(CCommand* command) : command_(command) {}
    int RegisterCommandCallback(CommandArrivalCallback, CommandStatusCallback, const char*, const char**,
                                int, void*) override {
      return 0;
    }
    // Applies state, sub-state id, description and percentage, in that
    // order; the id, the times and the last argument are ignored.
    int UpdateCommandStatus(const char* commandId, uint64_t beginTime, uint64_t lastUpdateTime, int state,
                            int percentComplete, int subState, const char* subStateDesc,
                            int estimatedDuration) override;

   private:
    CCommand* command_;
  };

  CProxyCommand();
  CProxyCommand(const char* name, const char* commandId);
  ~CProxyCommand() override;

  ICMDProcessor* GetLocalProcessor() { return localProcessor_.get(); }

 private:
  std::unique_ptr<CLocalCmdProcessPlugin> localProcessor_;
};
