/*
 * Keeps one relay behind a file-level pointer and passes each update request to the handler
 * registered last, returning that handler's result as it is. Until a handler is registered,
 * requests are answered with kNoHandler.
 */
#include "orbd/core/tfmanager.h"

#include <new>

#include "orbd/core/clientmanager.h"

namespace orb {

namespace {
TfManager* tfManagerInstance = nullptr;
}

TfManager* TfManager::GetInstance() {
  if (!tfManagerInstance) tfManagerInstance = new (std::nothrow) TfManager();
  return tfManagerInstance;
}

TfManager* TfManager::PeekInstance() { return tfManagerInstance; }

// Clearing the pointer lets a later GetInstance build a fresh relay, which starts without a
// handler.
void TfManager::DestroyInstance() {
  delete tfManagerInstance;
  tfManagerInstance = nullptr;
}

int32_t TfManager::RequestUpdate(TfRequest* request) {
  if (!handler_) return kNoHandler;
  return handler_(request, userData_);
}

bool TfManager::IsConnectedToServer() {
  ClientManager* client = ClientManager::GetInstance();
  return client && client->GetManageMode() == 1;
}

int32_t TfManager::RegisterUpdateCallback(TfUpdateHandler handler, void* userData) {
  handler_ = handler;
  userData_ = userData;
  return 0;
}

}  // namespace orb
