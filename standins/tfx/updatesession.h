// The engine's update session as this stand-in runs it. Run takes the
// session parameters (key 100 names the working directory), records them in
// "tfxlastrun.json" there, follows the control file "tfxcontrol.conf" of
// that directory ("key=value" lines, all optional):
//   delay_ms=N   waits N milliseconds first
//   result=N     ends the run at once with this result (decimal or 0x hex)
// and otherwise runs one definitions update (defs/defsession.h) against the
// first server under key 401 (loopback only), the offer fetched below the
// download directory (key 106). The run's result is the definitions
// callback's answer.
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
