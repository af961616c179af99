// CDecBudgetSink: the event sink the core hands its engines while a walk
// runs under a budget. It passes every call to the host's sink; it counts
// each member the host takes, and once the budget ran out it answers every
// call that can end a container with the budget's code (no engine goes on
// past a negative answer), tells the host once, as the child result of the
// member at hand, and keeps the engines' own failures that follow (a
// refused write, an aborted member) from the host: their cause is the
// budget.
#pragma once

#include "decomposer/core/budget/walkbudget.h"
#include "decomposer/core/eventsink.h"

class CDecBudgetSink final : public IDecEventSink {
 public:
  // `version` is the sink version the engines use (option 1016): the
  // report goes through the call of that version.
  CDecBudgetSink(IDecEventSink* host, CDecWalkBudget* budget, uint32_t version)
      : host_(host), budget_(budget), version_(version) {}

  // The end of the top-level walk: a budget that ran out unreported is
  // reported against the top object; the walk's result is then the
  // budget's code.
  DECRESULT Finish(IDecContainerObjectEx* top, DECRESULT result);

  DECRESULT OnObjectBegin(IDecContainerObjectEx* object, uint16_t* action, char* name, uint8_t* process) override {
    return host_->OnObjectBegin(object, action, name, process);
  }
  DECRESULT OnObjectEnd(IDecContainerObjectEx* object, DECRESULT result) override {
    return host_->OnObjectEnd(object, result);
  }
  DECRESULT OnObjectCheck(IDecContainerObjectEx* object, uintptr_t first, uintptr_t second) override {
    return host_->OnObjectCheck(object, first, second);
  }
  DECRESULT OnObjectNotHandled(IDecContainerObjectEx* object, uint16_t* action, char* name) override {
    return host_->OnObjectNotHandled(object, action, name);
  }
  DECRESULT OnContainerBegin(IDecContainerObjectEx* object, uint8_t* extract) override;
  DECRESULT OnContainerEnd(IDecContainerObjectEx* object, DECRESULT result) override {
    return host_->OnContainerEnd(object, result);
  }
  DECRESULT OnChildFound(IDecContainerObjectEx* parent, uint32_t itemType, const char* name, uint32_t charset,
                         uint8_t* extract) override;
  DECRESULT OnChildError(IDecContainerObjectEx* parent, DECRESULT error, const char* name, uint8_t* flag) override;
  DECRESULT OnBeforeStep() override { return Step(); }
  // OnBeforeStep for a caller that knows the sink: the core takes a step
  // for every engine of every object.
  DECRESULT Step() {
    if (budget_->Exhausted()) return budget_->Code();
    return host_->OnBeforeStep();
  }
  DECRESULT OnEngineError(IDecContainerObjectEx* object, DECRESULT error, uint16_t* action, char* name) override;
  DECRESULT OnPasswordNeeded(IDecContainerObjectEx* object, char* password, uint32_t size, uint32_t* value,
                             uint8_t* given, uint32_t* value2) override {
    return host_->OnPasswordNeeded(object, password, size, value, given, value2);
  }
  DECRESULT OnChildFoundEx(IDecContainerObjectEx* parent, uint32_t itemType, const char* name, uint32_t nameType,
                           uint32_t charset, uint8_t* extract) override;
  DECRESULT OnChildErrorEx(IDecContainerObjectEx* parent, DECRESULT error, const char* name, uint32_t nameType,
                           uint8_t* flag) override;

 private:
  // A member found: the budget's tests, then the host's answer (`ask`),
  // and the member counted when the host takes it.
  template <typename Ask>
  DECRESULT Found(IDecContainerObjectEx* parent, const char* name, uint8_t* extract, Ask ask);
  // Tells the host once (as `name`'s child result under `parent`) and
  // answers the budget's code.
  DECRESULT Stop(IDecContainerObjectEx* parent, const char* name);

  IDecEventSink* host_;
  CDecWalkBudget* budget_;
  uint32_t version_;
};
