// The host's callback interface, IDecEventSink, which the core and the
// engines call around every object, container, member and failure, and
// CDecEventSink, the base whose default answers every host sink inherits.
#pragma once

#include <cstdint>

#include "decomposer/core/deccodes.h"
#include "decomposer/core/idecobject.h"

// The host action word.
enum : uint16_t {
  // Answers written through the uint16_t action pointer of OnObjectBegin, OnObjectNotHandled and
  // OnEngineError; the default sink writes kDecActionNone in all three.
  kDecActionNone = 0,
  kDecActionChanged = 1,
  kDecActionReplaced = 2,
  kDecActionDelete = 3,
};

// A sink answers in two ways at once: through the returned DECRESULT and through the pointers it
// is handed. Every callback is pure virtual, so one added here also needs a default in
// CDecEventSink, or the sinks derived from that class become abstract.
class IDecEventSink {
 public:
  virtual ~IDecEventSink() = default;
  virtual DECRESULT OnObjectBegin(IDecContainerObjectEx* object, uint16_t* action, char* name, uint8_t* process) = 0;
  virtual DECRESULT OnObjectEnd(IDecContainerObjectEx* object, DECRESULT result) = 0;
  // Pointer-sized values: the host passes addresses here.
  virtual DECRESULT OnObjectCheck(IDecContainerObjectEx* object, uintptr_t first, uintptr_t second) = 0;
  virtual DECRESULT OnObjectNotHandled(IDecContainerObjectEx* object, uint16_t* action, char* name) = 0;
  virtual DECRESULT OnContainerBegin(IDecContainerObjectEx* object, uint8_t* extract) = 0;
  virtual DECRESULT OnContainerEnd(IDecContainerObjectEx* object, DECRESULT result) = 0;
  virtual DECRESULT OnChildFound(IDecContainerObjectEx* parent, uint32_t itemType, const char* name,
                                 uint32_t charset, uint8_t* extract) = 0;
  virtual DECRESULT OnChildError(IDecContainerObjectEx* parent, DECRESULT error, const char* name, uint8_t* flag) = 0;
  virtual DECRESULT OnBeforeStep() = 0;
  virtual DECRESULT OnEngineError(IDecContainerObjectEx* object, DECRESULT error, uint16_t* action, char* name) = 0;
  virtual DECRESULT OnPasswordNeeded(IDecContainerObjectEx* object, char* password, uint32_t size, uint32_t* value,
                                     uint8_t* given, uint32_t* value2) = 0;
  virtual DECRESULT OnChildFoundEx(IDecContainerObjectEx* parent, uint32_t itemType, const char* name,
                                   uint32_t nameType, uint32_t charset, uint8_t* extract) = 0;
  virtual DECRESULT OnChildErrorEx(IDecContainerObjectEx* parent, DECRESULT error, const char* name,
                                   uint32_t nameType, uint8_t* flag) = 0;
};

// The defaults test each out pointer for null before writing it. An override replaces the whole
// default, so it must set those outputs itself or call the base method first.
class CDecEventSink : public IDecEventSink {
 public:
  // Lets the object be processed with no action. Only the first byte of name is written, which
  // makes it an empty string, so a non-null name needs room for at least one byte.
  DECRESULT OnObjectBegin(IDecContainerObjectEx*, uint16_t* action, char* name, uint8_t* process) override {
    if (action) *action = kDecActionNone;
    if (name) name[0] = 0;
    if (process) *process = 1;
    return 0;
  }
  // Hands the result back unchanged, so a failed object stays failed unless an override returns
  // something else.
  DECRESULT OnObjectEnd(IDecContainerObjectEx*, DECRESULT result) override { return result; }
  DECRESULT OnObjectCheck(IDecContainerObjectEx*, uintptr_t, uintptr_t) override { return 0; }
  DECRESULT OnObjectNotHandled(IDecContainerObjectEx*, uint16_t* action, char* name) override {
    if (action) *action = kDecActionNone;
    if (name) name[0] = 0;
    return 0;
  }
  DECRESULT OnContainerBegin(IDecContainerObjectEx*, uint8_t* extract) override {
    if (extract) *extract = 1;
    return 0;
  }
  // Unlike OnObjectEnd, this drops the incoming result and returns 0 even for a container that
  // failed.
  DECRESULT OnContainerEnd(IDecContainerObjectEx*, DECRESULT) override { return 0; }
  DECRESULT OnChildFound(IDecContainerObjectEx*, uint32_t, const char*, uint32_t, uint8_t* extract) override {
    if (extract) *extract = 1;
    return 0;
  }
  // Clears the flag and returns the same error, so the default neither hides nor replaces a
  // member's failure.
  DECRESULT OnChildError(IDecContainerObjectEx*, DECRESULT error, const char*, uint8_t* flag) override {
    if (flag) *flag = 0;
    return error;
  }
  DECRESULT OnBeforeStep() override { return 0; }
  DECRESULT OnEngineError(IDecContainerObjectEx*, DECRESULT error, uint16_t* action, char* name) override {
    if (action) *action = kDecActionNone;
    if (name) name[0] = 0;
    return error;
  }
  // Reports that no password was given and returns the decrypt error. The password buffer and both
  // values stay untouched, so a caller must not read them after this answer.
  DECRESULT OnPasswordNeeded(IDecContainerObjectEx*, char*, uint32_t, uint32_t*, uint8_t* given, uint32_t*) override {
    if (given) *given = 0;
    return decomposer::DecErr(decomposer::DECERR_CHILD_DECRYPT);
  }
  // Does not forward to OnChildFound: a sink that overrides only the shorter form still gives this
  // default answer, extract set to 1, when the Ex form is called.
  DECRESULT OnChildFoundEx(IDecContainerObjectEx*, uint32_t, const char*, uint32_t, uint32_t,
                           uint8_t* extract) override {
    if (extract) *extract = 1;
    return 0;
  }
  // Separate from OnChildError in the same way, so a sink that wants its own handling for both
  // forms must override both.
  DECRESULT OnChildErrorEx(IDecContainerObjectEx*, DECRESULT error, const char*, uint32_t, uint8_t* flag) override {
    if (flag) *flag = 0;
    return error;
  }
};
