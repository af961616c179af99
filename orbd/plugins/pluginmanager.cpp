/*
 * Turns the plug-in libraries of one directory into live objects and takes them down again.
 * PluginDir lists the candidates, CheckPluginTrust refuses files by owner, mode and place,
 * PluginFile opens a library and takes its record and object from it, and PluginManager keeps the
 * loaded files in one vector that the later steps walk. Callers must keep the order load,
 * initialize, terminate, unload, since nothing here enforces it. A failing plug-in makes its step
 * return false, but the step still goes on to the others.
 */
#include "orbd/plugins/pluginmanager.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "base/platform/uniquefd.h"
#include "orbd/core/orblog.h"
#include "orbd/logs/kologmanager.h"

namespace orb {

namespace {

const char kPluginManagerCategory[] = "orb.PluginManager";
constexpr uint32_t kLoadFailedEvent = 0x12070203;
constexpr size_t kMaxNameLength = 255;
PluginManager* pluginManagerInstance = nullptr;

// The owner's own write bit does not matter: for a root-owned entry mode 0755 passes, 0775 fails
// on the group bit and 0757 on the bit for others.
bool TrustedMode(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Runs a call into a plug-in; an exception counts as failure and is logged.
template <typename F>
bool Guarded(const char* what, const std::string& who, F call) {
  // A false returned by the call itself passes through unlogged, so only the log tells a plug-in's
  // refusal from its exception.
  try {
    return call();
  } catch (const std::exception& e) {
    log::Error(kPluginManagerCategory, std::string("Exception from plugin ") + who + " in " + what + ": " + e.what());
  } catch (...) {
    log::Error(kPluginManagerCategory, std::string("Unknown exception from plugin ") + who + " in " + what);
  }
  return false;
}

}  // namespace

PluginDir::PluginDir(const std::string& directory, const std::string& extension)
    : directory_(directory), extension_(extension) {
  if (!directory_.empty() && directory_.back() != '/') directory_ += '/';
}

bool PluginDir::Scan() {
  files_.clear();
  count_ = 0;
  DIR* dir = opendir(directory_.c_str());
  if (!dir) return false;
  while (dirent* entry = readdir(dir)) {
    const size_t length = strlen(entry->d_name);
    // The length test keeps the subtraction from wrapping and drops a name that is nothing but the
    // extension: ".plg" has length 4, which is not above 4. For "a.plg" the comparison starts at
    // offset 1; it respects letter case.
    if (length <= extension_.size() ||
        memcmp(entry->d_name + length - extension_.size(), extension_.data(), extension_.size()) != 0)
      continue;
    const std::string path = directory_ + entry->d_name;
    // Links, and entries whose type the file system does not report, are settled by stat, which
    // follows links: a link to a regular file stays in, a dangling one or a directory drops out.
    if (entry->d_type != DT_REG) {
      struct stat st;
      if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    }
    files_.push_back(path);
    ++count_;
  }
  closedir(dir);
  return true;
}

std::string CheckPluginTrust(const std::string& directory, const std::string& path) {
  char resolvedDir[PATH_MAX];
  char resolvedFile[PATH_MAX];
  struct stat st;
  if (!realpath(directory.c_str(), resolvedDir) || stat(resolvedDir, &st) != 0 || !S_ISDIR(st.st_mode))
    return "the plug-in directory cannot be read";
  if (!TrustedMode(st)) return "the plug-in directory is not root-owned or is writable by others";
  if (!realpath(path.c_str(), resolvedFile)) return "the file cannot be resolved";
  const std::string file = resolvedFile;
  const size_t slash = file.rfind('/');
  // The parent must equal the resolved directory exactly, so a file in a subdirectory is refused
  // too. "/p/a.plg" gives "/p"; a file directly under the root keeps "/" instead of an empty
  // string.
  if (file.substr(0, slash == 0 ? 1 : slash) != resolvedDir) return "the file lies outside the plug-in directory";
  // Type and mode are read from the open descriptor, so they belong to the file that was opened.
  // O_NOFOLLOW makes the open fail if the last path component is a link by now.
  kor::UniqueFd fd(open(resolvedFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "the file cannot be opened";
  if (!TrustedMode(st)) return "the file is not root-owned or is writable by others";
  return "";
}

PluginFile::PluginFile(const std::string& path) : path_(path) {}

bool PluginFile::Load() {
  // Opened by the resolved absolute path, checked once more just before:
  // the directory is root-owned and writable by nobody else, so nobody else
  // can swap the file in between.
  char resolved[PATH_MAX];
  if (!realpath(path_.c_str(), resolved)) return false;
  struct stat st;
  // A resolved path contains no links, so lstat finding one means the entry has changed since, and
  // S_ISREG turns it down.
  if (lstat(resolved, &st) != 0 || !S_ISREG(st.st_mode) || !TrustedMode(st)) return false;
  handle_ = dlopen(resolved, RTLD_LAZY | RTLD_LOCAL);
  if (!handle_) return false;
  getInformation_ = reinterpret_cast<GetPluginInformationFn>(dlsym(handle_, "GetPluginInformation"));
  createInterface_ = reinterpret_cast<CreatePluginInterfaceFn>(dlsym(handle_, "CreatePluginInterface"));
  destroyInterface_ = reinterpret_cast<DestroyPluginInterfaceFn>(dlsym(handle_, "DestroyPluginInterface"));
  if (getInformation_ && createInterface_ && destroyInterface_) {
    information_ = PluginInformation{};
    const PluginInformation* record = nullptr;
    Guarded("GetPluginInformation", BaseName(path_), [&] {
      record = getInformation_();
      return true;
    });
    if (record) {
      // Copies the smaller of the two record sizes: a shorter record is not read past its end, a
      // longer one is cut. Fields beyond the copied part stay zero from the reset above.
      const uint32_t size = record->size < sizeof information_ ? record->size : uint32_t(sizeof information_);
      memcpy(&information_, record, size);
      if (size >= kPluginInfoNameEnd && information_.name) {
        name_.assign(information_.name, strnlen(information_.name, kMaxNameLength));
        hasName_ = true;
        // The record now points at this object's own copy, which stays valid after the library is
        // closed.
        information_.name = name_.c_str();
      } else {
        information_.name = nullptr;
      }
      version_ = size >= kPluginInfoVersionEnd ? information_.version : 0;
      information_.version = version_;
      Guarded("CreatePluginInterface", hasName_ ? name_ : BaseName(path_), [&] {
        plugin_ = createInterface_();
        return true;
      });
      if (plugin_) return true;
    }
  }
  // Reached when an export, the record or the object is missing. The function pointers lead into
  // the library, so they go before it is closed; the name and version stay, letting LoadPlugins
  // name the plug-in in its event.
  getInformation_ = nullptr;
  createInterface_ = nullptr;
  destroyInterface_ = nullptr;
  dlclose(handle_);
  handle_ = nullptr;
  return false;
}

int PluginFile::Unload() {
  const char* valgrind = getenv("VALGRIND");
  if (valgrind && strcasecmp(valgrind, "1") == 0) return 1;
  if (!handle_ || !createInterface_ || !destroyInterface_ || !plugin_) return 0;
  int result = 0;
  Guarded("DestroyPluginInterface", name_, [&] {
    // Kept outside the guard because Guarded only tells whether the export threw. After an
    // exception the result stays 0, yet the library is still closed.
    result = destroyInterface_(plugin_);
    return true;
  });
  plugin_ = nullptr;
  if (dlclose(handle_) != 0) return 0;
  handle_ = nullptr;
  return result;
}

PluginManager* PluginManager::Create(IPathProvider* paths, IInterfaceContainer* container) {
  // A second call returns the existing manager and ignores its arguments; Destroy must come first
  // to change them.
  if (pluginManagerInstance) return pluginManagerInstance;
  if (!paths && !container) return nullptr;
  pluginManagerInstance = new PluginManager(paths, container);
  return pluginManagerInstance;
}

PluginManager* PluginManager::GetInstance() { return pluginManagerInstance; }

// Terminate and unload first: the defaulted destructors neither destroy the plug-in objects nor
// close their libraries.
void PluginManager::Destroy() {
  delete pluginManagerInstance;
  pluginManagerInstance = nullptr;
}

std::string PluginManager::PluginDirectory() const {
  std::string dir = paths_ ? paths_->GetPath(2) : "";
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + "korvalis_antivirus/plugins";
}

bool PluginManager::LoadPlugins() {
  PluginDir dir(PluginDirectory(), kExtension);
  if (!dir.Scan()) return false;
  bool result = true;
  for (const std::string& path : dir.files()) {
    auto file = std::make_shared<PluginFile>(path);
    // Must precede Load, because dlopen already runs the library's initializers.
    const std::string distrust = CheckPluginTrust(dir.directory(), path);
    if (distrust.empty() && file->Load()) {
      plugins_.push_back(file);
      continue;
    }
    if (!distrust.empty()) log::Error(kPluginManagerCategory, "Refused plugin " + BaseName(path) + ": " + distrust);
    KoLogManager::WriteOrbEvent(kLoadFailedEvent, 2,
                                "Failed to load plugin:" + (file->hasName() ? file->name() : BaseName(path)));
    result = false;
  }
  return result;
}

bool PluginManager::InitializePlugins() {
  bool result = true;
  for (const auto& file : plugins_) {
    IPlugin* plugin = file->plugin();
    const bool ok = plugin && Guarded("Initialize", file->name(), [&] { return plugin->Initialize(container_); });
    if (ok) continue;
    result = false;
    if (file->hasName())
      log::Error(kPluginManagerCategory, (plugin ? "Fail to initialize plugin: " : "Fail to get interface of plugin: ") + file->name());
  }
  return result;
}

bool PluginManager::TerminatePlugins() {
  bool result = true;
  for (const auto& file : plugins_) {
    IPlugin* plugin = file->plugin();
    const bool ok = plugin && Guarded("Terminate", file->name(), [&] { return plugin->Terminate(); });
    if (ok) continue;
    result = false;
    if (file->hasName())
      log::Error(kPluginManagerCategory, (plugin ? "Fail to terminate plugin: " : "Fail to get interface of plugin: ") + file->name());
  }
  return result;
}

bool PluginManager::UnloadPlugins() {
  bool result = true;
  for (const auto& file : plugins_) {
    if (file->Unload() == 1) continue;
    result = false;
    if (file->hasName()) log::Error(kPluginManagerCategory, "Fail to destroy and unload plugin: " + file->name());
  }
  // Drops failed files as well. Pointers obtained from GetPluginInfo and GetPluginNames end here.
  plugins_.clear();
  return result;
}

int PluginManager::GetPluginCount() { return int(plugins_.size()); }

IPlugin* PluginManager::GetPluginInterface(unsigned index) {
  return index < plugins_.size() ? plugins_[index]->plugin() : nullptr;
}

const PluginInformation* PluginManager::GetPluginInfo(unsigned index) {
  return index < plugins_.size() ? &plugins_[index]->information() : nullptr;
}

// The caller's array needs room for up to GetPluginCount() entries, as no size is passed; the
// strings remain owned by the plug-in files.
int PluginManager::GetPluginNames(const char** names) {
  int count = 0;
  for (const auto& file : plugins_)
    if (file->version() != 0 && file->hasName()) names[count++] = file->name().c_str();
  return count;
}

}  // namespace orb
