// The loaders of the engine library "libtfx.so": each makes engine objects
// (sequence data, components, servers, proxies, sessions) by class and
// interface id, opening the library on its first request. The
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
class ServerLoader : public DataLoader {};
class ProxyLoader : public DataLoader {};

// The loader an update session builds on its stack for one object: the
// same fields without a virtual table. The library comes from the product
// library directory whatever directory its user names: that text is kept
// for the messages only.
class EngineLoader {
 public:
  EngineLoader() = default;
  EngineLoader(const EngineLoader&) = delete;
  EngineLoader& operator=(const EngineLoader&) = delete;

  void SetRequestedDirectory(const std::string& directory) { requested_ = directory; }
  const std::string& RequestedDirectory() const { return requested_; }
  bool Loaded() const { return loaded_; }
  // The path the library is opened from.
  static std::string LibraryPath() { return cx::ModulePath("", "libtfx.so"); }

  KORCXRESULT CreateObject(const _KORCXGUID& clsid, const _KORCXGUID& iid, void** out) {
    return cx::CreateObject(module_, loaded_, "", "libtfx.so", clsid, iid, out);
  }

 private:
  cx::CKorInterfaceModule module_;
  std::string requested_;
  bool loaded_ = false;
};

}  // namespace tfx
