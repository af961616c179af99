// The foundation library's loader for the update plug-in: index-value and
// key-value collections and string objects of "libfoundry.so", opened on
// the first request from the product library directory after the loader's
// ownership check (never through the search path). A failed load is tried
// again at the next request.
#pragma once

#include <string>

#include "eventlog/idebuglog.h"
#include "sdk/cx/include/cx_loader"

namespace bex::tfx {

class ObjectUtils {
 public:
  ObjectUtils() = default;
  ObjectUtils(const ObjectUtils&) = delete;
  ObjectUtils& operator=(const ObjectUtils&) = delete;

  // The directory a caller asks for. The library is still opened from the
  // product library directory: the text is kept for diagnosis only.
  void SetDirectory(const std::string& directory) { directory_ = directory; }
  const std::string& Directory() const { return directory_; }

  // Each: the result code; on success with an object, *out holds it (an
  // object *out held before is released). Failures are logged at error
  // level under "bex::tfx::ObjectUtils" when a log is given.
  KORCXRESULT CreateIVCObject(cx::IIndexValueCollection** out, IDebugLog* log);
  KORCXRESULT CreateKVCObject(cx::IKeyValueCollection** out, IDebugLog* log);
  KORCXRESULT CreateStringObject(cx::IString** out, IDebugLog* log);

 private:
  template <class I>
  KORCXRESULT Create(const _KORCXGUID& clsid, const _KORCXGUID& iid, I** out, IDebugLog* log, const char* failure,
                     const char* empty);

  cx::CKorInterfaceModule module_;
  std::string directory_;
  bool loaded_ = false;
};

}  // namespace bex::tfx
