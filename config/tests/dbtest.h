// Shared fixture of the database tests: each test gets its own directory
// and starts with no tables.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "config/configdb.h"
#include "config/dbfile.h"
#include "testkit/process.h"

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/korcfgdb-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    DbCloseDatabase(false);
    DbSetDirectory(dir_);
    // No file yet: an empty database.
    ASSERT_EQ(DbOpenDatabase(), LONG(ERROR_REGISTRY_CORRUPT));
  }

  // Starts again from an empty directory and an empty database.
  void Fresh() {
    DbCloseDatabase(false);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    ASSERT_EQ(DbOpenDatabase(), LONG(ERROR_REGISTRY_CORRUPT));
  }
  void TearDown() override {
    DbCloseDatabase(false);
    kor::config::SetSaveHook(nullptr);
    std::filesystem::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string Read(const std::string& name) const { return testkit::ReadFile(Path(name)); }
  void Write(const std::string& name, const std::string& bytes) const { testkit::WriteFile(Path(name), bytes, 0600); }
  bool Exists(const std::string& name) const {
    struct stat st {};
    return lstat(Path(name).c_str(), &st) == 0;
  }

  // Reads a string value of a key below the root ("" when missing).
  static std::string Text(const char* path, const char* name) {
    DWORD key = 0;
    if (DbOpenKey(HKEY_LOCAL_MACHINE, path, &key) != 0) return "";
    char buffer[2048] = {};
    DWORD size = sizeof buffer;
    LONG rc = DbQueryValue(key, name, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
    DbCloseKey(key);
    return rc == 0 ? std::string(buffer) : "";
  }
  static LONG SetText(const char* path, const char* name, const std::string& text) {
    DWORD key = 0;
    LONG rc = DbCreateKey(HKEY_LOCAL_MACHINE, path, &key);
    if (rc != 0) return rc;
    rc = DbSetValue(key, name, 0, 1, reinterpret_cast<const BYTE*>(text.c_str()), DWORD(text.size() + 1));
    DbCloseKey(key);
    return rc;
  }
  // Drops the tables and loads the file again.
  static LONG Reload() {
    DbCloseDatabase(false);
    return DbLoadDatabase();
  }

  std::string dir_;
};
