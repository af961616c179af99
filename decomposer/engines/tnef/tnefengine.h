// Engine 22: TNEF streams (winmail.dat). Lists the message body and the
// attachments as children and, after the host changed, replaced or deleted
// some, writes the whole stream again once the walk is over.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "decomposer/engines/common/engineskeleton.h"
#include "decomposer/engines/tnef/tnefstream.h"

DecEngineGlobals& TNEFGlobals();

// One recorded change: kind 1 replace, 2 delete. The replacement file
// belongs to the descriptor and goes with it.
struct CTNEFChangeDescriptor {
  int kind = 0;
  std::string title;
  std::string path;
  std::string newName;  // empty: none
  uint32_t index = 0;
  int64_t firstAt = -1, lastAt = -1;  // the listed attachment's attributes
  CTNEFChangeDescriptor() = default;
  CTNEFChangeDescriptor(const CTNEFChangeDescriptor&) = delete;
  CTNEFChangeDescriptor& operator=(const CTNEFChangeDescriptor&) = delete;
  ~CTNEFChangeDescriptor();
};

// The container of one Decompose call.
class CTNEFFile {
 public:
  explicit CTNEFFile(DecFile input, DecEngineGlobals& globals) : input_(input), globals_(globals) {}
  ~CTNEFFile();
  // 0 TNEF, 1 not TNEF, or a DECERR code.
  DECRESULT Open();
  // 0, 1 when there is none.
  DECRESULT FirstAttachment();
  DECRESULT NextAttachment();
  const char* AttachmentName() const { return title_.c_str(); }
  uint32_t AttachmentLength() const { return Current()->length; }
  DECRESULT ExtractAttachment(const char* path);
  DECRESULT SetOutputPath(const char* path);
  DECRESULT AddReplace(const char* path, const char* newName);
  DECRESULT AddDelete();
  DECRESULT Close();
  bool Dirty() const { return dirty_; }
  // The stream was damaged after its first attachments were read well:
  // those are handed out, the file is reported malformed and never
  // rewritten (the bytes past the damage could not be carried over).
  bool Damaged() const { return damaged_; }

 private:
  const tnef::Attachment* Current() const { return attachments_[current_].get(); }
  DECRESULT Rebuild();
  tnef::CopyLimits Limits() const;

  DecFile input_;
  DecEngineGlobals& globals_;
  bool dirty_ = false;
  bool damaged_ = false;
  std::string outputPath_;
  std::string title_;
  size_t current_ = 0;
  std::vector<std::unique_ptr<tnef::Attachment>> attachments_;
  // Newest first.
  std::vector<std::unique_ptr<CTNEFChangeDescriptor>> changes_;
};

class CTNEFEngine : public CDecSkeletonEngine {
 public:
  CTNEFEngine();

 protected:
  DECRESULT TestSignature(Context& ctx) override;
  DECRESULT Walk(Context& ctx) override;
  DECRESULT CloseContainer(Context& ctx, DECRESULT rc) override;
};
