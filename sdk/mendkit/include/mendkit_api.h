// The patch library's binary contract: the versioned patch interface family,
// the progress sink the library calls back, the detailed result codes and the
// undecorated creators that callers look up by name after loading
// "libmendkit.so" from the product library directory.
//
// Each interface version derives from the one before and adds exactly one
// virtual operation in the next table slot (declaration order is table order
// under the Itanium ABI), so a caller built against an older version keeps
// working: a holder of a CDoduzEdulication30* calls slots 0 to 3 only.
// Interfaces have no virtual destructor; objects end through Release.
// Every ApplyPatch and GetDetailedResult returns 1 for success, 0 for failure.
#pragma once

#include <cstdint>
#include <cwchar>

// The detailed result of the last ApplyPatch (int-sized). Every ApplyPatch
// resets it to MD_OK first and sets it on failure; callers store it unread.
enum eMDRESULT : int32_t {
  MD_OK = 0,                       // nothing recorded
  MD_SCRIPT_ERROR = 32,            // script missing, unreadable, malformed, unknown engine
  MD_PATCHER_CREATE_FAILED = 33,   // the binary patch interpreter could not be created
  MD_OUT_OF_MEMORY = 34,
  MD_DELETE_FAILED = 35,
  MD_CRC_COMPUTE_FAILED = 36,
  MD_CRC_MISMATCH_PATCHED = 37,    // a patched file's CRC differs from the script
  MD_COPY_FAILED = 39,
  MD_ABORTED = 40,                 // stopped by the caller's sink (direct deltas, binary patch)
  MD_ABORTED_HUB = 41,             // stopped by the caller's sink during the hub deltas
  MD_CRC_MISSING = 42,
  MD_SOURCE_OPEN_FAILED = 43,
  MD_SOURCE_MAP_FAILED = 44,
  MD_PATCH_OPEN_FAILED = 45,
  MD_TARGET_OPEN_FAILED = 46,
  MD_TARGET_TRUNCATE_FAILED = 49,
  MD_SOURCE_CRC_MISMATCH = 50,
  MD_MOVE_OUTPUT_FAILED = 51,
  MD_WRITE_FAILED = 53,
  MD_COPY_DELTA_FAILED = 54,
  MD_COPY_WITHOUT_SOURCE = 55,
  MD_CARRY_CRC_MISMATCH = 56,
  MD_NO_SCRIPT = 57,               // the patch directory holds neither hub.scr nor cur.scr
  MD_SOURCE_MAPPING_FAILED = 58,
  MD_DELTA_FIRST = 101,            // 101 to 115: a delta library's failure code, mapped
  MD_DELTA_OTHER = 114,
  MD_DELTA_OUT_OF_MEMORY = 115,
  MD_DELTA_LAST = 115,
};

// The caller's progress sink. The library calls slot 0 after every script
// record and while a binary patch runs, with 0 to 99 (never 100: completion is
// ApplyPatch's return). Storing non-zero through pAbort asks the library to
// stop with MD_ABORTED (MD_ABORTED_HUB in the hub deltas). The result is unused.
class CDoduzEdulicationNotify {
 public:
  virtual int Sink(uint32_t percent, int* pAbort) = 0;

 protected:
  ~CDoduzEdulicationNotify() = default;
};

// Base interface: slots 0 and 1.
class CDoduzEdulication {
 public:
  // Slot 0: destroys the object; the pointer is invalid afterwards.
  virtual void Release() = 0;
  // Slot 1: the three-path form on modifiable strings.
  virtual int ApplyPatch(char* patchDir, char* srcDir, char* destDir, CDoduzEdulicationNotify* notify) = 0;

 protected:
  ~CDoduzEdulication() = default;
};

// Version 25, slot 2: applies patchDir's scripts ("hub.scr" first when
// present, then "cur.scr") to srcDir's files and writes the patched set into
// destDir. Neither script present is a failure (MD_NO_SCRIPT); when cur.scr
// fails destDir's files are deleted.
class CDoduzEdulication25 : public CDoduzEdulication {
 public:
  using CDoduzEdulication::ApplyPatch;
  virtual int ApplyPatch(const char* patchDir, const char* srcDir, const char* destDir,
                         CDoduzEdulicationNotify* notify) = 0;

 protected:
  ~CDoduzEdulication25() = default;
};

// Version 30, slot 3: as slot 2, with hubTempDir as the work directory of the
// hub deltas while the call runs.
class CDoduzEdulication30 : public CDoduzEdulication25 {
 public:
  using CDoduzEdulication25::ApplyPatch;
  virtual int ApplyPatch(const char* patchDir, const char* srcDir, const char* destDir, const char* hubTempDir,
                         CDoduzEdulicationNotify* notify) = 0;

 protected:
  ~CDoduzEdulication30() = default;
};

// Version 31, slot 4: 1 with the last detailed result stored, 0 for null.
class CDoduzEdulication31 : public CDoduzEdulication30 {
 public:
  virtual int GetDetailedResult(eMDRESULT* result) = 0;

 protected:
  ~CDoduzEdulication31() = default;
};

// Version 32, slot 5: the four-path form on modifiable strings.
class CDoduzEdulication32 : public CDoduzEdulication31 {
 public:
  using CDoduzEdulication31::ApplyPatch;
  virtual int ApplyPatch(char* patchDir, char* srcDir, char* destDir, char* hubTempDir,
                         CDoduzEdulicationNotify* notify) = 0;

 protected:
  ~CDoduzEdulication32() = default;
};

// Version 33, slot 6: the four-path form on wide strings (converted with the
// current locale's multibyte encoding).
class CDoduzEdulication33 : public CDoduzEdulication32 {
 public:
  using CDoduzEdulication32::ApplyPatch;
  virtual int ApplyPatch(const wchar_t* patchDir, const wchar_t* srcDir, const wchar_t* destDir,
                         const wchar_t* hubTempDir, CDoduzEdulicationNotify* notify) = 0;

 protected:
  ~CDoduzEdulication33() = default;
};

// The library's file name, opened only by absolute path from the product
// library directory.
inline constexpr const char kMendkitLibraryName[] = "libmendkit.so";

// Exports with undecorated names. Each takes no argument and returns a fresh
// object that the caller ends with Release; null when none could be made.
// Callers use exactly one: the newest the library offers (33, 32, 31, 30, then
// the unversioned one). The version-25 creator is exported for older callers.
extern "C" {
using PFN_CreateDoduzEdulication33Instance = CDoduzEdulication33* (*)();
using PFN_CreateDoduzEdulication32Instance = CDoduzEdulication32* (*)();
using PFN_CreateDoduzEdulication31Instance = CDoduzEdulication31* (*)();
using PFN_CreateDoduzEdulication30Instance = CDoduzEdulication30* (*)();
using PFN_CreateDoduzEdulication25Instance = CDoduzEdulication25* (*)();
using PFN_CreateDoduzEdulicationInstance = CDoduzEdulication* (*)();
// Fills the library version (four numbers) and returns 1.
using PFN_GetLibVersion = int (*)(uint32_t* major, uint32_t* minor, uint32_t* revision, uint32_t* build);

CDoduzEdulication33* CreateDoduzEdulication33Instance();
CDoduzEdulication32* CreateDoduzEdulication32Instance();
CDoduzEdulication31* CreateDoduzEdulication31Instance();
CDoduzEdulication30* CreateDoduzEdulication30Instance();
CDoduzEdulication25* CreateDoduzEdulication25Instance();
CDoduzEdulication* CreateDoduzEdulicationInstance();
int GetLibVersion(uint32_t* major, uint32_t* minor, uint32_t* revision, uint32_t* build);
}

inline constexpr const char kCreateDoduzEdulication33Name[] = "CreateDoduzEdulication33Instance";
inline constexpr const char kCreateDoduzEdulication32Name[] = "CreateDoduzEdulication32Instance";
inline constexpr const char kCreateDoduzEdulication31Name[] = "CreateDoduzEdulication31Instance";
inline constexpr const char kCreateDoduzEdulication30Name[] = "CreateDoduzEdulication30Instance";
inline constexpr const char kCreateDoduzEdulication25Name[] = "CreateDoduzEdulication25Instance";
inline constexpr const char kCreateDoduzEdulicationName[] = "CreateDoduzEdulicationInstance";
inline constexpr const char kGetLibVersionName[] = "GetLibVersion";
