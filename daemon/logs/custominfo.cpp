/*
 * Converts event information objects to text and back, with a leading code that joins type and
 * version in one number. Factories link themselves into a global list as they are constructed, and
 * a lookup by type base picks the one that creates an object. Reading runs from the default
 * serializer through ReadCustomInfoText to the object's Serialize, which checks the code and hands
 * the remaining fields to SerializeFields; writing takes the same method in the other direction.
 * Factories must be in the list before the first lookup from another thread, because the list has
 * no lock.
 */
#include "daemon/logs/custominfo.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

// Head of the registry. Entries link themselves in during static
// initialisation; afterwards the list is only read.
CustomInfoFactory* g_registryHead = nullptr;

// The leading decimal integer of a text (white space and a sign allowed),
// 0 when there is none; values beyond 32 bits are held at the limit.
long long LeadingNumber(const char* text) {
  errno = 0;
  // Digits beyond 64 bits are held at the limits of long long, so the clamp below works for a
  // number of any length. The text must not be null; callers check that.
  long long n = std::strtoll(text, nullptr, 10);
  if (n > INT_MAX) n = INT_MAX;
  if (n < INT_MIN) n = INT_MIN;
  return n;
}

// 1203 gives base 1200 and version 3. A negative number gives parts that are zero or negative,
// which callers refuse.
void SplitNumber(long long number, int* typeBase, int* version) {
  long long base = number / 100 * 100;  // truncated toward zero
  *typeBase = int(base);
  *version = int(number - base);
}

constexpr char kExtractError[] =
    "ERROR: CTabStream exception caught extracting object in EventCustomInfo.Serialize.\n"
    "  (Possibly corrupt data or unexpected format in log line loaded from older file)\n";
constexpr char kDeserializeError[] =
    "ERROR: CTabStream exception caught deserializing object type %d in EventCustomInfo.Serialize.\n"
    "  (Possibly corrupt data or unexpected format in log line loaded from older file)\n";

ECIX::DefaultSerializer g_defaultSerializer;

}  // namespace

CustomInfoFactory::CustomInfoFactory(int typeBase) : next_(g_registryHead), typeBase_(typeBase) {
  // The new entry goes in front, after next_ has taken the old head. The head is a constant null
  // before any constructor runs, so factories may register from several files in any order.
  g_registryHead = this;
}

namespace ECIX {

// The first match wins, so of two factories with one base the later registered is found.
CustomInfoFactory* FindCustomInfoFactory(int typeBase) {
  for (CustomInfoFactory* f = g_registryHead; f; f = f->Next())
    if (f->TypeBase() == typeBase) return f;
  return nullptr;
}

// The result is kept after the first success, while a failed search is repeated on the next call.
// Threads that search at once find the same entry and store the same pointer.
CustomInfoFactory* EventCustomInfo::GetFactory() {
  CustomInfoFactory* f = factory_.load(std::memory_order_acquire);
  if (!f) {
    f = FindCustomInfoFactory(typeBase_);
    factory_.store(f, std::memory_order_release);
  }
  return f;
}

// Both directions need a registered factory. After a false result the stream or object may be
// partly filled and should not be used.
bool EventCustomInfo::Serialize(Stream& stream, bool reading) {
  if (!GetFactory()) return false;
  if (!reading) {
    try {
      stream.WriteField(FormatTypeCode(typeBase_, version_));
      return SerializeFields(stream, false, 0);
    } catch (const Stream::BaseException&) {
      return false;
    }
  }
  std::string code;
  try {
    stream.TakeField(code);
  } catch (const Stream::BaseException&) {
    char message[256];
    std::snprintf(message, sizeof message, "%s", kExtractError);
    std::fputs(message, stdout);
    return false;
  }
  long long number = LeadingNumber(code.c_str());
  int base = 0, version = 0;
  SplitNumber(number, &base, &version);
  if (base <= 99 || version <= 0) return false;
  // Text from a newer version is refused; an older version is passed on, so SerializeFields can
  // tell which fields to expect.
  if (version > version_) return false;
  try {
    return SerializeFields(stream, true, version);
  } catch (const Stream::BaseException&) {
    char message[256];
    // The message shows the whole code, version included, and the clamped number fits an int.
    std::snprintf(message, sizeof message, kDeserializeError, int(number));
    std::fputs(message, stdout);
    return false;
  }
}

bool DefaultSerializer::Deserialize(const char* text, std::unique_ptr<EventCustomInfo>* object) {
  if (!text || !object) return false;
  int base = 0, version = 0;
  SplitNumber(LeadingNumber(text), &base, &version);
  if (base < 100 || version < 1) return false;
  // An object supplied by the caller is filled in place; only an empty pointer has one created,
  // and that one stays in the pointer even when reading fails.
  if (!*object) {
    CustomInfoFactory* f = FindCustomInfoFactory(base);
    if (!f) return false;
    *object = f->Create();
    if (!*object) return false;
  }
  return ReadCustomInfoText(object->get(), text);
}

bool DefaultSerializer::Serialize(const EventCustomInfo* object, std::string* out) {
  if (!object) return false;
  // Serialize serves reading too and so is not const; here it is called for writing only. A failed
  // write leaves empty text, yet the result is still true.
  if (out) *out = SerializeCustomInfo(const_cast<EventCustomInfo*>(object));
  return true;
}

DefaultSerializer& GetDefaultSerializer() { return g_defaultSerializer; }

std::string SerializeCustomInfo(EventCustomInfo* object) {
  if (!object) return {};
  Stream stream;
  if (!object->Serialize(stream, false)) return {};
  return stream.Text();
}

// The type comes from the text alone. The pointer can be set while the flag is false, so callers
// must test the flag.
std::pair<std::unique_ptr<EventCustomInfo>, bool> DeserializeCustomInfo(unsigned /*eventType*/, const char* text) {
  std::unique_ptr<EventCustomInfo> object;
  bool ok = GetDefaultSerializer().Deserialize(text, &object);
  return {std::move(object), ok};
}

bool ReadCustomInfoText(EventCustomInfo* object, const char* text) {
  if (!object || !text) return false;
  Stream stream(text);
  return object->Serialize(stream, true);
}

std::string CustomInfoToText(const EventCustomInfo* object) {
  std::string text;
  if (!GetDefaultSerializer().Serialize(object, &text)) return {};
  return text;
}

// The version must lie within 1 to 99: base 1200 with version 100 would read back as base 1300,
// version 0.
std::string FormatTypeCode(int typeBase, int version) {
  return std::to_string(static_cast<long long>(typeBase) + version);
}

bool SplitTypeCode(const char* text, int* typeBase, int* version) {
  if (!text || !typeBase || !version) return false;
  // Both outputs are written before the check, so they change even when the result is false.
  SplitNumber(LeadingNumber(text), typeBase, version);
  return *typeBase >= 100 && *version >= 1;
}

}  // namespace ECIX
