// Diagnostic dumps of the configuration database: a check of the record
// invariants, a raw listing of the four tables and a tree of keys and values.
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "config/configdb.h"
#include "config/dbfs.h"
#include "config/dbstate.h"

namespace kor::config {
namespace {

// The attribute has the compiler check the arguments from the third on against the format in the
// second, so a mismatch such as %u with a string draws a warning at the call.
void Append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats onto the end of `out` with no length limit: a first pass with no buffer only measures, a
// second one writes. `args` is used up by the first pass, so the second needs its own copy, taken
// before it. When the measure is 0 or an error, `out` stays as it was.
void Append(std::string& out, const char* format, ...) {
  va_list args, again;
  va_start(args, format);
  va_copy(again, args);
  int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n > 0) {
    size_t at = out.size();
    // vsnprintf also writes a closing NUL, so one byte more is reserved and then trimmed off. With
    // 5 characters in `out` and 3 to add, the size goes to 9 and ends at 8.
    out.resize(at + size_t(n) + 1);
    vsnprintf(&out[at], size_t(n) + 1, format, again);
    out.resize(at + size_t(n));
  }
  va_end(again);
}

std::string Now() {
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char text[64];
  strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local);
  return text;
}

// Writes a finished text in one go. `pattern` must hold exactly one int conversion:
// "qv_Chk%02d.txt" with 7 gives "qv_Chk07.txt".
LONG WriteDump(const char* dir, const char* pattern, int number, const std::string& text) {
  if (dir == nullptr) return -1;
  char name[64];
  snprintf(name, sizeof name, pattern, number);
  UniqueFd dirFd = OpenDirectory(dir);
  if (!dirFd.valid()) return -1;
  // A file of the same number is overwritten, a symbolic link under that name makes the open fail,
  // and a new file can be read by its owner only.
  UniqueFd fd(openat(dirFd.get(), name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid() || !WriteAll(fd.get(), text.data(), text.size())) return -1;
  // Some write errors are reported only at close, so its result counts too.
  return fd.Close() ? 0 : -1;
}

// A value's data (along its chain, cut to its length).
std::vector<uint8_t> ValueBytes(const Tables& t, const ValueRecord& v) {
  // A length of 40 takes 32 bytes from the first record and 8 from the second. A chain too short
  // for the length gives fewer bytes, so the callers go by the vector's size, not by `length`.
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> chain;
  DataChain(t, v.firstData, &chain);
  for (uint32_t d : chain) {
    for (uint32_t i = 0; i < kChunkSize && bytes.size() < v.length; ++i) bytes.push_back(t.data[d].data[i]);
  }
  return bytes;
}

// The text of a data record, at most its 32 bytes.
std::string ChunkText(const DataRecord& r) {
  // Text that fills the record has no NUL in it, hence the bounded length.
  return std::string(reinterpret_cast<const char*>(r.data), strnlen(reinterpret_cast<const char*>(r.data), kChunkSize));
}

// Tells two cases apart: an index beyond the table gives the caller's `outside` text, an index
// within it that holds no string gives "(null)". The range is tested before the lookup. The result
// points into the table, so it must be used before the strings change.
const char* NameOr(const Tables& t, uint32_t index, const char* outside) {
  if (index >= t.strings.capacity()) return outside;
  const std::string* s = t.strings.Get(index);
  return s ? s->c_str() : "(null)";
}

std::string Rendering(const Tables& t, const ValueRecord& v) {
  if (v.firstData == 0) return "-EMPTY-";
  std::vector<uint8_t> bytes = ValueBytes(t, v);
  std::string out;
  switch (v.type) {
    case 4: {
      uint32_t n = 0;
      // The lowest byte comes first: 2a 01 00 00 gives 0x0000012a, or 298. Missing bytes count as
      // zero.
      for (size_t i = 0; i < 4 && i < bytes.size(); ++i) n |= uint32_t(bytes[i]) << (8 * i);
      Append(out, "(DWORD):0x%08x = %d", n, int32_t(n));
      break;
    }
    case 3: {
      Append(out, "(BINARY(%u bytes)):", v.length);
      std::string hex;
      size_t i = 0;
      // Each byte adds three characters, so the loop stops after 86 bytes (258 characters); a
      // longer value ends in "...".
      for (; i < bytes.size() && hex.size() < 256; ++i) Append(hex, "%02x ", bytes[i]);
      out += hex;
      if (i < bytes.size()) out += "...";
      break;
    }
    case 1:
      out = "(STRING):\"" + std::string(reinterpret_cast<const char*>(bytes.data()), strnlen(reinterpret_cast<const char*>(bytes.data()), bytes.size())) + "\"";
      break;
    default:
      out = "ERROR! Invalid Type";
  }
  return out;
}

// Lists the key's values, then goes down into each child before its next sibling, four spaces
// deeper per level. The tables may be damaged when this runs, so each walk has a bound of its own.
void TreeKey(const Tables& t, uint32_t key, const std::string& indent, std::string& out, uint32_t depth) {
  Append(out, "%sValues:\n", indent.c_str());
  std::vector<uint32_t> values;
  ValueList(t, key, &values);
  if (values.empty()) Append(out, "%s    NONE\n", indent.c_str());
  for (uint32_t v : values) {
    Append(out, "%s    %s %s\n", indent.c_str(), NameOr(t, t.values[v].name, "(null)"), Rendering(t, t.values[v]).c_str());
  }
  // Ends the walk when the sibling links form a ring: a true list cannot have more members than
  // the table has records.
  uint32_t steps = 0;
  for (uint32_t c = t.keys[key].firstChild; t.keys.InUse(c) && steps < t.keys.capacity();
       c = t.keys[c].nextSibling, ++steps) {
    out += "\nKey: ";
    std::vector<uint32_t> path;
    // Climbs from the child to the root and prints the names in reverse, so a key b below a gives
    // "/a/b", with the root left out. The size test stops a ring of parent links.
    for (uint32_t p = c; p != kRootKey && t.keys.InUse(p) && path.size() < t.keys.capacity(); p = t.keys[p].parent) {
      path.push_back(p);
    }
    for (auto it = path.rbegin(); it != path.rend(); ++it) Append(out, "/%s", NameOr(t, t.keys[*it].name, "(null)"));
    out += "\n";
    // A tree cannot be deeper than its number of keys, so reaching that depth means the child
    // links loop. Such a child is reported and not entered, and the walk goes on with its sibling.
    if (t.strings.Get(t.keys[c].name) == nullptr || depth >= t.keys.capacity()) {
      Append(out, "%sERROR! Could not Open Key\n", indent.c_str());
      continue;
    }
    TreeKey(t, c, indent + "    ", out, depth + 1);
  }
}

}  // namespace
}  // namespace kor::config

using namespace kor::config;

// Only reads the tables. The result tells whether the report was written, not whether errors were
// found: those are in its text. It uses the current dump number without raising it, so a second
// check before the next raw dump replaces the first.
LONG DbCheckDump(const char* dir) {
  if (DbOpenDatabase() != 0) return -1;
  DbModule& m = Module();
  const Tables& t = *m.tables;
  std::string out;
  Append(out, "Starting Database Check at %s\n", Now().c_str());
  int deleteOnClose = 0, nullStrings = 0, keyNameErrors = 0, valueNameErrors = 0, valueDataErrors = 0;
  int recursiveChild = 0, recursiveSibling = 0, recursiveData = 0;

  out += "Checking Keys\n";
  for (uint32_t k = 1; k < t.keys.capacity(); ++k) {
    if (!t.keys.InUse(k)) continue;
    const KeyRecord& r = t.keys[k];
    if (r.deleteOnClose) ++deleteOnClose;
    // Index 0 or one beyond the table is a name error; an index within the table that holds no
    // string is counted as a null string instead.
    if (r.name == 0 || r.name >= t.strings.capacity()) {
      Append(out, "\tKey Name Error: %u\n", k);
      ++keyNameErrors;
    } else if (t.strings.Get(r.name) == nullptr) {
      Append(out, "\tNull String: %u\n", k);
      ++nullStrings;
    }
    // Finds only a key linked to itself; a ring through two or more keys is not seen by this test.
    if (r.firstChild == k) {
      Append(out, "\tRecursive Child: %u\n", k);
      ++recursiveChild;
    }
    if (r.nextSibling == k) {
      Append(out, "\tRecursive Sibling: %u\n", k);
      ++recursiveSibling;
    }
  }
  out += "----------------------\n";
  out += "Checking Values\n";
  for (uint32_t v = 1; v < t.values.capacity(); ++v) {
    if (!t.values.InUse(v)) continue;
    const ValueRecord& r = t.values[v];
    if (r.name == 0 || r.name >= t.strings.capacity()) {
      Append(out, "\tValue Name Error: %u\n", v);
      ++valueNameErrors;
    } else if (t.strings.Get(r.name) == nullptr) {
      Append(out, "\tNull String: %u\n", v);
      ++nullStrings;
    }
    if (r.firstData == 0) {
      Append(out, "\tValue Data Error: %u\n", v);
      ++valueDataErrors;
    }
  }
  out += "----------------------\n";
  out += "Checking Data\n";
  for (uint32_t d = 1; d < t.data.capacity(); ++d) {
    if (t.data.InUse(d) && t.data[d].next == d) {
      Append(out, "\tRecursive Data: %u\n", d);
      ++recursiveData;
    }
  }
  out += "----------------------\n";
  out += "Database Check Completed\n";
  out += "======== ===== =========\n";
  Append(out, "Keys with Delete When Close set: %d\n", deleteOnClose);
  Append(out, "Null Strings: %d\n", nullStrings);
  Append(out, "Key Name Errors: %d\n", keyNameErrors);
  Append(out, "Value Name Errors: %d\n", valueNameErrors);
  Append(out, "Value Data Errors: %d\n", valueDataErrors);
  Append(out, "Recursive Child Keys: %d\n", recursiveChild);
  Append(out, "Recursive Sibling Keys: %d\n", recursiveSibling);
  Append(out, "Recursive Data values: %d\n\n", recursiveData);
  return WriteDump(dir, "qv_Chk%02d.txt", m.dumpNumber, out);
}

// Raises the dump number, so the check and tree dumps that follow carry the same number as this
// one. The open must come first: a load sets the number back to 0, which makes the first raw dump
// after it 01.
LONG DbRawDump(const char* dir) {
  if (DbOpenDatabase() != 0) return -1;
  DbModule& m = Module();
  const Tables& t = *m.tables;
  ++m.dumpNumber;
  std::string out;
  Append(out, "Formated Raw Dump of Database\n%s\n", Now().c_str());
  Append(out, "Keys: %u   Values: %u   Data: %u   Strings: %u\n\n", t.keys.capacity(), t.values.capacity(),
         t.data.capacity(), t.strings.capacity());

  out += "RootKey:\n";
  out += "Key\tName\t\t\tValue\tSibling\tChild\tDel\n";
  for (uint32_t k = 1; k < t.keys.capacity(); ++k) {
    if (!t.keys.InUse(k)) continue;
    const KeyRecord& r = t.keys[k];
    // Names are padded and cut to 19 characters to keep the columns in line.
    Append(out, "%u:\t%3u-%-19.19s\t%u\t%u\t%u\t%d\n", k, r.name, NameOr(t, r.name, "*****"), r.firstValue,
           r.nextSibling, r.firstChild, r.deleteOnClose);
  }

  out += "\n\nRootValue:\n";
  out += "Val\tName\t\t\tValue\tType\tLength\tData\n";
  for (uint32_t v = 1; v < t.values.capacity(); ++v) {
    if (!t.values.InUse(v)) continue;
    const ValueRecord& r = t.values[v];
    Append(out, "%u:\t%3u-%-19.19s\t%u\t", v, r.name, NameOr(t, r.name, "****"), r.nextValue);
    std::vector<uint8_t> bytes = ValueBytes(t, r);
    switch (r.type) {
      case 0:
      case 3: {
        Append(out, "BINARY\t%u\t%2u-", r.length, r.firstData);
        std::string hex;
        size_t i = 0;
        // Stops after 7 bytes (21 characters), to keep the row short.
        for (; i < bytes.size() && hex.size() <= 19; ++i) Append(hex, "%02x ", bytes[i]);
        out += hex;
        if (i < bytes.size()) out += "...";
        out += "\n";
        break;
      }
      case 1:
        // Shows the first data record only, so a longer string is cut at 32 bytes; the rest is in
        // the data table below. The test keeps a bad link from being followed.
        Append(out, "STRING\t%u\t%2u-\"%s\"\n", r.length, r.firstData,
               t.data.InUse(r.firstData) ? ChunkText(t.data[r.firstData]).c_str() : "");
        break;
      case 4: {
        uint32_t n = 0;
        for (size_t i = 0; i < 4 && i < bytes.size(); ++i) n |= uint32_t(bytes[i]) << (8 * i);
        Append(out, "DWORD\t%u\t%2u-0x%08x\n", r.length, r.firstData, n);
        break;
      }
      default:
        Append(out, "UNKNOWN\t%u\t%2u\n", r.length, r.firstData);
    }
  }

  out += "\n\nRootData:\n";
  out += "data\tlink\tdata\n";
  for (uint32_t d = 1; d < t.data.capacity(); ++d) {
    if (t.data.InUse(d)) Append(out, "%u:\t%u\t\"%s\"\n", d, t.data[d].next, ChunkText(t.data[d]).c_str());
  }

  out += "\n\nStringTable:\n";
  out += "Str\tString\n";
  for (uint32_t s = 1; s < t.strings.capacity(); ++s) {
    if (const std::string* text = t.strings.Get(s)) {
      out += std::to_string(s) + ":\t\"" + *text + "\"\n";
    }
  }
  return WriteDump(dir, "qv_Raw%02d.txt", m.dumpNumber, out);
}

// Dumps the subtree of one key; a key that does not resolve gives -1 and no file.
LONG DbTreeDump(DWORD key, const char* dir) {
  if (DbOpenDatabase() != 0) return -1;
  DbModule& m = Module();
  const Tables& t = *m.tables;
  uint32_t k = ResolveKey(t, key);
  if (k == 0) return -1;
  std::string out;
  Append(out, "maxkey=%u\n", t.keys.capacity());
  Append(out, "maxvalue=%u\n", t.values.capacity());
  Append(out, "maxdata=%u\n", t.data.capacity());
  Append(out, "maxstring=%u\n", t.strings.capacity());
  Append(out, "DumpFileNum=%d\n", m.dumpNumber);
  // The record index the key resolved to, not the handle passed in.
  Append(out, "KeyDumpNum=%u\n", k);
  Append(out, "MAXALLOWEDKEYS=%u\n", kMaxAllowedKeys);
  Append(out, "MAXALLOWEDVALUES=%u\n", kMaxAllowedValues);
  Append(out, "MAXALLOWEDDATA=%u\n", kMaxAllowedData);
  Append(out, "MAXALLOWEDSTRINGS=%u\n", kMaxAllowedStrings);
  Append(out, "MAXALLOWEDSTRINGSIZE=%u\n", kMaxAllowedStringSize);
  Append(out, "KEYLEN=%u\n", kKeyLen);
  Append(out, "VALLEN=%u\n", kValLen);
  Append(out, "DATALEN=%u\n", kDataLen);
  Append(out, "KEYPATHLEN=%u\n", kKeyPathLen);
  out += "Key: /Root\n";
  TreeKey(t, k, "", out, 0);
  return WriteDump(dir, "qv_Reg%02d.txt", m.dumpNumber, out);
}
