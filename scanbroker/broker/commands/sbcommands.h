// The scan broker's commands: a custom scan on the scanning daemon and its
// cancellation, quarantine deletion, an update handed to the update
// plug-in, real-time protection switched on, and an update followed by a
// scan. Each advances one step per controller pass.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scanbroker/plugincmd/command.h"

namespace sb {

// Type bits: bit 0 marks a scan (one at a time).
inline constexpr uint32_t kTypeScan = 1;

// Sub-state ids.
inline constexpr int32_t kSubScanDone = 100;
inline constexpr int32_t kSubScanSuspended = 102;
inline constexpr int32_t kSubScanAborted = 103;
inline constexpr int32_t kSubScanQueryFailed = 105;
inline constexpr int32_t kSubScanStartFailed = 106;
inline constexpr int32_t kSubQuarantineNone = 131;
inline constexpr int32_t kSubQuarantineSome = 132;
inline constexpr int32_t kSubRealTimeFailed = 110;

// The name logged for a scan status of the daemon.
const char* ScanStatusName(uint32_t status);

// The update plug-in's entry for commands from another plug-in.
using AddNewCommandLocalFn = int32_t (*)(const char* command, const char* commandId, const char* feature,
                                         const char* name, void* userData, int64_t arriveTime, uint64_t beginTime,
                                         uint64_t lastUpdateTime, int32_t stateId, int32_t percentComplete,
                                         int32_t subStateId, const char* subStateDesc, int32_t estimatedDuration,
                                         ICMDProcessor* processor);

}  // namespace sb

class CScanCommand : public CCommand {
 public:
  CScanCommand(const char* name, const char* commandId, uint32_t type);
  uint32_t GetCommandType() override { return type_; }
  int32_t Run() override;
  int32_t Cancel() override;
  int32_t Restart();
  int32_t Start();
  int32_t QueryStatus();

 private:
  int32_t internalState_ = 0;
  uint32_t type_;
};

class CCancelScanCommand : public CCommand {
 public:
  CCancelScanCommand(const char* name, const char* commandId, uint32_t type);
  uint32_t GetCommandType() override { return type_; }
  int32_t Run() override;
  std::vector<CCommand*> Expand() override;
  // Takes over the running command it is to stop.
  void SetTarget(CCommand* target) { target_.reset(target); }
  CCommand* target() { return target_.get(); }

 private:
  uint32_t type_;
  std::unique_ptr<CCommand> target_;
};

class CQuarantineCommand : public CCommand {
 public:
  CQuarantineCommand(const char* name, const char* commandId, uint32_t type, uint32_t unsupported);
  uint32_t GetCommandType() override { return type_; }
  int32_t Run() override;
  bool Matches(CCommand* other) override;
  // One "vbin_id" value: a plain decimal 1..4294967295 joins the list (at
  // most sb::kMaxVbinIds); anything else only counts as requested.
  void AddVbinId(const char* text);
  // Removes the listed files from "<Home>/Quarantine": the number removed.
  uint32_t DeleteFiles(const std::string& quarantineDirectory);
  const std::vector<uint32_t>& ids() const { return ids_; }
  uint32_t requested() const { return requested_; }

 private:
  std::vector<uint32_t> ids_;
  uint32_t requested_ = 0;
  uint32_t type_;
  uint32_t unsupported_;
};

class CTFCommand : public CProxyCommand {
 public:
  CTFCommand(const char* name, const char* commandId, uint32_t type);
  ~CTFCommand() override;
  uint32_t GetCommandType() override { return type_; }
  int32_t Run() override;

 private:
  uint32_t type_;
  void* library_ = nullptr;
};

class CEGOnCommand : public CCommand {
 public:
  CEGOnCommand(const char* name, const char* commandId, uint32_t type);
  uint32_t GetCommandType() override { return type_; }
  int32_t Run() override;

 private:
  uint32_t type_;
};

class CComboCommand : public CCommand {
 public:
  CComboCommand(const char* name, const char* commandId, uint32_t type);
  uint32_t GetCommandType() override { return type_; }
  int32_t Run() override;
  int32_t Cancel() override;
  int32_t AddSubCommand(CCommand* command);
  CCommand* Current();

 private:
  void Advance();

  uint32_t type_;
  int32_t index_ = 0;
  std::vector<std::unique_ptr<CCommand>> subCommands_;
  int32_t combinedState_ = 0;
};
