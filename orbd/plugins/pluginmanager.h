// The plug-in loader: finds "*.plg" in <installation>/korvalis_antivirus/
// plugins (directory order), loads each into the daemon after checking that
// the directory and the file are root-owned and writable by nobody else (a
// link must resolve inside the directory), hands every plug-in the interface
// container, and at shutdown terminates, destroys and closes them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "orbd/include/orbplugin.h"

namespace orb {

class PluginDir {
 public:
  PluginDir(const std::string& directory, const std::string& extension);
  virtual ~PluginDir() = default;
  // Fills files() with every regular file (or link to one) whose name ends
  // in the extension, in readdir order; false when the directory cannot be
  // read.
  bool Scan();
  const std::vector<std::string>& files() const { return files_; }
  int count() const { return count_; }
  const std::string& directory() const { return directory_; }

 private:
  std::string directory_;
  std::string extension_;
  int count_ = 0;
  std::vector<std::string> files_;
};

// Why a plug-in file is not trusted, or "" when it is: the directory and the
// file owned by root and writable by nobody else, a link resolving to a file
// directly inside the directory.
std::string CheckPluginTrust(const std::string& directory, const std::string& path);

class PluginFile {
 public:
  explicit PluginFile(const std::string& path);
  PluginFile(const PluginFile&) = delete;
  PluginFile& operator=(const PluginFile&) = delete;
  virtual ~PluginFile() = default;

  // Opens the library (already checked) and obtains its record and object.
  bool Load();
  // The destroy export's result (1 success); 0 when a part is missing, the
  // export threw or closing the library failed. With VALGRIND=1 nothing is
  // destroyed or closed and the result is 1.
  int Unload();

  const std::string& path() const { return path_; }
  IPlugin* plugin() const { return plugin_; }
  const PluginInformation& information() const { return information_; }
  // The record's name (copied), or "" when the record gave none.
  const std::string& name() const { return name_; }
  bool hasName() const { return hasName_; }
  uint32_t version() const { return version_; }

 private:
  std::string path_;
  void* handle_ = nullptr;
  GetPluginInformationFn getInformation_ = nullptr;
  CreatePluginInterfaceFn createInterface_ = nullptr;
  DestroyPluginInterfaceFn destroyInterface_ = nullptr;
  PluginInformation information_{};
  IPlugin* plugin_ = nullptr;
  std::string name_;
  bool hasName_ = false;
  uint32_t version_ = 0;
};

class PluginManager {
 public:
  static constexpr char kExtension[] = ".plg";

  static PluginManager* Create(IPathProvider* paths, IInterfaceContainer* container);
  static PluginManager* GetInstance();
  static void Destroy();

  PluginManager(const PluginManager&) = delete;
  PluginManager& operator=(const PluginManager&) = delete;

  bool LoadPlugins();
  bool InitializePlugins();
  bool TerminatePlugins();
  bool UnloadPlugins();
  virtual int GetPluginCount();
  virtual IPlugin* GetPluginInterface(unsigned index);
  virtual const PluginInformation* GetPluginInfo(unsigned index);
  // Names of the loaded plug-ins whose version is not 0, in load order.
  int GetPluginNames(const char** names);
  std::string PluginDirectory() const;

 protected:
  // Tests derive in-process plug-in sets from it.
  PluginManager(IPathProvider* paths, IInterfaceContainer* container) : paths_(paths), container_(container) {}
  virtual ~PluginManager() = default;

 private:

  IPathProvider* paths_;
  IInterfaceContainer* container_;
  std::vector<std::shared_ptr<PluginFile>> plugins_;
};

}  // namespace orb
