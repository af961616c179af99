// The callback's loaders of the engine library "libtfx.so": each makes
// engine objects (sequence data, components) by class and interface id. The
// engine library is opened by absolute path from the product library
// directory under the loader's ownership checks, where the update manager
// plug-in loads it too, so one copy is loaded in the process.
#pragma once

#include <string>

#include "sdk/cx/include/cx_loader"

namespace tfx {

class DataLoader {
 public:
  DataLoader() = default;
  DataLoader(const DataLoader&) = delete;
  DataLoader& operator=(const DataLoader&) = delete;
  virtual ~DataLoader() = default;

  KORCXRESULT CreateObject(const _KORCXGUID& clsid, const _KORCXGUID& iid, void** out) {
    return cx::CreateObject(module_, loaded_, directory_, "libtfx.so", clsid, iid, out);
  }

 private:
  cx::CKorInterfaceModule module_;
  std::string directory_;  // empty: the product library directory
  bool loaded_ = false;
};

class SequenceDataLoader : public DataLoader {};
class ComponentLoader : public DataLoader {};

}  // namespace tfx
