// The decomposer host: one decomposer per real-time checker thread (33
// slots, the last a spare that other threads share under the decomposer
// mutex), started from the options file "dec3.cfg", over one shared
// decomposer file system and IO object kept while any slot uses them.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "decomposer/core/dapi.h"
#include "decomposer/core/eventsink.h"

class IDecIO;
class IDecFiles;

inline constexpr size_t kDecScanSlots = 33;
inline constexpr size_t kDecSpareSlot = 32;
inline constexpr char kDecDefaultProgramDir[] = "/etc/korvalis/bex";

// The directory of "dec3.cfg" when not empty (tests point it elsewhere).
extern char GlueProgramDir[255];

class CDecomposerSDK {
 public:
  CDecomposerSDK() = default;
  ~CDecomposerSDK() { Release(); }
  CDecomposerSDK(const CDecomposerSDK&) = delete;
  CDecomposerSDK& operator=(const CDecomposerSDK&) = delete;

  // Starts the decomposer: spilled memory files go to dir (made 0700 when
  // missing). True when it is ready; false with OptionsUnreadable() when
  // the options file could not be read.
  bool Init(const char* dir);
  // Without the options file: a decomposer of the identification engine
  // alone, which tells containers from other files but opens none.
  bool InitIdentifyOnly(const char* dir);
  void Release();
  bool Started() const { return decomposer_ != nullptr; }
  bool IdentifyOnly() const { return identifyOnly_; }
  bool OptionsUnreadable() const { return optionsUnreadable_; }
  IDecomposer* Decomposer() const { return decomposer_; }

  // The top-level object of a file (its path as file and name).
  // The object's name is `path` (what members and traces are named after);
  // its bytes are read from `dataFile` when given, else from `path`.
  IDecContainerObjectEx* NewObject(const char* path, const char* dataFile = nullptr);
  DECRESULT Process(IDecContainerObjectEx* object, IDecEventSink* sink, uint16_t* action, char* name);
  void DeleteObject(IDecContainerObjectEx* object);

 private:
  bool Configure(const char* dir, const DecConfig* config);

  IDAPI* api_ = nullptr;
  IDecomposer* decomposer_ = nullptr;
  bool holdsShared_ = false;
  bool identifyOnly_ = false;
  bool optionsUnreadable_ = false;
};

struct DecScanSlot {
  pthread_t thread{};
  CDecomposerSDK sdk;
  bool started = false;
};

DecScanSlot* DecScanSlots();
std::recursive_mutex& DecomposerMutex();
// The calling thread's slot: its entry of the checker table (held for the
// thread's life; a replacement checker takes the ended one's entry), or
// the spare slot.
size_t CurrentScanSlot();
// Releases every slot (the shared file system and IO go with the last).
void ReleaseAllDecomposerSlots();
// The shared decomposer file system and IO object, or null before a slot
// started.
IDecFiles* SharedDecFiles();
IDecIO* SharedDecIO();

// The text of a decomposer code; other codes get the adapter's result text.
const char* DecErrText(uint32_t code);

// The options file's path ("dec3.cfg" in GlueProgramDir or the default).
std::string DecOptionsPath();
