/*
 * Keeps one settings object for the whole process behind a mutex. Get hands out a copy and Set
 * replaces the whole value, so a reader sees no half-written update.
 */
#include "comm/http/transport.h"

#include <mutex>

namespace http {

namespace {
std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}
TransportSettings& Current() {
  static TransportSettings settings;
  return settings;
}
}  // namespace

TransportSettings TransportSettings::Get() {
  std::lock_guard<std::mutex> guard(Lock());
  return Current();
}

void TransportSettings::Set(const TransportSettings& settings) {
  std::lock_guard<std::mutex> guard(Lock());
  Current() = settings;
}

}  // namespace http
