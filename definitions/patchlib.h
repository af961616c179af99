// The definitions utilities' side of the patch library seam: the adapter
// that hands the library's progress reports to the caller's progress sink,
// and where a patch library named by the caller is opened from.
#pragma once

#include <string>

#include "definitions/defutils.h"
#include "sdk/mendkit/include/mendkit_api.h"

class CDefUtilsProgress : public CDoduzEdulicationNotify {
 public:
  explicit CDefUtilsProgress(CDefUtils::CProgress* sink) : m_pSink(sink) {}
  virtual ~CDefUtilsProgress() = default;
  // Percent 0 to 99 while a script runs; *pAbort 1 when the sink asks to stop.
  int Sink(uint32_t percent, int* pAbort) override;

 private:
  CDefUtils::CProgress* m_pSink;
};

// The absolute path a patch library is opened from: a bare name lies in the
// product library directory; a path must be absolute. Empty when neither.
std::string PatchLibraryPath(const char* library);
// True when root owns the file and its directory and nobody else can write
// either (the file not a link); otherwise false with the reason.
bool PatchLibraryTrusted(const std::string& path, std::string* reason);
