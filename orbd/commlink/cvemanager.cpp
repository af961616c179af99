/*
 * Keeps the one communication context of the process and imports the kolink file into its
 * communicator. Creation is serialized by a lock, and later calls return the existing context
 * through an atomic pointer without taking it. The context belongs to this code until
 * ReleaseClientContext deletes it, after which pointers handed out earlier must not be used.
 */
#include "orbd/commlink/cvemanager.h"

#include <atomic>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
#include <vector>

#include "comm/store/exceptions.h"
#include "orbd/core/clientmanager.h"
#include "orbd/core/orblog.h"

namespace orb {

namespace {

const char kCveManagerCategory[] = "orb.CVEManager";

// Recursive, so code running under CreateClientContext may call the other two methods on the same
// thread without deadlock. The local static is built at first use, whatever the order of static
// initialization.
std::recursive_mutex& ContextLock() {
  static std::recursive_mutex lock;
  return lock;
}
std::atomic<commlink::CommunicationContext*> clientContext{nullptr};

// A missing file gives an empty vector, just as an empty file does.
std::vector<unsigned char> ReadKolinkFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

commlink::CommunicationContext* CVEManager::CreateClientContext(ClientManager* manager) {
  if (!manager) {
    log::Error(kCveManagerCategory, "Invalid input parameter");
    return nullptr;
  }
  if (commlink::CommunicationContext* existing = clientContext.load()) return existing;
  std::lock_guard<std::recursive_mutex> hold(ContextLock());
  // Checked again under the lock, since another thread may have created the context after the
  // first look.
  if (commlink::CommunicationContext* existing = clientContext.load()) return existing;

  std::unique_ptr<commlink::CommunicationContext> context;
  try {
    context.reset(new (std::nothrow) commlink::CommunicationContext(manager));
    if (!context) {
      log::Error(kCveManagerCategory, "Failed to create Client context object");
      return nullptr;
    }
  } catch (...) {
    log::Error(kCveManagerCategory, "Unknown Exception occured");
    return nullptr;
  }
  // A context without its communicator could only fail later, at the first
  // use of the link: it is refused here.
  boost::shared_ptr<cve::Communicator> communicator = context->GetCommunicator();
  if (!communicator) {
    log::Error(kCveManagerCategory, "The Client context has no communicator; it is not used");
    return nullptr;
  }
  // Published before the import, so a failed import costs only a log entry and the context remains
  // in use.
  clientContext = context.release();

  IPathProvider* paths = manager->GetPathProvider();
  if (!paths) {
    log::Error(kCveManagerCategory, "Failed to get path provider instance");
    return clientContext;
  }
  try {
    const std::vector<unsigned char> bytes = ReadKolinkFile(std::string(paths->GetPath(0)) + "/kolink.xml");
    communicator->ImportKolink(bytes.data(), static_cast<unsigned int>(bytes.size()));
  } catch (const util::IllegalArgumentException&) {
    log::Warn(kCveManagerCategory, "Failed to import kolink file with error IllegalArgumentException");
  } catch (const std::exception& e) {
    log::Warn(kCveManagerCategory, std::string("Failed to import kolink file with error ") + e.what());
  } catch (...) {
    log::Error(kCveManagerCategory, "Unknown Exception occured");
  }
  return clientContext;
}

commlink::CommunicationContext* CVEManager::GetClientContext() {
  std::lock_guard<std::recursive_mutex> hold(ContextLock());
  return clientContext;
}

void CVEManager::ReleaseClientContext() {
  std::lock_guard<std::recursive_mutex> hold(ContextLock());
  // The exchange clears the pointer as it takes it, so a second release deletes null, which does
  // nothing.
  delete clientContext.exchange(nullptr);
}

}  // namespace orb
