// Custom-information types of the tests: NoteInfo (type 2, version 3) is
// registered, StrayInfo (type 9) is not.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "daemon/logs/custominfo.h"

class NoteInfo : public ECIX::EventCustomInfo {
 public:
  NoteInfo() : EventCustomInfo(200, 3) { ++live; }
  // Copies must be counted too, because the destructor decrements for every object; otherwise live
  // would fall short after each Clone.
  NoteInfo(const NoteInfo& o)
      : EventCustomInfo(o), name(o.name), count(o.count), extra(o.extra), readVersion(o.readVersion) {
    ++live;
  }
  ~NoteInfo() override { --live; }

  // Objects alive in the program.
  static inline int live = 0;

  std::string name;
  int count = 0;
  std::string extra;  // since version 3
  int readVersion = 0;

 protected:
  // Both directions use the order name, count, extra. Fields have no names in the text, so a
  // change of order on one side alone would mix them up.
  bool SerializeFields(ECIX::Stream& s, bool reading, int version) override {
    if (!reading) {
      s.WriteField(name);
      s.WriteField(std::to_string(count));
      s.WriteField(extra);
      return true;
    }
    // Lets the tests see that reading took place and with which version; 0 means that it did not.
    readVersion = version;
    std::string c;
    s.TakeField(name);
    s.TakeField(c);
    count = std::atoi(c.c_str());
    // Texts of versions 1 and 2 end after the count and have no third field to take.
    if (version >= 3) s.TakeField(extra);
    return true;
  }
};

class StrayInfo : public ECIX::EventCustomInfo {
 public:
  StrayInfo() : EventCustomInfo(900, 1) { ++live; }
  ~StrayInfo() override { --live; }
  static inline int live = 0;

 protected:
  bool SerializeFields(ECIX::Stream&, bool, int) override { return true; }
};

class NoteFactory : public CustomInfoFactory {
 public:
  NoteFactory() : CustomInfoFactory(200) {}
  std::unique_ptr<ECIX::EventCustomInfo> Create() override { return std::make_unique<NoteInfo>(); }
  std::unique_ptr<ECIX::EventCustomInfo> Clone(const ECIX::EventCustomInfo& o) override {
    // The cast is unchecked, so o must really be a NoteInfo.
    return std::make_unique<NoteInfo>(static_cast<const NoteInfo&>(o));
  }
};

// One registry entry per program, however many files include this.
inline NoteFactory g_noteFactory;
