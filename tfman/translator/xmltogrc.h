// The translation engine: SAX events of a policy document in, calls on a
// settings collector out, driven by the generated element and value tables.
// Each build has one element stack of 20 frames for the whole process, so
// only one translator of a build may exist at a time.
#pragma once

#include <memory>

#include "tfman/translator/pathutils.h"
#include "tfman/translator/settingscollector.h"

PT_NAMESPACE_BEGIN

class XMLtoGRC {
 public:
  // Largest character data kept for one element; more stops the translation
  // ("value too large").
  static constexpr size_t kMaxElementText = 64 * 1024;

  static std::unique_ptr<XMLtoGRC> Create(SettingsCollector* collector, PathUtils* paths);
  virtual ~XMLtoGRC() = default;

  virtual bool ReportsUnknownElements() const = 0;
  virtual void SetReportUnknownElements(bool on) = 0;
  // Each returns true to stop the translation (it has failed).
  // attributes: name/value pairs ended by a null name, or null.
  virtual bool StartElement(const char* name, const char** attributes) = 0;
  virtual bool EndElement() = 0;
  virtual bool Characters(const char* bytes, int count) = 0;
};

PT_NAMESPACE_END
