// The registry commands of korcfg: add, list and delete, built on
// CRegAction, which wraps the registry calls and turns each failure into a
// message on standard error (silenced by quiet mode).
#pragma once

#include <string>
#include <vector>

#include "base/registry/registry.h"
#include "config/korcfg/action.h"

class CRegAction : public CAction {
 public:
  // Two upper-case hexadecimal digits per byte.
  static std::string BinaryToHex(const BYTE* bytes, size_t count);
  // Counts the digit pairs of `hex` into *count; with a buffer, stores at
  // most as many bytes as *count held on entry.
  static void ParseHexData(const std::string& hex, BYTE* buffer, size_t* count);
  // REG_SZ 1, REG_BINARY 3, REG_DWORD 4 by name (any letter case), else 0.
  static DWORD TypeNameToCode(const std::string& name);

 protected:
  // Writes the explanation the last result calls for, then the text.
  void ReportError(const std::string& text);
  // The last result in words, for the end of a message: "no such key" (or
  // value), "the configuration service does not answer", "access denied".
  std::string Cause(bool value) const;

  bool CreateKey(const std::string& key);
  bool SetStringValue(HKEY key, const std::string& name, const std::string& data);
  bool SetDwordValue(HKEY key, const std::string& name, DWORD value);
  bool SetBinaryValue(HKEY key, const std::string& name, const std::string& hex);
  bool CreateKeyAndSetString(const std::string& key, const std::string& name, const std::string& data);
  bool CreateKeyAndSetDword(const std::string& key, const std::string& name, DWORD value);
  bool CreateKeyAndSetBinary(const std::string& key, const std::string& name, const std::string& hex);
  bool DeleteValue(const std::string& key, const std::string& name);
  bool DeleteSubkey(const std::string& parent, const std::string& name);
  bool ReadStringValue(const std::string& key, const std::string& name, std::string* text);
  bool QueryStringValue(HKEY key, const std::string& name, std::string* text);
  bool ReadDwordValue(const std::string& key, const std::string& name, DWORD* value, bool report);
  bool QueryDwordValue(HKEY key, const std::string& name, DWORD* value, bool report);

  // Options shared by the three commands.
  bool ParseCommandOptions(int argc, char** argv, const struct option* table, bool takesData);

  HKEY hive_ = HKEY_LOCAL_MACHINE;
  DWORD lastResult_ = 0;
  std::vector<std::string> args_;

 private:
  // Creates `key` and runs `set` on it.
  template <typename Set>
  bool CreateKeyAnd(const std::string& key, Set set);
};

class CRegAddAction : public CRegAction {
 public:
  int Run() override;
  bool ParseOptions(int argc, char** argv) override;

 private:
  bool CreateKeyOnly(const std::string& key);
  bool AddValue(const std::string& key, const std::string& name, const std::string& data, const std::string& type);
};

class CRegListAction : public CRegAction {
 public:
  CRegListAction();
  int Run() override;
  bool ParseOptions(int argc, char** argv) override;

 private:
  bool ListKey(const std::string& path);
  bool ListValue(const std::string& path, const std::string& name);

  std::vector<std::string> typeNames_;
};

class CRegDeleteAction : public CRegAction {
 public:
  int Run() override;
  bool ParseOptions(int argc, char** argv) override;

 private:
  bool DeleteKeyPath(const std::string& path);
  bool DeleteValueChecked(const std::string& key, const std::string& name);
  static void SplitKeyPath(const std::string& path, std::string* parent, std::string* name);
};
