#include "decomposer/core/budget/budgetsink.h"

#include "decomposer/core/budget/walkbudget.h"

namespace {

// The container an object belongs to (itself at the top).
IDecContainerObjectEx* ContainerOf(IDecContainerObjectEx* object) {
  IDecObject* parent = nullptr;
  if (object && object->GetParent(&parent) >= 0 && parent) return static_cast<IDecContainerObjectEx*>(parent);
  return object;
}

}  // namespace

DECRESULT CDecBudgetSink::Stop(IDecContainerObjectEx* parent, const char* name) {
  const DECRESULT code = budget_->Code();
  if (parent && budget_->TakeReport()) {
    uint8_t flag = 0;
    if (version_ == 2) {
      host_->OnChildErrorEx(parent, code, name ? name : "", 2, &flag);
    } else {
      host_->OnChildError(parent, code, name ? name : "", &flag);
    }
  }
  return code;
}

DECRESULT CDecBudgetSink::Finish(IDecContainerObjectEx* top, DECRESULT result) {
  if (!budget_->ExhaustedNoClock()) return result;
  return Stop(top, "");
}

template <typename Ask>
DECRESULT CDecBudgetSink::Found(IDecContainerObjectEx* parent, const char* name, uint8_t* extract, Ask ask) {
  if (budget_->Exhausted() || !budget_->MemberRoom()) {
    if (extract) *extract = 0;
    return Stop(parent, name);
  }
  // The size the container gives for the member (all ones: not known). A
  // member larger than the whole budget could never be scanned: it is
  // passed over as a member past the size limit, and the walk goes on. One
  // larger than what is left of the budget ends the walk before a byte of
  // it is written. The host is asked only about members the budget takes.
  uint64_t announced = UINT64_MAX;
  const uint64_t limit = budget_->Limits().bytes;
  if (limit != 0 && parent->GetUncompressedSize(&announced) >= 0 && announced != UINT64_MAX) {
    if (announced > limit) {
      if (extract) *extract = 0;
      uint8_t flag = 0;
      const DECRESULT code = decomposer::DecErr(decomposer::DECERR_CHILD_SIZE_LIMIT);
      return version_ == 2 ? host_->OnChildErrorEx(parent, code, name, 2, &flag)
                           : host_->OnChildError(parent, code, name, &flag);
    }
    if (announced > limit - budget_->Bytes()) {
      budget_->TakeBytes(announced);  // runs the budget out
      if (extract) *extract = 0;
      return Stop(parent, name);
    }
  }
  const DECRESULT answer = ask();
  if (answer >= 0 && extract && *extract) budget_->TakeMember();
  return answer;
}

DECRESULT CDecBudgetSink::OnContainerBegin(IDecContainerObjectEx* object, uint8_t* extract) {
  if (budget_->Exhausted()) {
    if (extract) *extract = 0;
    return budget_->Code();
  }
  return host_->OnContainerBegin(object, extract);
}

DECRESULT CDecBudgetSink::OnChildFound(IDecContainerObjectEx* parent, uint32_t itemType, const char* name,
                                       uint32_t charset, uint8_t* extract) {
  return Found(parent, name, extract, [&] { return host_->OnChildFound(parent, itemType, name, charset, extract); });
}

DECRESULT CDecBudgetSink::OnChildFoundEx(IDecContainerObjectEx* parent, uint32_t itemType, const char* name,
                                         uint32_t nameType, uint32_t charset, uint8_t* extract) {
  return Found(parent, name, extract,
               [&] { return host_->OnChildFoundEx(parent, itemType, name, nameType, charset, extract); });
}

DECRESULT CDecBudgetSink::OnChildError(IDecContainerObjectEx* parent, DECRESULT error, const char* name,
                                       uint8_t* flag) {
  if (budget_->Exhausted()) {
    if (flag) *flag = 0;
    return Stop(parent, name);
  }
  return host_->OnChildError(parent, error, name, flag);
}

DECRESULT CDecBudgetSink::OnChildErrorEx(IDecContainerObjectEx* parent, DECRESULT error, const char* name,
                                         uint32_t nameType, uint8_t* flag) {
  if (budget_->Exhausted()) {
    if (flag) *flag = 0;
    return Stop(parent, name);
  }
  return host_->OnChildErrorEx(parent, error, name, nameType, flag);
}

DECRESULT CDecBudgetSink::OnEngineError(IDecContainerObjectEx* object, DECRESULT error, uint16_t* action,
                                        char* name) {
  if (!budget_->Exhausted()) return host_->OnEngineError(object, error, action, name);
  if (action) *action = kDecActionNone;
  if (name) name[0] = 0;
  IDecContainerObjectEx* container = ContainerOf(object);
  if (container == object) return Stop(object, "");
  char objectName[kDecNameSize] = {};
  uint32_t size = sizeof objectName;
  object->GetName(objectName, &size, nullptr);
  return Stop(container, objectName);
}
