// Update callbacks a definition set names in its catalog: libraries inside
// the set and a function in each, run in the integrating process (root).
//
// The set directory is writable by the group "avdefs", so a library is never
// loaded from it: it runs only for a set whose signed guard files this object
// checked, and it is copied into a root-only directory inside the product
// library directory, its copy checked against its guard digest, and the copy
// loaded.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/files/writeall.h"
#include "definitions/defutils.h"
#include "definitions/compat/profile.h"
#include "definitions/guardverifier.h"
#include "definitions/storefs.h"
#include "definitions/profilenames.h"

#ifndef KOR_PRODUCT_LIB_DIR
// Used when the build gives no value of its own. RunOneCallback puts the callback copy directory
// below it unless m_pszCallbackCopyDir names another place.
#define KOR_PRODUCT_LIB_DIR "/opt/Korvalis/lib"
#endif

namespace {

using defnames::kSharedSection;
constexpr char kCopyDirName[] = "defcallbacks";
// A callback library larger than this is not one of a definitions set.
constexpr off_t kMaxLibrarySize = 256 * 1024 * 1024;

// Compares the whole machine string. A failing uname() gives false, so both checks below fail and
// no catalog section is chosen.
bool Machine(const char* name) {
  struct utsname u;
  return uname(&u) == 0 && strcmp(u.machine, name) == 0;
}

// A relative path of plain components: no "..", ".", empty component or
// leading slash.
bool IsPlainRelativePath(const std::string& path) {
  // These shapes are refused before the loop: an absolute path would not stay below the set
  // directory, and a path ending in a slash names no file.
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  size_t start = 0;
  // For "a/b" the parts are "a" (start 0, end 1) and "b" (start 2, end 3); start then becomes 4,
  // past the size of 3, and the loop ends. "a//b" gives an empty part at start 2 and is refused.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// A directory owned by root (this process) that nobody else may write.
bool IsPrivateDirectory(const std::string& path, bool groupOthersRead) {
  struct stat st;
  // lstat() reports a link as a link, so a link to a proper directory fails the S_ISDIR test.
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  // Mask 022 accepts mode 0755, while mask 077 refuses it, because 0755 & 077 is 055, and accepts
  // 0700.
  return (st.st_mode & (groupOthersRead ? 022 : 077)) == 0;
}

using kor::WriteAll;

// Copies the open library into dir/name (new, 0500); false on any error.
bool CopyLibrary(int from, const std::string& target) {
  // O_EXCL makes the open fail if the name already exists, so the copy is a file created here.
  // Mode 0500 limits later opens; this descriptor can still write.
  defstore::ScopedFd out(open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0500));
  if (out.get() < 0) return false;
  char buffer[65536];
  off_t total = 0;
  for (;;) {
    ssize_t n = read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    total += n;
    // The size is counted again here because the source may have grown since the caller's fstat().
    // The test comes before the write, so the copy never exceeds the limit.
    if (total > kMaxLibrarySize || !WriteAll(out.get(), buffer, static_cast<size_t>(n))) return false;
  }
  // A write error the kernel reports late still fails the copy here.
  return fsync(out.get()) == 0;
}

// A copy's directory and file, removed when the call is over.
struct LibraryCopy {
  std::string dir;
  std::string path;
  // The file goes first, since rmdir() removes nothing but an empty directory. Empty members are
  // skipped, so a return before the directory was made touches nothing.
  ~LibraryCopy() {
    if (!path.empty()) unlink(path.c_str());
    if (!dir.empty()) rmdir(dir.c_str());
  }
};

}  // namespace

// True for the exact value "1"; a null path, a missing key or any other text counts as no.
bool CDefUtils::IsQPA(const char* configFile) {
  if (configFile == nullptr) return false;
  char value[kDuPathSize] = "";
  return defcompat::GetPrivateProfileString(kSharedSection, "QPA", "", value, sizeof value, configFile) > 0 &&
         strcmp(value, "1") == 0;
}

// On a machine that is neither this nor x86_64, aarch64 for example, CallUpdateExCallbacks finds
// no section and returns DU_S_OK without running anything.
bool CDefUtils::IsI686() { return Machine("i686"); }

bool CDefUtils::IsX86_64() { return Machine("x86_64"); }

// Takes one catalog entry from path check through private copy, digest check and load to the call.
// Once the callback has run, its own result is returned unchanged; before that, MISSING_DLL and
// MISSING_FUNC stand for an entry that cannot be resolved, and ABORT for a copy directory, copy or
// digest that failed.
DuResult CDefUtils::RunOneCallback(const std::string& defsDir, const std::string& catalog,
                                   const std::string& library, const std::string& function, int flag) {
  const std::string source = defsDir + "/" + library;
  if (!IsPlainRelativePath(library) || source.size() >= kDuPathSize) {
    Log("CDefUtils::CallUpdateExCallbacks() - %s specified unknown library: %s\n", catalog.c_str(), source.c_str());
    return DU_E_CATALOG_CALLBACK_MISSING_DLL;
  }
  // The private copy directory: root's own, inside the product library
  // directory, which must itself be root's and written by nobody else.
  const std::string libDir = KOR_PRODUCT_LIB_DIR;
  const std::string copyRoot = m_pszCallbackCopyDir.empty() ? libDir + "/" + kCopyDirName : m_pszCallbackCopyDir;
  const std::string copyParent = copyRoot.substr(0, copyRoot.rfind('/'));
  // Creates the directories above copyParent. For "/opt/Korvalis/lib" the parts are "/" (at 1),
  // "/opt" (at 4) and "/opt/Korvalis" (at 13); no slash follows, so the last component is left to
  // the mkdir() after the loop. EEXIST is the normal case after the first run.
  for (size_t at = 1; at != std::string::npos; at = copyParent.find('/', at + 1)) {
    std::string part = at < copyParent.size() ? copyParent.substr(0, at) : copyParent;
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      Log("CDefUtils::CallUpdateExCallbacks() - cannot create %s, errno %d\n", part.c_str(), errno);
      return DU_E_CATALOG_CALLBACK_ABORT;
    }
  }
  if (mkdir(copyParent.c_str(), 0755) != 0 && errno != EEXIST) {
    Log("CDefUtils::CallUpdateExCallbacks() - cannot create %s, errno %d\n", copyParent.c_str(), errno);
    return DU_E_CATALOG_CALLBACK_ABORT;
  }
  if (mkdir(copyRoot.c_str(), 0700) != 0 && errno != EEXIST) {
    Log("CDefUtils::CallUpdateExCallbacks() - cannot create %s, errno %d\n", copyRoot.c_str(), errno);
    return DU_E_CATALOG_CALLBACK_ABORT;
  }
  // EEXIST above says nothing about type, owner or mode, so both directories are examined now,
  // whoever created them. The parent may be readable by others; the copy root may not.
  if (!IsPrivateDirectory(copyParent, true) || !IsPrivateDirectory(copyRoot, false)) {
    Log("CDefUtils::CallUpdateExCallbacks() - %s is not a root-only directory; nothing loaded\n", copyRoot.c_str());
    return DU_E_CATALOG_CALLBACK_ABORT;
  }
  // The size check and the copy both use this one descriptor, so replacing the name in the set
  // directory between them does not change which file is read.
  defstore::ScopedFd in(defstore::OpenBelow(m_pszDefsDir, source, O_RDONLY | O_NOFOLLOW));
  struct stat st;
  if (in.get() < 0 || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxLibrarySize) {
    Log("CDefUtils::CallUpdateExCallbacks() - %s specified unknown library: %s\n", catalog.c_str(), source.c_str());
    return DU_E_CATALOG_CALLBACK_MISSING_DLL;
  }
  // From here on, each return removes whatever was made, through the destructor. That includes the
  // return after a successful call, by which time the library has been unloaded.
  LibraryCopy copy;
  std::string templ = copyRoot + "/cbXXXXXX";
  // mkdtemp() overwrites the X characters in place, so templ holds the real name afterwards.
  // copy.dir is set after success, or the destructor would try to remove the template name.
  if (mkdtemp(templ.data()) == nullptr) {
    Log("CDefUtils::CallUpdateExCallbacks() - cannot create a directory in %s, errno %d\n", copyRoot.c_str(), errno);
    return DU_E_CATALOG_CALLBACK_ABORT;
  }
  copy.dir = templ;
  const size_t slash = library.rfind('/');
  // Subdirectories are dropped: "bin/cb.so" is copied to cb.so directly in the new directory, so
  // no further directory has to be made or removed.
  const std::string target = copy.dir + "/" + (slash == std::string::npos ? library : library.substr(slash + 1));
  if (!CopyLibrary(in.get(), target)) {
    // A failed copy can leave a partial file; naming it here lets the destructor unlink it,
    // without which the rmdir() would fail.
    copy.path = target;
    Log("CDefUtils::CallUpdateExCallbacks() - copying %s failed\n", source.c_str());
    return DU_E_CATALOG_CALLBACK_ABORT;
  }
  copy.path = target;
  // The digest is checked on the copy, not on the source, which the group could still change after
  // a check. This must stay ahead of the load, because loading a shared library can already run
  // its initialisers.
  if (m_pVerifiedGuards == nullptr || m_pVerifiedGuards->IsFileTrusted(target.c_str()) != CGuardFileVerifier::kAccepted) {
    Log("CDefUtils::CallUpdateExCallbacks() - %s does not match its digest in the signed guard files; not loaded\n",
        source.c_str());
    return DU_E_CATALOG_CALLBACK_ABORT;
  }
  Log("CDefUtils::CallUpdateExCallbacks()  Dll name is %s \n", library.c_str());
  void* handle = defcompat::LoadLibrary(target.c_str());
  if (handle == nullptr) {
    Log("CDefUtils::CallUpdateExCallbacks() - %s specified unknown library: %s\n", catalog.c_str(), source.c_str());
    return DU_E_CATALOG_CALLBACK_MISSING_DLL;
  }
  Log("CDefUtils::CallUpdateExCallbacks()  loaded the UpdateEx dll successfully\n");
  // Tested after loading, so an entry with both a bad library and no function is reported as a
  // missing library.
  if (function.empty()) {
    defcompat::FreeLibrary(handle);
    Log("CDefUtils::CallUpdateExCallbacks() - %s didn't specify function to be invoked in DLL: %s\n",
        catalog.c_str(), source.c_str());
    return DU_E_CATALOG_CALLBACK_MISSING_FUNC;
  }
  auto callback = reinterpret_cast<UpdateExCallback>(defcompat::GetProcAddress(handle, function.c_str()));
  if (callback == nullptr) {
    defcompat::FreeLibrary(handle);
    Log("CDefUtils::CallUpdateExCallbacks() - %s specified unknown function: %s::%s\n", catalog.c_str(),
        source.c_str(), function.c_str());
    return DU_E_CATALOG_CALLBACK_MISSING_FUNC;
  }
  Log("CDefUtils::CallUpdateExCallbacks() - calling callback DLL: %s, function: %s. \n", source.c_str(),
      function.c_str());
  const char* type = m_bHasDefsType ? m_pszDefsType.c_str() : "virusdefs";
  // The callback gets the set directory itself, not the directory of the copy. The fifth argument
  // is 1 for an m_nDefsLocation of 1 or less, otherwise 0.
  DuResult result = callback(defsDir.c_str(), flag, 0, type, m_nDefsLocation <= 1 ? 1 : 0, 0, 0);
  Log("CDefUtils::CallUpdateExCallbacks() - %s::%s returned %s.\n", source.c_str(), function.c_str(),
      GetResultString(result));
  defcompat::FreeLibrary(handle);
  return result;
}

// Runs the callbacks in number order and stops at the first result of 32 or more; lower results
// let the walk go on.
DuResult CDefUtils::CallUpdateExCallbacks(const char* defsDir, bool bFlag) {
  if (defsDir == nullptr) return DU_E_INVALID_PARAMETER;
  char catalog[kDuPathSize];
  DuStrCopy(catalog, defsDir, sizeof catalog);
  DuAppendFileName(catalog, "catalog.dat", sizeof catalog);
  if (IsQPA(m_pszConfigFile)) Log("CDefUtils::CallUpdateExCallbacks() - this is the QPA\n");
  const bool qpa = IsQPA(m_pszConfigFile);
  const char* section = nullptr;
  if (IsI686())
    section = qpa ? "Callbacks - QPA - Linux_x86" : "Callbacks - Linux_x86";
  else if (IsX86_64())
    section = qpa ? "Callbacks - QPA - Linux_x64" : "Callbacks - Linux_x64";
  if (section == nullptr) {
    Log("CDefUtils::CallUpdateExCallbacks(), no section for UpdateEx callbacks, returning %s \n", "DU_S_OK");
    return DU_S_OK;
  }
  Log("CDefUtils::CallUpdateExCallbacks()  section name is %s \n", section);
  // The first key is "UpdateEx1Shlib". Numbers must follow without a gap: with entries 1, 2 and 4,
  // the lookup of 3 comes back empty and 4 is never reached.
  for (int n = 1;; ++n) {
    char key[64];
    snprintf(key, sizeof key, "%s%d%s", "UpdateEx", n, "Shlib");
    Log("CDefUtils::CallUpdateExCallbacks()  key name is %s \n", key);
    char library[kDuPathSize] = "";
    defcompat::GetPrivateProfileString(section, key, "", library, sizeof library, catalog);
    if (library[0] == '\0') {
      Log("CDefUtils::CallUpdateExCallbacks(), no more UpdateEx entries, returning %s \n", "DU_S_OK");
      return DU_S_OK;
    }
    // Set code runs only for a set this object checked with its signatures
    // in this integration, whatever the authentication setting says.
    if (m_pVerifiedGuards == nullptr || m_pszVerifiedDir != defsDir) {
      bool trusted = false;
      std::shared_ptr<CGuardFileVerifier> guards;
      DuResult check = IsAuthenticDefsInternal(defsDir, &trusted, m_nPlatform, true, &guards);
      // Both conditions are needed: the check must finish without an error, and it must have found
      // the set authentic.
      if (check >= 32 || !trusted) {
        Log("CDefUtils::CallUpdateExCallbacks() - %s is not authentic; no callback runs, returning %s\n", defsDir,
            "DU_E_CATALOG_CALLBACK_ABORT");
        return DU_E_CATALOG_CALLBACK_ABORT;
      }
      // The guards and the directory they belong to are replaced together, after success. Setting
      // one without the other would let the guards of one set vouch for another.
      m_pVerifiedGuards = std::move(guards);
      m_pszVerifiedDir = defsDir;
    }
    snprintf(key, sizeof key, "%s%d%s", "UpdateEx", n, "Func");
    char function[kDuPathSize] = "";
    defcompat::GetPrivateProfileString(section, key, "", function, sizeof function, catalog);
    DuResult result = RunOneCallback(defsDir, catalog, library, function, bFlag ? 1 : 0);
    if (result >= 32) {
      Log("CDefUtils::CallUpdateExCallbacks() - returning %s\n", GetResultString(result));
      return result;
    }
  }
}
