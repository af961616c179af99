// Custom information of events: objects of versioned, registered types that
// carry what the fixed event block has no field for. Column 17 of the daily
// log line holds their text form: tab-separated fields whose first one is
// the type code (type number × 100 + version).
//
// The scanning daemon itself registers no type; a type registers by
// defining one static CustomInfoFactory entry, which links itself into the
// registry before main runs.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "daemon/logs/tsvstream.h"

class CustomInfoFactory;

namespace ECIX {

using Stream = Text_aid::TsvStream<char, '\t'>;

class EventCustomInfo {
 public:
  EventCustomInfo(int typeBase, int version) : typeBase_(typeBase), version_(version) {}
  EventCustomInfo(const EventCustomInfo& other) : typeBase_(other.typeBase_), version_(other.version_) {}
  EventCustomInfo& operator=(const EventCustomInfo&) = delete;
  virtual ~EventCustomInfo() = default;

  // Writes the type code and the type's fields, or reads them back (a text
  // of a newer version than the object's is refused whole). False for an
  // unregistered type or when the text cannot be read.
  bool Serialize(Stream& stream, bool reading);
  // The registry entry of the type, looked up on first use; null when the
  // type is not registered.
  CustomInfoFactory* GetFactory();

  int TypeBase() const { return typeBase_; }
  int Version() const { return version_; }

 protected:
  // The type's own fields after the type code: written (reading false,
  // version 0) or read (reading true, the version found in the text).
  virtual bool SerializeFields(Stream& stream, bool reading, int version) = 0;

 private:
  int typeBase_;
  int version_;
  // Cached by whichever thread looks first; every thread stores the same.
  std::atomic<CustomInfoFactory*> factory_{nullptr};
};

class ISerializer {
 public:
  virtual ~ISerializer() = default;
  // Reads an object from text into *object; a null *object is created from
  // the registry by the text's type code.
  virtual bool Deserialize(const char* text, std::unique_ptr<EventCustomInfo>* object) = 0;
  virtual bool Serialize(const EventCustomInfo* object, std::string* out) = 0;
};

class DefaultSerializer : public ISerializer {
 public:
  bool Deserialize(const char* text, std::unique_ptr<EventCustomInfo>* object) override;
  // False for a null object; otherwise true with the object's text, which
  // is empty when the object cannot be written.
  bool Serialize(const EventCustomInfo* object, std::string* out) override;
};

// The single serializer, alive from static initialisation to exit.
DefaultSerializer& GetDefaultSerializer();

CustomInfoFactory* FindCustomInfoFactory(int typeBase);

// The object's text; empty when it cannot be written.
std::string SerializeCustomInfo(EventCustomInfo* object);
// The object built from a text (null when none could be made) and whether
// it was read; the event type is not used.
std::pair<std::unique_ptr<EventCustomInfo>, bool> DeserializeCustomInfo(unsigned eventType, const char* text);
bool ReadCustomInfoText(EventCustomInfo* object, const char* text);
std::string CustomInfoToText(const EventCustomInfo* object);

std::string FormatTypeCode(int typeBase, int version);
// True when the text's number has a type base of 100 or more and a version
// of 1 or more; both outputs are stored whenever all arguments are given.
bool SplitTypeCode(const char* text, int* typeBase, int* version);

}  // namespace ECIX

// A registry entry: constructing one links it in front of the registry, so
// entries are meant to be static objects defined next to their type.
class CustomInfoFactory {
 public:
  explicit CustomInfoFactory(int typeBase);
  CustomInfoFactory(const CustomInfoFactory&) = delete;
  CustomInfoFactory& operator=(const CustomInfoFactory&) = delete;
  virtual ~CustomInfoFactory() = default;

  // A new object of the type in its initial state, or null.
  virtual std::unique_ptr<ECIX::EventCustomInfo> Create() = 0;
  // A new copy of an object of the type.
  virtual std::unique_ptr<ECIX::EventCustomInfo> Clone(const ECIX::EventCustomInfo& object) = 0;

  CustomInfoFactory* Next() const { return next_; }
  int TypeBase() const { return typeBase_; }

 private:
  CustomInfoFactory* next_;
  int typeBase_;
};
