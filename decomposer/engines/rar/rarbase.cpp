/*
 * Keeps one exit code per handle out of a series of failures and translates exit codes into
 * library result codes; Raise records before it throws, so the state already holds the code when
 * RAR_EXIT is caught.
 */
#include "decomposer/engines/rar/rarbase.h"

namespace DecRarEngine {

void ExitState::Record(uint32_t code) {
  ++errors_;
  switch (code) {
    case kExitWarning:
    case kExitUser:
      if (code_ == 0) code_ = code;
      break;
    case kExitFatal:
      if (code_ == 0 || code_ == kExitWarning) code_ = code;
      break;
    case kExitData:
      // 2 followed by 3 ends as 3, while 11 followed by 3 stays 11.
      if (code_ != kExitBadPassword) code_ = code;
      break;
    default:
      code_ = code;
  }
}

void ExitState::Raise(uint32_t code) {
  Record(code);
  throw RAR_EXIT{code};
}

int LibCodeOfExit(uint32_t code) {
  switch (code) {
    case kExitSuccess:
      return kLibOk;
    case kExitFatal:
      return kLibRead;
    case kExitData:
      return kLibBadData;
    case kExitWrite:
      return kLibWrite;
    case kExitOpen:
      return kLibOpen;
    case kExitMemory:
      return kLibNoMemory;
    case kExitCreate:
      return kLibCreate;
    case kExitBadPassword:
      return kLibBadPassword;
    default:
      return kLibOther;
  }
}

}  // namespace DecRarEngine
