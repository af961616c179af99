// The engine's update session as this stand-in runs it. Run takes the
// session parameters (key 100 names the working directory), records them in
// "tfxlastrun.json" there, and follows the control file "tfxcontrol.conf" of
// that directory ("key=value" lines, all optional):
//   delay_ms=N              waits N milliseconds first
//   result=N                the result of the run (decimal or 0x hex); a
//                           negative one ends the run before any download
//   fetch=NAME...           content files fetched from the first server under
//                           key 401 (loopback only) into a new directory below
//                           the download directory (key 106), then installed
//                           there as a signed definitions set
//   fail_after_download=1   fails (0x8001ffff) after the download, nothing installed
//   defutils=PATH           the definitions utilities' configuration file
// Without fetch the run answers 0x10600 (no updates) unless result says otherwise.
#pragma once

#include <string>

#include "sdk/tfx/include/tfx_interfaces.h"
#include "src/cx_util/cxbaseimpl.h"

namespace tfxstandin {

inline constexpr char kControlFile[] = "tfxcontrol.conf";
inline constexpr char kLastRunFile[] = "tfxlastrun.json";

class CUpdateSession : public cx::CKorImpl<tfx::IUpdateSession> {
 public:
  KORCXRESULT QueryInterface(const _KORCXGUID& iid, void** out) const override;
  KORCXRESULT Run(cx::IKeyValueCollection* parameters) override;
};

// Replaces `path` with `text` (mode 0600) through a new file; false on failure.
bool ReplaceFileText(const std::string& path, const std::string& text);

}  // namespace tfxstandin
