// Loading the patch library and creating the newest patch interface it
// offers; the progress adapter between the library and the caller's sink.
#include "definitions/patchlib.h"

#include <sys/stat.h>

#include <cstring>

#include "definitions/compat/winemul.h"

#ifndef KOR_PRODUCT_LIB_DIR
// This fallback applies only when the build does not define the directory itself; bare library
// names are resolved under it.
#define KOR_PRODUCT_LIB_DIR "/opt/Korvalis/lib"
#endif

// Passes the library's progress on to the caller's sink. The return value is 0 on both paths, so a
// request to stop travels only through *pAbort.
int CDefUtilsProgress::Sink(uint32_t percent, int* pAbort) {
  // Without a place to put the answer the report is dropped, and the sink is not called either.
  if (pAbort == nullptr) return 0;
  *pAbort = 0;
  // With no sink the 0 written above stands, so the script runs on.
  if (m_pSink != nullptr) {
    bool abort = false;
    m_pSink->OnProgress(static_cast<double>(percent), &abort);
    *pAbort = abort ? 1 : 0;
  }
  return 0;
}

// Resolves the caller's name without touching the disk. "libx.so" becomes KOR_PRODUCT_LIB_DIR
// "/libx.so", "/a/libx.so" comes back unchanged, and "a/libx.so" gives the empty string because it
// would depend on the working directory.
std::string PatchLibraryPath(const char* library) {
  if (library == nullptr || *library == '\0') return "";
  if (strchr(library, '/') == nullptr) {
    // These two hold no slash but name directories, so they must not pass as bare file names.
    if (strcmp(library, ".") == 0 || strcmp(library, "..") == 0) return "";
    return std::string(KOR_PRODUCT_LIB_DIR) + "/" + library;
  }
  return library[0] == '/' ? library : "";
}

namespace {

// Mode 0755 owned by root passes; 0775 fails on the group write bit and 0757 on the write bit for
// others.
bool RootOnly(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

}  // namespace

// Checks the file first and its directory second, stopping at the first failure. The reason must
// point to a string; it is written only when the result is false.
bool PatchLibraryTrusted(const std::string& path, std::string* reason) {
  struct stat st;
  if (path.empty() || path[0] != '/') {
    *reason = "not an absolute path";
    return false;
  }
  // lstat describes a link itself rather than its target, so a link fails the regular-file test
  // below.
  if (lstat(path.c_str(), &st) != 0) {
    *reason = std::string("cannot be read: ") + strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode) || !RootOnly(st)) {
    *reason = "not a regular file that only root can change";
    return false;
  }
  // For "/libx.so" the last slash is at 0 and the substring is empty, which stands for the root
  // directory.
  std::string dir = path.substr(0, path.rfind('/'));
  if (dir.empty()) dir = "/";
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !RootOnly(st)) {
    *reason = "its directory is not one that only root can change";
    return false;
  }
  return true;
}

// Resolves and checks the path, loads the library, then looks for its factories. At most one
// interface pointer is written and the others keep what the caller put there, so callers should
// clear them first. Once loaded, the handle stays in *phLibrary even when no factory is found.
DuResult CDefUtils::CreateMendkitInstance(const char* libraryPath, void** phLibrary, CDoduzEdulication** ppBase,
                                          CDoduzEdulication30** pp30, CDoduzEdulication31** pp31,
                                          CDoduzEdulication32** pp32, CDoduzEdulication33** pp33) {
  if (phLibrary == nullptr || ppBase == nullptr || pp30 == nullptr || pp31 == nullptr || pp32 == nullptr ||
      pp33 == nullptr)
    return DU_E_INVALID_PARAMETER;
  const std::string path = PatchLibraryPath(libraryPath);
  std::string reason;
  if (!PatchLibraryTrusted(path, &reason)) {
    Log("CDefUtils::CreateMendkitInstance() - %s: %s\n", path.empty() ? libraryPath : path.c_str(), reason.c_str());
    Log("CDefUtils::CreateMendkitInstance() - Failed to load %s; returning DU_E_MISSING_PATCH_DLL\n",
        libraryPath != nullptr ? libraryPath : "<null>");
    return DU_E_MISSING_PATCH_DLL;
  }
  *phLibrary = defcompat::LoadLibrary(path.c_str());
  if (*phLibrary == nullptr) {
    Log("CDefUtils::CreateMendkitInstance() - Failed to load %s; returning DU_E_MISSING_PATCH_DLL\n", path.c_str());
    return DU_E_MISSING_PATCH_DLL;
  }
  void* handle = *phLibrary;
  // Factories are looked up from newest to oldest and the first one exported wins: a library with
  // both 33 and 31 sets only *pp33. A newer interface belongs at the head of this chain.
  if (auto create = reinterpret_cast<PFN_CreateDoduzEdulication33Instance>(
          defcompat::GetProcAddress(handle, kCreateDoduzEdulication33Name))) {
    *pp33 = create();
    Log("CDefUtils::CreateMendkitInstance(hDll: %p, ppObjMendkit33: %p) - returning DU_S_OK\n", handle,
        static_cast<void*>(*pp33));
  } else if (auto create32 = reinterpret_cast<PFN_CreateDoduzEdulication32Instance>(
                 defcompat::GetProcAddress(handle, kCreateDoduzEdulication32Name))) {
    *pp32 = create32();
    Log("CDefUtils::CreateMendkitInstance(hDll: %p, ppObjMendkit32: %p) - returning DU_S_OK\n", handle,
        static_cast<void*>(*pp32));
  } else if (auto create31 = reinterpret_cast<PFN_CreateDoduzEdulication31Instance>(
                 defcompat::GetProcAddress(handle, kCreateDoduzEdulication31Name))) {
    *pp31 = create31();
    Log("CDefUtils::CreateMendkitInstance(hDll: %p, ppObjMendkit31: %p) - returning DU_S_OK\n", handle,
        static_cast<void*>(*pp31));
  } else if (auto create30 = reinterpret_cast<PFN_CreateDoduzEdulication30Instance>(
                 defcompat::GetProcAddress(handle, kCreateDoduzEdulication30Name))) {
    *pp30 = create30();
    Log("CDefUtils::CreateMendkitInstance(hDll: %p, ppObjMendkit30: %p) - returning DU_S_OK\n", handle,
        static_cast<void*>(*pp30));
  } else if (auto createBase = reinterpret_cast<PFN_CreateDoduzEdulicationInstance>(
                 defcompat::GetProcAddress(handle, kCreateDoduzEdulicationName))) {
    *ppBase = createBase();
    Log("CDefUtils::CreateMendkitInstance(hDll: %p, ppObjMendkit: %p) - returning DU_S_OK\n", handle,
        static_cast<void*>(*ppBase));
  } else {
    // The library loaded but exports none of the five factory names.
    Log("CDefUtils::CreateMendkitInstance() - Failed to get proc address; returning DU_E_GENERAL\n");
    return DU_E_GENERAL;
  }
  return DU_S_OK;
}
