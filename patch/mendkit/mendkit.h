// The patch application object of libmendkit: runs a micro-definitions patch
// directory ("hub.scr" on the hub in place, then "cur.scr" from the source
// set into the destination) through the binary patch interpreter and the
// delta libraries the scripts name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "patch/mendkit/filelayer.h"
#include "sdk/cx/include/cx_types.h"
#include "sdk/mendkit/include/mendkit_api.h"

namespace libmendkit {
// The braced registry form, exactly 38 characters; false for anything else.
bool StringToGuid(const char* text, _KORCXGUID* out);
}  // namespace libmendkit

// Keeps the state of one patch run in its fields, so the private steps pass little to each other
// and one object can serve only one run at a time. The ApplyPatch overloads take the same
// directories as narrow or wide text, with or without a separate hub temporary directory. The
// script helpers share an open FILE, whose read position is therefore state that passes from one
// to the next.
class CDoduzEdulicationImp : public CDoduzEdulication33 {
 public:
  CDoduzEdulicationImp();
  virtual ~CDoduzEdulicationImp() = default;

  void Release() override;
  int ApplyPatch(char* patchDir, char* srcDir, char* destDir, CDoduzEdulicationNotify* notify) override;
  int ApplyPatch(const char* patchDir, const char* srcDir, const char* destDir,
                 CDoduzEdulicationNotify* notify) override;
  int ApplyPatch(const char* patchDir, const char* srcDir, const char* destDir, const char* hubTempDir,
                 CDoduzEdulicationNotify* notify) override;
  int GetDetailedResult(eMDRESULT* result) override;
  int ApplyPatch(char* patchDir, char* srcDir, char* destDir, char* hubTempDir,
                 CDoduzEdulicationNotify* notify) override;
  int ApplyPatch(const wchar_t* patchDir, const wchar_t* srcDir, const wchar_t* destDir, const wchar_t* hubTempDir,
                 CDoduzEdulicationNotify* notify) override;

  int SetDetailedResult(eMDRESULT result);
  int ConvertToMdResultCode(int code, eMDRESULT* result);
  bool FileExists(const char* path) const;
  int DeleteAllFiles(const char* directory);
  int CopyAllFiles(const char* from, const char* to);
  int CountFiles(const char* directory, unsigned* count) const;

  // What progress the caller's sink is told now.
  unsigned Percent() const;
  // The sink starts as null, so a caller has to test the pointer before using it.
  CDoduzEdulicationNotify* Notify() const { return notify_; }

 private:
  struct EntryData {
    std::string name, library, objectId;
  };

  int Run();
  bool GetScrPath(const char* lower, const char* upper, std::string& out) const;
  bool CountScrLines(const std::string& path, unsigned& count);
  int ApplyScript(const std::string& path, bool hub);
  int Parse35ScrHeader(FILE* f);
  int GetStringParam(FILE* f, std::string& out);
  int GetLongParam(FILE* f, long& out);
  // The table is an argument so that one search can serve both engines_ and customs_, which hold
  // the same kind of entry. The library and object id come back through the two references.
  bool Lookup(const std::vector<EntryData>& table, const std::string& name, std::string& library,
              std::string& objectId) const;
  int PatchFile(const std::string& patch, const std::string& outputDir);
  int PatchFileKorDelta(const std::string& delta, const std::string& source, const std::string& temp,
                        const std::string& library, const std::string& objectId, bool xdelta);
  int Record(FILE* f, const std::string& command, bool hub);

  CDoduzEdulicationNotify* notify_ = nullptr;
  uint32_t counter_ = 0;
  uint32_t total_ = 0;
  // These path fields are plain pointers and the defaulted destructor frees nothing. The text
  // belongs to someone else and must stay alive for as long as a run reads it.
  const char* patchDir_ = nullptr;
  const char* srcDir_ = nullptr;
  const char* destDir_ = nullptr;
  const char* outputDir_ = nullptr;
  const char* hubTempDir_ = nullptr;
  // Holds the detailed code apart from the int that the methods return, and reads MD_OK until
  // something else is stored.
  eMDRESULT result_ = MD_OK;
  bool xdelta_ = false;
  bool customActions_ = false;
  bool version35_ = false;
  std::string caClassId_;
  std::string caLibrary_;
  std::string caObjectId_;
  std::vector<EntryData> engines_;
  std::vector<EntryData> customs_;
};
