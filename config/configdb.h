// The configuration database module shared by korcfgd and korcfgpop: the
// registry-like store of every setting of the product, kept in memory and
// in "QVREGDB.DAT" with a crash-safe save and an automatic restore.
//
// The module holds process-wide tables and no lock: one thread at a time.
// Every key and value operation loads the database on first use. Keys are
// designated by record index, or by HKEY_LOCAL_MACHINE for the root.
//
// Results are Windows error numbers: 0 success, 2 not found, 14 out of
// memory (also: the database could not be loaded, or a change would make
// the file too large to load again), 87 bad argument, 234 buffer too small,
// 259 no more items, 1009 damaged database, 1010 bad key, 1020 key has
// subkeys.
#pragma once

#include <string>
#include <vector>

#include "base/platform/wintypes.h"
#include "config/dbtables.h"

// Directory of the database files, ending in "/". The default is the
// product's "/etc/korvalis/bex/". Set it before the first operation.
void DbSetDirectory(const std::string& dir);
const std::string& DbDirectory();

// 0 when the tables are present, otherwise DbLoadDatabase's result.
LONG DbOpenDatabase();
// 0 loaded (the database file, or its newest good copy put in its place);
// 14 out of memory; 1015 no database file and no copy at all: an empty
// database was started; 1009 no good file: the database file is damaged (or
// unreadable) or missing, and every copy ("QVREGDB.SAV", "QVREGDB.BAK") is
// damaged or missing; nothing is moved or replaced, and an empty database
// is held. A damaged database file is set aside under a numbered name only
// when a good copy takes its place.
LONG DbLoadDatabase();

// What the last load found, for the messages of its programs.
struct DbLoadReport {
  struct Refusal {
    std::string file;   // the file's full path
    std::string cause;  // why it was not loaded, in words
    bool missing;       // it does not exist
  };
  std::vector<Refusal> refused;  // every file tried and refused, in order
  bool databaseMissing = false;  // "QVREGDB.DAT" did not exist
  std::string loadedCopy;        // the copy loaded in its place, or empty
  std::string setAside;          // where the damaged database was kept, or empty
};
const DbLoadReport& DbLastLoadReport();
// 0 written; -1 nothing changed since the last save; 14 no tables; 1016 the
// write failed and the previous file is still in place.
LONG DbSaveDatabase();
// Marks the database changed; with `save`, closes every key still open and
// saves. Frees the tables in every case (the next operation loads again).
// The save's result (0 without `save`).
LONG DbCloseDatabase(bool save);
// Sets a damaged file aside and puts the saved copy in its place; 0 or -1.
LONG DbRestoreDatabase();
// Copies the database file to "QVREGDB.SAV"; 0 or -1.
LONG DbSaveCopy();

// Opens the key at a backslash-separated path below `base`, creating every
// missing component. A null or empty path opens `base` itself.
LONG DbCreateKey(DWORD base, const char* path, DWORD* key);
LONG DbOpenKey(DWORD base, const char* path, DWORD* key);
// As DbOpenKey; options and access mask are ignored.
LONG DbOpenKeyEx(DWORD base, const char* path, DWORD options, DWORD access, DWORD* key);
LONG DbCloseKey(DWORD key);
// Deletes the direct subkey `name` of `base` (freed at its last close when
// it is still open).
LONG DbDeleteKey(DWORD base, const char* name);
// Deletes a value; its name is compared with letter case.
LONG DbDeleteValue(DWORD key, const char* name);
// Reads a value; a null name stands for "(NAMELESS)". With `data`, `size`
// is the buffer's size in and the value's length out (234 and the length
// when the buffer is smaller); without `data`, `size` receives the length;
// `data` without `size` is 87. Nothing is ever written past `size` bytes.
LONG DbQueryValue(DWORD key, const char* name, DWORD* type, BYTE* data, DWORD* size);
// Writes a value, creating it when missing; a string (type 1) gains a NUL
// when its last byte is not one.
LONG DbSetValue(DWORD key, const char* name, DWORD reserved, DWORD type, const BYTE* data, DWORD length);
// The name of the subkey at `index`; `nameSize` in: the buffer, out: the
// name's length plus 1.
LONG DbEnumKey(DWORD key, DWORD index, char* name, DWORD* nameSize);
// As DbEnumKey with the buffer size by value (the needed size is not told).
LONG DbEnumKeySized(DWORD key, DWORD index, char* name, DWORD nameSize);
// The value at `index`: name (sizes as in DbEnumKey), type and data (as in
// DbQueryValue).
LONG DbEnumValue(DWORD key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved, DWORD* type, BYTE* data,
                 DWORD* dataSize);

// The record of a key, or null (after the same checks as the operations).
// The pointer is good until the next operation that may create keys.
const kor::config::KeyRecord* DbLookupKey(DWORD key);
// Counts a change on the key's semaphore and the subtree semaphores of the key and of
// every ancestor.
void DbNotifyKey(DWORD key);
// The semaphore a watcher of `key` waits on (its subtree semaphore when
// `subtree` is true, else its key semaphore), made on the first request:
// 0, 6 when there is no such key, 1631 when the semaphore cannot be made.
LONG DbWatchKey(DWORD key, bool subtree, int* semId, int* semNumber);

// Diagnostic dumps written into `dir`; 0, or -1 when nothing was written.
LONG DbCheckDump(const char* dir);
LONG DbRawDump(const char* dir);
LONG DbTreeDump(DWORD key, const char* dir);
