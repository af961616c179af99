// The add, list and delete commands of korcfg.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "base/registry/reglocale.h"
#include "config/korcfg/regaction.h"

namespace {

// Every option takes an argument; "hive" is accepted and ignored.
const struct option kAddOptions[] = {{"hive", required_argument, nullptr, 'h'}, {"key", required_argument, nullptr, 'k'},
                                     {"value", required_argument, nullptr, 'v'}, {"data", required_argument, nullptr, 'd'},
                                     {"type", required_argument, nullptr, 't'}, {nullptr, 0, nullptr, 0}};
const struct option kKeyValueOptions[] = {{"hive", required_argument, nullptr, 'h'},
                                          {"key", required_argument, nullptr, 'k'},
                                          {"value", required_argument, nullptr, 'v'},
                                          {nullptr, 0, nullptr, 0}};

// Name, value and key buffers of the listing.
constexpr DWORD kListBufferSize = 4096;

// Flushed after each line, so the listing and the messages on standard error keep their order when
// both go to the same terminal.
void WriteOut(const std::string& line) {
  fwrite(line.data(), 1, line.size(), stdout);
  fflush(stdout);
}

}  // namespace

// ---- add ---------------------------------------------------------------

bool CRegAddAction::ParseOptions(int argc, char** argv) { return ParseCommandOptions(argc, argv, kAddOptions, true); }

// ParseOptions must run first: it leaves one word in args_ for a bare key and four for a value
// with its data and type. Without it args_ is empty and the command ends with status 1.
int CRegAddAction::Run() {
  if (!CheckRoot()) return 1;
  bool ok;
  if (args_.size() == 1) {
    ok = CreateKeyOnly(args_[0]);
  } else if (args_.size() == 4) {
    ok = AddValue(args_[0], args_[1], args_[2], args_[3]);
  } else {
    ReportError("Unrecognized option");
    ok = false;
  }
  return ok ? 0 : 1;
}

bool CRegAddAction::CreateKeyOnly(const std::string& key) {
  if (CreateKey(key)) return true;
  ReportError("Failed to create key");
  return false;
}

// Picks the setter by type; the key is created along the way if needed. The step that fails
// reports its own cause and the closing message follows, so one failure gives at least two
// messages.
bool CRegAddAction::AddValue(const std::string& key, const std::string& name, const std::string& data,
                             const std::string& type) {
  bool ok = false;
  switch (TypeNameToCode(type)) {
    case REG_DWORD: {
      // Only the digits 0 to 9 pass, so "-5" and "0x10" are refused; empty data passes and is
      // stored as 0.
      bool digits = true;
      for (char c : data) digits = digits && c >= '0' && c <= '9';
      if (!digits) {
        ReportError("Invalid value for REG_DWORD");
        break;
      }
      // A signed 32-bit decimal number: larger ones are stored as its
      // largest value.
      long long number = data.empty() ? 0 : strtoll(data.c_str(), nullptr, 10);
      // strtoll itself stops at the largest long long, so 3000000000 and a 30-digit number both
      // end here as 2147483647.
      if (number > INT32_MAX) number = INT32_MAX;
      ok = CreateKeyAndSetDword(key, name, static_cast<DWORD>(number));
      break;
    }
    case REG_SZ:
      ok = CreateKeyAndSetString(key, name, data);
      break;
    case REG_BINARY:
      ok = CreateKeyAndSetBinary(key, name, data);
      break;
    // TypeNameToCode gives 0 for an unknown or empty name, so leaving out the type ends here.
    default:
      ReportError("Bad type specified");
      break;
  }
  if (!ok) ReportError("Failed to add value");
  return ok;
}

// ---- list --------------------------------------------------------------

CRegListAction::CRegListAction()
    : typeNames_{"REG_NONE",  "REG_SZ",   "REG_EXPAND_SZ", "REG_BINARY",
                 "REG_DWORD", "REG_DWORD_BIG_ENDIAN", "REG_LINK", "REG_MULTI_SZ"} {}

bool CRegListAction::ParseOptions(int argc, char** argv) {
  return ParseCommandOptions(argc, argv, kKeyValueOptions, false);
}

int CRegListAction::Run() {
  if (!CheckRoot()) return 1;
  bool ok;
  if (args_.size() == 1) {
    ok = ListKey(args_[0]);
  } else if (args_.size() == 2) {
    ok = ListValue(args_[0], args_[1]);
  } else {
    ReportError("Unrecognized option");
    ok = false;
  }
  return ok ? 0 : 1;
}

// Writes one line of path, name, data and type: a REG_DWORD of 5 named n under A\B appears as
// A\B\n, a tab, 5, a tab and REG_DWORD. It opens the key itself, so each return after the open has
// to close it.
bool CRegListAction::ListValue(const std::string& path, const std::string& name) {
  HKEY key = 0;
  lastResult_ = static_cast<DWORD>(RegOpenKey(hive_, path.c_str(), &key));
  if (lastResult_ != ERROR_SUCCESS) {
    // The message's own words, then which key and why.
    ReportError("Unable to open key " + path + ": " + Cause(false));
    return false;
  }
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kListBufferSize]);
  if (!buffer) {
    ReportError("Unable to allocate memory");
    RegCloseKey(key);
    return false;
  }
  DWORD type = 0;
  DWORD size = kListBufferSize;
  lastResult_ = static_cast<DWORD>(RegQueryValueEx(key, name.c_str(), nullptr, &type, buffer.get(), &size));
  bool ok = lastResult_ == ERROR_SUCCESS;
  if (!ok) {
    ReportError("Unable to query value " + name + ": " + Cause(true));
  } else {
    // Keeps the conversions below inside the buffer whatever length came back.
    if (size > kListBufferSize) size = kListBufferSize;
    std::string line = path + "\\" + name + "\t";
    if (type == REG_SZ) {
      const char* text = reinterpret_cast<const char*>(buffer.get());
      // Ends the text at its closing zero, or at `size` when the data has none.
      line.append(text, strnlen(text, size));
    } else if (type == REG_DWORD) {
      uint32_t number = 0;
      // Copies at most 4 bytes into a zeroed number, so shorter data leaves the remaining bytes 0
      // and longer data is cut.
      memcpy(&number, buffer.get(), size < sizeof(number) ? size : sizeof(number));
      line += std::to_string(number);
    } else if (type == REG_BINARY) {
      line += BinaryToHex(buffer.get(), size);
    } else {
      line += "(Unable to display data)";
    }
    // The type code is the index into typeNames_, so that table must keep the order of the codes
    // (REG_SZ 1, REG_BINARY 3, REG_DWORD 4). A code of 8 or more gets no type column.
    if (type < typeNames_.size()) line += "\t" + typeNames_[type];
    WriteOut(line + "\n");
  }
  RegCloseKey(key);
  return ok;
}

// Goes through the subkeys first, then the values. With the recursive switch a child's whole
// subtree is written before the child's own bracketed line.
bool CRegListAction::ListKey(const std::string& keyPath) {
  HKEY key = hive_;
  std::string path = keyPath;
  if (keyPath == "*") {
    path.clear();
  } else if ((lastResult_ = static_cast<DWORD>(RegOpenKey(hive_, keyPath.c_str(), &key))) != ERROR_SUCCESS) {
    // A listing that cannot start says why rather than ending silently.
    ReportError("Unable to open key " + keyPath + ": " + Cause(false));
    return false;
  }
  std::string name(kListBufferSize, '\0');
  for (DWORD index = 0; RegEnumKey(key, index, name.data(), kListBufferSize) == ERROR_SUCCESS; ++index) {
    // c_str() ends at the first zero. The string itself stays 4096 characters long, and appending
    // it whole would add what follows the name.
    std::string child = path + "\\" + name.c_str();
    if (recursive()) ListKey(child);
    WriteOut("[" + child + "]\n");
  }
  bool result = false;
  for (DWORD index = 0;; ++index) {
    // Set anew each turn, because the call replaces it with the length of the name it found.
    DWORD nameLength = kListBufferSize;
    DWORD type = 0;
    // Asks for the name and type only; ListValue opens the path again and reads the data.
    if (RegEnumValue(key, index, name.data(), &nameLength, nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS) break;
    result = ListValue(path, name.c_str());
  }
  RegCloseKey(key);
  return result;
}

// ---- delete ------------------------------------------------------------

bool CRegDeleteAction::ParseOptions(int argc, char** argv) {
  return ParseCommandOptions(argc, argv, kKeyValueOptions, false);
}

int CRegDeleteAction::Run() {
  if (!CheckRoot()) return 1;
  bool ok;
  if (args_.size() == 1) {
    ok = DeleteKeyPath(args_[0]);
  } else if (args_.size() == 2) {
    ok = DeleteValueChecked(args_[0], args_[1]);
  } else {
    ReportError("Unrecognized option");
    ok = false;
  }
  return ok ? 0 : 1;
}

// Splits at the last backslash: "A\B\C" gives "A\B" and "C", while "A" gives an empty parent,
// which DeleteSubkey takes as the hive itself.
void CRegDeleteAction::SplitKeyPath(const std::string& path, std::string* parent, std::string* name) {
  size_t split = path.rfind('\\');
  if (split == std::string::npos) {
    parent->clear();
    *name = path;
  } else {
    *parent = path.substr(0, split);
    *name = path.substr(split + 1);
  }
}

bool CRegDeleteAction::DeleteKeyPath(const std::string& path) {
  std::string parent;
  std::string name;
  SplitKeyPath(path, &parent, &name);
  if (DeleteSubkey(parent, name)) return true;
  ReportError("Failed to delete key");
  return false;
}

// DeleteValue has already reported the cause; the text here closes the report.
bool CRegDeleteAction::DeleteValueChecked(const std::string& key, const std::string& name) {
  if (DeleteValue(key, name)) return true;
  ReportError("Failed to delete value");
  return false;
}
