// The result type of the foundation, data-source and typer libraries. An
// empty Status is success and costs one null pointer; a failure is a chain
// of entries (type name, severity, code, location id) in a shared record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decomposer/foundation/refcounted.h"

namespace foundation {

enum StatusSeverity : int32_t {
  STATUS_INFORMATION = 0,
  STATUS_WARNING = 1,
  STATUS_ERROR = 2,
};

// Codes of the foundation's own status type, "SystemStatus". Code 7 (a
// failed system lock call) has no name on purpose.
enum SystemStatusCode : int32_t {
  SYSTEM_STATUS_OUT_OF_MEMORY = 0,
  SYSTEM_STATUS_INDEX_OUT_OF_RANGE = 1,
  SYSTEM_STATUS_UNINITIALIZED = 2,
  SYSTEM_STATUS_INVALID_PARAMETER = 3,
  SYSTEM_STATUS_INVALID_CONVERSION = 4,
  SYSTEM_STATUS_CONVERTED_EXCEPTION = 5,
  SYSTEM_STATUS_DANGLING_REFERENCES = 6,
  SYSTEM_STATUS_SYSTEM_CALL_FAILED = 7,
};

class StatusImpl;
class IStatus;

class Status {
 public:
  Status() = default;
  Status(const Status& other);
  Status& operator=(const Status& other);
  virtual ~Status();

  bool IsOK() const;
  uint32_t GetCount(int32_t severity) const;
  bool HasSeverity(int32_t severity) const { return GetCount(severity) != 0; }
  uint32_t GetEntryCount() const;
  Status GetEntry(uint32_t index, IStatus*& entry) const;
  Status GetEntry(uint32_t index, int32_t severity, IStatus*& entry) const;
  // The joined text of every entry ("|" between them); owned by the status.
  Status GetText(const char*& text) const;
  bool Contains(int32_t severity, const char* typeName, int32_t code) const;

  friend bool operator==(const Status& a, const Status& b) { return a.impl_ == b.impl_; }

 private:
  friend class IStatus;
  StatusImpl* impl_ = nullptr;
};

class IStatus {
 public:
  virtual ~IStatus() = default;
  virtual int32_t GetSeverity() = 0;
  virtual int32_t GetCode() = 0;
  virtual Status GetText(const char*& text) = 0;
  virtual Status GetTypeName(const char*& name) = 0;
  virtual bool IsType(const char* typeName);
  // Appends this entry to the status, which owns it from then on.
  virtual Status AddTo(Status& target);
};

class GenericIStatus : public IStatus {
 public:
  GenericIStatus() = default;
  // Builds the entry and, as its last step, appends it to `target`.
  GenericIStatus(int32_t severity, int32_t code, const char* typeName, const char* location,
                 const char* const* codeNames, uint32_t codeNameCount, Status& target);
  ~GenericIStatus() override;
  GenericIStatus(const GenericIStatus&) = delete;
  GenericIStatus& operator=(const GenericIStatus&) = delete;

  int32_t GetSeverity() override { return severity_; }
  int32_t GetCode() override { return code_; }
  Status GetText(const char*& text) override;
  Status GetTypeName(const char*& name) override;

 private:
  int32_t severity_ = 0;
  int32_t code_ = 0;
  const char* typeName_ = nullptr;
  char* text_ = nullptr;
  char* location_ = nullptr;
  const char* const* codeNames_ = nullptr;
  uint32_t codeNameCount_ = 0;
};

class StatusImpl : public Status, public ReferenceCounted {
 public:
  StatusImpl() = default;
  ~StatusImpl() override;

 private:
  friend class Status;
  friend class IStatus;
  std::vector<IStatus*> entries_;
  bool success_ = true;
  uint32_t information_ = 0;
  uint32_t warnings_ = 0;
  uint32_t errors_ = 0;
  std::string* text_ = nullptr;
  uint32_t textEntries_ = 0;
};

class SystemStatus {
 public:
  SystemStatus(uint32_t guard1, uint32_t guard2);
  virtual ~SystemStatus();
  SystemStatus(const SystemStatus&) = delete;
  SystemStatus& operator=(const SystemStatus&) = delete;

  static const char* GetTypeName() { return "SystemStatus"; }
  static const char* const* CodeNames();
  static constexpr uint32_t kCodeNameCount = 7;
  // The out-of-memory status made in advance, text included; null only
  // before static initialisation has reached it.
  static const Status* Reserve();

 private:
  Status* reserve_ = nullptr;
};

Status MakeStatus(int32_t code, const char* location);
Status& AddSystemStatus(int32_t code, Status& target, const char* location);

}  // namespace foundation
