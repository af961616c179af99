// One content-update session inside the plug-in's process: the engine's
// session and data-store objects from "libtfx.so", one key-value collection
// of session parameters (paths, CA bundle, the data store's servers, a
// control flag) handed to the session's Run. Built, used for one RunSession
// and destroyed by its caller; both the engine and the foundation library
// come from the product library directory.
#pragma once

#include <cstdint>
#include <string>

#include "eventlog/idebuglog.h"
#include "tfman/engine/objectutils.h"

namespace bex::tfx {

class Cbextfx {
 public:
  Cbextfx(const std::string& workingPath, const std::string& libraryPath, const std::string& downloadPath,
          IDebugLog* log, const std::string& certificatePath, const std::string& certificateFile);
  Cbextfx(const Cbextfx&) = delete;
  Cbextfx& operator=(const Cbextfx&) = delete;

  // The result of the engine session's Run when it ran, else the code of
  // the first step that failed (0x80010203 for empty paths or a control
  // flag above 2, before any library is opened).
  int32_t RunSession(uint32_t controlFlag);

 private:
  void LogError(const char* text) const;
  void LogCode(const char* text, int32_t code) const;

  std::string m_VeltfxWorkingPath;
  std::string m_VeltfxLibraryPath;
  std::string m_VeltfxDownloadPath;
  std::string m_CertificatePath;
  std::string m_CertificateFile;
  ObjectUtils objects_;
  IDebugLog* log_;
};

// A text value directly under the product's root key "\Korvalis Bexguard"
// (a session's CA bundle path and file); empty when absent or unreadable.
std::string ProductRootText(const char* name);

}  // namespace bex::tfx
