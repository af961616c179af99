// Reads a fuzzed registry file through every read call of the registry
// emulation and the profile reader beneath it.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "definitions/compat/profile.h"
#include "definitions/compat/winreg.h"
#include "testkit/fuzz/memoryscratch.h"

using namespace defcompat;

namespace {

// Feeds each fuzz input to the profile calls and then to the registry calls through one scratch
// file on disk. The entry point writes the bytes out and sets that file as the registry path
// before any read, so both layers parse the same content. It queries each listed section, then
// walks the keys down from HKEY_LOCAL_MACHINE. The scratch path is worked out once and reused, so
// each input overwrites the one before.
const std::string& ScratchFile() {
  static const std::string path = [] {
    std::string name = fuzzkit::MemoryScratch("winreg_fuzz") + "/scratch";
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    return name;
  }();
  return path;
}

void WalkKey(HKEY key, int depth) {
  char name[256];
  unsigned char data[256];
  DWORD subkeys = 0, values = 0;
  RegQueryInfoKey(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                  nullptr);
  for (DWORD i = 0; i < 64; ++i) {
    // Both sizes go in by pointer and may come back changed, so they are set afresh for each
    // index.
    DWORD nameSize = 7, type = 0, dataSize = 3;  // small buffers: cut names and texts
    if (RegEnumValue(key, i, name, &nameSize, nullptr, &type, data, &dataSize) != kRegOk) break;
    DWORD size = sizeof data;
    RegQueryValueEx(key, name, nullptr, &type, data, &size);
  }
  DWORD size = sizeof data, type = 0;
  RegQueryValueEx(key, nullptr, nullptr, &type, data, &size);
  for (DWORD i = 0; i < 64; ++i) {
    if (RegEnumKey(key, i, name, sizeof name) != kRegOk) break;
    HKEY child = nullptr;
    // The root is walked at depth 0, so keys at depth 3 are listed but their children are not
    // opened. This bounds the recursion.
    if (depth < 3 && RegOpenKeyEx(key, name, 0, 0, &child) == kRegOk) {
      WalkKey(child, depth + 1);
      RegCloseKey(child);
    }
    LONG textSize = 16;
    char text[16];
    RegQueryValue(key, name, text, &textSize);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string& file = ScratchFile();
  FILE* out = fopen(file.c_str(), "wb");
  if (out == nullptr) return 0;
  fwrite(bytes, 1, size, out);
  fclose(out);
  SetRegistryFilePath(file.c_str());

  char buffer[512];
  DWORD n = GetPrivateProfileSectionNames(buffer, sizeof buffer, file.c_str());
  for (const char* section = buffer; section < buffer + n && *section != '\0'; section += strlen(section) + 1) {
    char entries[512];
    GetPrivateProfileSection(section, entries, sizeof entries, file.c_str());
    // Size 9 leaves room for eight characters and the NUL, so a longer value of k is cut by
    // CopyBounded.
    GetPrivateProfileString(section, "k", "", entries, 9, file.c_str());
    GetPrivateProfileInt(section, "v", 3, file.c_str());
  }
  WalkKey(HKEY_LOCAL_MACHINE, 0);
  return 0;
}
