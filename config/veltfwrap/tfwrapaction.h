// veltfwrap's one command: asks the management-link daemon for a content
// update now and waits for its result, which becomes the exit status. The
// scanning daemon is asked first whether the administrator locked updates;
// only its explicit "not allowed" stops the tool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/korcfg/action.h"

class CTFWrapAction : public CAction {
 public:
  // The start request's answer and the state requests' "still running".
  static constexpr int kUpdateRunning = 16;
  // orbd's answer to an update request from a user other than root.
  static constexpr int kRefused = 1;
  static constexpr int kNoProductPath = 2;
  static constexpr int kNoAnswer = 19;
  static constexpr int kNoPlugin = 22;
  static constexpr int kGaveUp = 62;
  // The update ran, but the scanning daemon has no definitions set loaded.
  static constexpr int kNoDefinitions = 63;
  // How long a set the update brought has to be loaded by the scanning
  // daemon before the tool says none is.
  static constexpr uint32_t kLoadWaitMilliseconds = 15000;
  static constexpr uint32_t kLoadPollMilliseconds = 500;
  static constexpr int kMaxPolls = 1800;
  static constexpr uint32_t kPollMilliseconds = 2000;

  int Run() override;
  bool ParseOptions(int argc, char** argv) override;

  // Sets updatesAllowed from the scanning daemon's status reply.
  void _queryDaemon();
  // The scanning daemon's versions reply: 1 a definitions set is loaded, 0
  // none is, -1 no answer (not running).
  static int DefinitionsLoaded();
  // One exchange with the management-link daemon: its answer, 19 when none
  // came, 1 when the exchange cannot be started.
  int _sendTfRequest(const uint8_t* record, int32_t length);
  int RequestUpdate();
  // The 25-byte update request (op 47, flag, pid, 9, "veltfwrap"): 0, or 1
  // when it cannot be allocated.
  static int BuildRequest(std::vector<uint8_t>* record, uint32_t flag);

  bool updatesAllowed() const { return updatesAllowed_; }

  // Where an exchange with orbd, or the whole request, ended.
  enum class Stage {
    kNotReached,  // the socket could not be reached (orbd not running)
    kStart,       // orbd answered the start request
    kPoll,        // orbd answered a state request: the update's own result
  };
  // The line that tells the administrator what `result` means at `stage`;
  // "" where nothing needs saying.
  static std::string ResultText(Stage stage, int result);
  Stage lastStage() const { return stage_; }

 private:
  bool updatesAllowed_ = true;
  Stage stage_ = Stage::kNotReached;
  bool said_ = false;  // the outcome is on standard error already
};

// Sleeps the whole time, through interruptions.
void SleepFully(uint32_t milliseconds);
