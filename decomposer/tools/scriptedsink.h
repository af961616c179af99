// ScriptedSink: a host event sink for dectool and the tests. It records
// every object (depth, name, claiming engine, content type, action,
// result), answers per member name from a script of actions, limits depth
// as the daemon's sink does, offers listed passwords, prints every call
// when tracing, and can write every member below a directory under a safe
// name, stopping the walk at the first write that fails.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "decomposer/core/eventsink.h"
#include "decomposer/io/decfiles.h"

struct ScriptStep {
  uint16_t action = 0;  // 0 to 3
  std::string file;     // action 2: the replacement's bytes come from here
};

struct SinkSettings {
  FILE* trace = nullptr;        // every call is printed here when set
  int64_t maxDepth = -1;        // members of a parent at this depth are skipped
  std::vector<std::string> passwords;
  // Answers by member name, one step per answer (object begin, engine
  // error, not handled), in order.
  std::map<std::string, std::vector<ScriptStep>> script;
  std::set<std::string> skip;  // answered process 0
  std::set<std::string> decline;  // members answered extract 0 when announced
  // Members whose container gets a rename name when they are answered.
  std::map<std::string, std::string> renames;
  int extractDir = -1;         // directory descriptor: members are written below it
  std::string extractPath;     // its name, for messages
  // Counts in place of a line per object: nothing is kept of an object
  // once it is done.
  bool summary = false;
  // The file system behind the data files: a member already on disk in a
  // temporary file on the output's file system is linked there, not copied.
  CDecFiles* files = nullptr;
};

class ScriptedSink : public CDecEventSink {
 public:
  enum class Kind : uint8_t { kObject, kChildError };
  // Plain data: the name lies in one of the name blocks, so that recording
  // a member allocates nothing of its own.
  struct Entry {
    Kind kind = Kind::kObject;
    uint32_t depth = 0;
    const char* name = nullptr;
    uint32_t nameSize = 0;
    uint32_t engine = 0;
    uint32_t type = 0;
    uint16_t action = 0;
    DECRESULT result = 0;
    uint32_t protection = 0;  // the secure-message kind a container reported
    uint8_t canReplace = 1;   // the object may be replaced (its container rebuilt around it)
    std::string detail;       // a child error's cause, in the engine's words
  };

  explicit ScriptedSink(SinkSettings settings);
  ~ScriptedSink() override;

  DECRESULT OnObjectBegin(IDecContainerObjectEx* object, uint16_t* action, char* name, uint8_t* process) override;
  DECRESULT OnObjectEnd(IDecContainerObjectEx* object, DECRESULT result) override;
  DECRESULT OnObjectNotHandled(IDecContainerObjectEx* object, uint16_t* action, char* name) override;
  DECRESULT OnContainerBegin(IDecContainerObjectEx* object, uint8_t* extract) override;
  DECRESULT OnContainerEnd(IDecContainerObjectEx* object, DECRESULT result) override;
  DECRESULT OnChildFound(IDecContainerObjectEx* parent, uint32_t itemType, const char* name, uint32_t charset,
                         uint8_t* extract) override;
  DECRESULT OnChildFoundEx(IDecContainerObjectEx* parent, uint32_t itemType, const char* name, uint32_t nameType,
                           uint32_t charset, uint8_t* extract) override;
  DECRESULT OnChildError(IDecContainerObjectEx* parent, DECRESULT error, const char* name, uint8_t* flag) override;
  DECRESULT OnChildErrorEx(IDecContainerObjectEx* parent, DECRESULT error, const char* name, uint32_t nameType,
                           uint8_t* flag) override;
  DECRESULT OnBeforeStep() override;
  DECRESULT OnEngineError(IDecContainerObjectEx* object, DECRESULT error, uint16_t* action, char* name) override;
  DECRESULT OnPasswordNeeded(IDecContainerObjectEx* object, char* password, uint32_t size, uint32_t* value,
                             uint8_t* given, uint32_t* value2) override;

  void SetTopAction(uint16_t action);
  // Why a rebuild whose top object's answer is a delete would delete the
  // whole file: a member to be deleted could not be left out of its
  // container (whose engine does not rebuild: `engine`), or the top
  // object itself had no leave to be replaced, or no member was to go
  // (the file itself was).
  struct WholeDelete {
    enum Cause : uint8_t { kFileItself, kContainer, kTopNoLeave, kUnknown } cause = kFileItself;
    uint32_t engine = 0;
  };  WholeDelete WhyWholeDelete() const;
  // The listing, a line per object; with the summary setting the counts.
  void Print(FILE* out) const;
  uint32_t extracted() const { return extracted_; }
  bool extractFailed() const { return extractFailed_; }
  // A member could not be written out: the walk was ended there.
  bool writeFailed() const { return writeFailed_; }

 private:
  // A new entry named `name` (size bytes), its index.
  size_t AddEntry(Kind kind, uint32_t depth, const char* name, size_t size);
  const char* StoreName(const char* name, size_t size);
  void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
  __attribute__((noinline, cold)) DECRESULT TracedStep();
  DECRESULT Answer(IDecContainerObjectEx* object, uint16_t* action, char* name);
  DECRESULT Announce(IDecContainerObjectEx* parent, const char* name, uint8_t* extract);
  void Extract(IDecContainerObjectEx* object, const std::string& name);
  // Creates a new file for the member (or links `onDisk` there): its safe
  // name, else name~N with N counted per name. -1 with errno on failure;
  // *linked when the link was made.
  int CreateOutput(const std::string& base, std::string& onDisk, std::string* chosen, bool* linked);
  void WriteFailed(const std::string& file, const std::string& member, int error);
  // A write of the decomposer's into the output's file system that failed
  // (its spill), as a write failure of the member at hand.
  void NoteSpillFailure(const char* member);
  std::string OnDiskFile(const char* dataFile);

  SinkSettings settings_;
  // Every entry until the walk ends (the top object's line comes first but
  // is complete last); with the summary setting only those of the objects
  // being processed. A deque and blocks of names grow without moving what
  // they hold: a walk of many members never holds two copies of its
  // listing, nor room for a second one.
  std::deque<Entry> entries_;
  std::vector<std::unique_ptr<char[]>> nameBlocks_;
  size_t nameBlockSize_ = 0;
  size_t nameBlockUsed_ = 0;
  std::vector<size_t> open_;  // entries of the objects being processed
  uint64_t objects_ = 0;       // objects and child errors seen, for the summary
  uint64_t failedObjects_ = 0;
  uint64_t childErrors_ = 0;
  std::map<std::string, size_t> used_;  // script steps taken per name
  // Per safe name already taken: the next "~N" to try.
  std::unordered_map<std::string, uint32_t> nameCounts_;
  size_t nextPassword_ = 0;
  uint32_t replacements_ = 0;
  uint32_t extracted_ = 0;
  bool extractFailed_ = false;
  bool writeFailed_ = false;
};

// A member name as one safe file-name component: separators, "." and ".."
// parts and control bytes never survive.
std::string SafeComponent(const std::string& name);
// Text with control bytes and backslashes written as \xNN.
std::string Printable(const std::string& text);
// "0" or the code in hexadecimal with its name.
std::string ResultText(DECRESULT code);
