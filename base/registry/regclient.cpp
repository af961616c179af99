// The registry calls in their UTF-8 form: each checks its arguments and the
// handle locally, builds one request, exchanges it through the KeyMaster and
// reads the reply.
#include <cstring>

#include "base/registry/regkeymaster.h"
#include "base/registry/registry.h"
#include "base/registry/regnotify.h"

using kor::reg::KeyMaster;
using kor::reg::ReplyData;
using kor::reg::ReplyReader;
using kor::reg::RequestData;

namespace {

// The service can answer success with this value in place of a handle; OpenRequest reports that as
// ERROR_OUTOFMEMORY.
constexpr HKEY kNoHandle = 0xFFFFFFFFu;

// Runs the exchange and reads the leading status word: the exchange's error,
// else the service's status (never 234 for an exchange error, so callers can
// go on after "more data"). `reader` is left after the status word.
LONG Call(const RequestData& request, ReplyData* reply, ReplyReader* reader) {
  uint32_t result = KeyMaster::Instance().Exchange(request, reply);
  // On this path `reader` has not been set to the reply, so callers must look at the result before
  // reading on.
  if (result != ERROR_SUCCESS) return static_cast<LONG>(result);
  *reader = ReplyReader(*reply);
  uint32_t status = 0;
  // A reply too short for its status counts as invalid data, as does a short read in the functions
  // below.
  if (!reader->Word(&status)) return ERROR_INVALID_DATA;
  return static_cast<LONG>(status);
}

// Requests that return a new handle: ops 10, 11 and 24; the handle's path
// is that of `parent` and `subKey`.
LONG OpenRequest(const RequestData& request, PHKEY result, HKEY parent, const char* subKey) {
  ReplyData reply;
  // Built on a reply that is still empty; Call replaces it once the exchange has filled the reply.
  ReplyReader reader(reply);
  if (LONG rc = Call(request, &reply, &reader); rc != ERROR_SUCCESS) return rc;
  uint32_t handle = 0;
  if (!reader.Word(&handle)) return ERROR_INVALID_DATA;
  if (handle == kNoHandle) return ERROR_OUTOFMEMORY;
  if (result) {
    // The handle and its path are recorded before the caller receives the handle. RegCloseKey has
    // them forgotten again.
    KeyMaster::Instance().Record(handle);
    KeyMaster::Instance().RecordPath(handle, parent, subKey);
    *result = handle;
  }
  return ERROR_SUCCESS;
}

// Requests answered by the status alone.
LONG StatusRequest(const RequestData& request) {
  ReplyData reply;
  ReplyReader reader(reply);
  return Call(request, &reply, &reader);
}

// The data part of query and enumeration replies: data-present flag, data
// length and the data bytes. `given` is the caller's length on entry.
LONG TakeData(ReplyReader& reader, LONG status, BYTE* data, DWORD* length, DWORD given) {
  uint32_t present = 0;
  uint32_t size = 0;
  if (!reader.Word(&present) || !reader.Word(&size)) return ERROR_INVALID_DATA;
  const uint8_t* bytes = nullptr;
  // The bytes follow only when the flag is set. Without it the size stands alone, which still
  // tells the caller how much room the value needs.
  if (present && !(bytes = reader.Bytes(size))) return ERROR_INVALID_DATA;
  // Without a length pointer the room in `data` is unknown, so nothing is copied.
  if (length) {
    *length = size;
    // The length returned is the full size even when the data is cut. With room for 4 bytes and a
    // value of 10, 4 bytes are copied, *length becomes 10 and the result is ERROR_MORE_DATA. A
    // null `data` only asks for the size and keeps the service's status.
    if (data && given < size) status = ERROR_MORE_DATA;
    if (present && data) memcpy(data, bytes, given < size ? given : size);
  }
  return status;
}

}  // namespace

LONG RegOpenKeyUtf8(HKEY key, const char* subKey, PHKEY result) {
  KeyMaster& km = KeyMaster::Instance();
  if (!km.IsOpen(key)) return ERROR_INVALID_HANDLE;
  RequestData request(kor::reg::kOpOpenKey);
  // The cookie goes out with the three requests that return a handle; the others in this file send
  // the key without it.
  request.Word(km.Cookie()).Word(key).Name(subKey);
  return OpenRequest(request, result, key, subKey);
}

LONG RegOpenKeyExUtf8(HKEY key, const char* subKey, DWORD options, DWORD access, PHKEY result) {
  KeyMaster& km = KeyMaster::Instance();
  if (!km.IsOpen(key)) return ERROR_INVALID_HANDLE;
  RequestData request(kor::reg::kOpOpenKeyEx);
  // Options and access travel between the key and the name; the reply is handled as for the plain
  // open.
  request.Word(km.Cookie()).Word(key).Word(options).Word(access).Name(subKey);
  return OpenRequest(request, result, key, subKey);
}

LONG RegCreateKeyUtf8(HKEY key, const char* subKey, PHKEY result) {
  KeyMaster& km = KeyMaster::Instance();
  if (!km.IsOpen(key)) return ERROR_INVALID_HANDLE;
  // An empty path names the key itself. That is accepted for the root alone, whose fixed handle is
  // returned without an exchange.
  if (!subKey || !*subKey) {
    if (key != HKEY_LOCAL_MACHINE) return ERROR_BAD_PATHNAME;
    if (result) *result = HKEY_LOCAL_MACHINE;
    return ERROR_SUCCESS;
  }
  RequestData request(kor::reg::kOpCreateKey);
  request.Word(km.Cookie()).Word(key).Name(subKey);
  return OpenRequest(request, result, key, subKey);
}

// The unnamed parameters are ignored, and nothing is stored through the last pointer, so a caller
// cannot learn here whether the key was new.
LONG RegCreateKeyExUtf8(HKEY key, const char* subKey, DWORD, char*, DWORD, DWORD, void*, PHKEY result, DWORD*) {
  // Checked before the handle, so a bad path is reported even for a closed key. Unlike the plain
  // form, an empty path is refused for the root too.
  if (!subKey || !*subKey || *subKey == '\\') return ERROR_BAD_PATHNAME;
  return RegCreateKeyUtf8(key, subKey, result);
}

LONG RegDeleteKeyUtf8(HKEY key, const char* subKey) {
  if (!KeyMaster::Instance().IsOpen(key)) return ERROR_INVALID_HANDLE;
  // Only null is refused here; an empty name is left for the service to judge.
  if (!subKey) return ERROR_INVALID_PARAMETER;
  RequestData request(kor::reg::kOpDeleteKey);
  request.Word(key).Name(subKey);
  return StatusRequest(request);
}

LONG RegDeleteValueUtf8(HKEY key, const char* valueName) {
  if (!KeyMaster::Instance().IsOpen(key)) return ERROR_INVALID_HANDLE;
  RequestData request(kor::reg::kOpDeleteValue);
  request.Word(key).Name(valueName);
  return StatusRequest(request);
}

LONG RegCloseKey(HKEY key) {
  // The root handle is predefined and never given up, so closing it succeeds without a request.
  if (key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
  KeyMaster& km = KeyMaster::Instance();
  if (!km.IsOpen(key)) {
    // A handle of an ended session is gone on the service already.
    km.ForgetPath(key);
    return ERROR_INVALID_HANDLE;
  }
  // Forgotten first, as it is whatever the service answers: a watcher of
  // this process that the close wakes finds its key closed.
  km.Forget(key);
  RequestData request(kor::reg::kOpCloseKey);
  request.Word(key);
  return StatusRequest(request);
}

LONG RegSetValueExUtf8(HKEY key, const char* valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD length) {
  if (!KeyMaster::Instance().IsOpen(key)) return ERROR_INVALID_HANDLE;
  RequestData request(kor::reg::kOpSetValueEx);
  // The flag tells a null pointer from data of length 0, which the length alone cannot do.
  request.Word(key).Word(reserved).Word(type).Word(length).Word(data ? 1 : 0).Name(valueName);
  // Data of length 0 is announced by the flag but adds no bytes to the request.
  if (data && length > 0) request.Bytes(data, length);
  return StatusRequest(request);
}

LONG RegQueryValueExUtf8(HKEY key, const char* valueName, DWORD*, DWORD* type, BYTE* data, DWORD* length) {
  if (!KeyMaster::Instance().IsOpen(key)) return ERROR_INVALID_HANDLE;
  // Kept aside because TakeData overwrites *length with the stored size before it compares the
  // two.
  DWORD given = length ? *length : 0;
  RequestData request(kor::reg::kOpQueryValueEx);
  request.Word(key).Word(data ? 1 : 0).Word(length ? 1 : 0).Word(given).Name(valueName);
  ReplyData reply;
  ReplyReader reader(reply);
  LONG status = Call(request, &reply, &reader);
  // "More data" is not an end: the reply still carries the type and the size the caller needs.
  // After any other error the caller's variables are unchanged.
  if (status != ERROR_SUCCESS && status != LONG(ERROR_MORE_DATA)) return status;
  uint32_t valueType = 0;
  if (!reader.Word(&valueType)) return ERROR_INVALID_DATA;
  // Stored before the data part is read, so the type may be set even when the call then returns
  // ERROR_INVALID_DATA.
  if (type) *type = valueType;
  return TakeData(reader, status, data, length, given);
}

LONG RegEnumValueUtf8(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* dataLength) {
  if (!KeyMaster::Instance().IsOpen(key)) return ERROR_INVALID_HANDLE;
  // `reserved` must be null, and a data buffer needs a length to say how big it is.
  if ((data && !dataLength) || reserved || !name || !nameLength) return ERROR_INVALID_PARAMETER;
  DWORD given = dataLength ? *dataLength : 0;
  RequestData request(kor::reg::kOpEnumValue);
  request.Word(key).Word(index).Word(*nameLength).Word(data ? 1 : 0).Word(dataLength ? 1 : 0).Word(given);
  ReplyData reply;
  ReplyReader reader(reply);
  LONG status = Call(request, &reply, &reader);
  if (status != ERROR_SUCCESS && status != LONG(ERROR_MORE_DATA)) return status;
  uint32_t nameSize = 0;
  uint32_t valueType = 0;
  uint32_t present = 0;
  uint32_t size = 0;
  // The reply gives all four words first, then the name bytes and then the data bytes, so it has
  // to be read in this order.
  if (!reader.Word(&nameSize) || !reader.Word(&valueType) || !reader.Word(&present) || !reader.Word(&size)) {
    return ERROR_INVALID_DATA;
  }
  const uint8_t* nameBytes = reader.Bytes(nameSize);
  const uint8_t* bytes = nullptr;
  // Both parts are located before anything is stored, so a reply that is too short leaves the
  // caller's variables alone.
  if (!nameBytes || (present && !(bytes = reader.Bytes(size)))) return ERROR_INVALID_DATA;
  // The name is cut to the caller's room, and no terminator is added here. *nameLength then
  // becomes the full size: a 20-byte name in an 8-byte buffer stores 8 bytes and reports 20.
  memcpy(name, nameBytes, nameSize < *nameLength ? nameSize : *nameLength);
  *nameLength = nameSize;
  if (type) *type = valueType;
  LONG result = status;
  if (dataLength) {
    *dataLength = size;
    // As in TakeData, data that does not fit turns the result into ERROR_MORE_DATA while the part
    // that fits is still copied.
    if (data && given < size) result = ERROR_MORE_DATA;
    if (present && data) memcpy(data, bytes, given < size ? given : size);
  }
  return result;
}

LONG RegEnumKeyUtf8(HKEY key, DWORD index, char* name, DWORD size) {
  if (!KeyMaster::Instance().IsOpen(key)) return ERROR_INVALID_HANDLE;
  if (!name) return ERROR_INVALID_PARAMETER;
  RequestData request(kor::reg::kOpEnumKey);
  request.Word(key).Word(index).Word(size);
  ReplyData reply;
  ReplyReader reader(reply);
  if (LONG rc = Call(request, &reply, &reader); rc != ERROR_SUCCESS) return rc;
  uint32_t nameSize = 0;
  const uint8_t* bytes = nullptr;
  if (!reader.Word(&nameSize) || !(bytes = reader.Bytes(nameSize))) return ERROR_INVALID_DATA;
  // A buffer of size 0 gets nothing, not even a terminator, and the call still succeeds.
  if (size > 0) {
    DWORD n = nameSize < size ? nameSize : size;
    memcpy(name, bytes, n);
    // A 3-byte name in an 8-byte buffer is terminated at index 3. One of 8 bytes or more keeps its
    // first 7, because the last byte is always set to zero, and the cut is not reported.
    if (n < size) name[n] = 0;
    name[size - 1] = 0;
  }
  return ERROR_SUCCESS;
}

LONG RegEnumKeyExUtf8(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD* reserved, char* className,
                      DWORD* classLength, FILETIME* lastWrite) {
  if (!name || !nameLength || reserved) return ERROR_INVALID_PARAMETER;
  // *nameLength is the buffer size on the way in. On success it becomes the length of the name
  // without its terminator; on failure it is unchanged.
  LONG result = RegEnumKeyUtf8(key, index, name, *nameLength);
  if (result != ERROR_SUCCESS) return result;
  *nameLength = static_cast<DWORD>(strnlen(name, *nameLength));
  // The request asks for neither class nor write time, so both are returned as empty.
  if (className) className[0] = 0;
  if (classLength) *classLength = 0;
  if (lastWrite) *lastWrite = FILETIME{0, 0};
  return ERROR_SUCCESS;
}

namespace {

// Asks the service for the key's change counter; `then` gets the reply's
// semaphore, number word and the session taken before the request.
template <typename Then>
LONG WithKeyCounter(HKEY key, BOOL watchSubtree, DWORD notifyFilter, Then then) {
  KeyMaster& km = KeyMaster::Instance();
  if (!km.IsOpen(key)) return ERROR_INVALID_HANDLE;
  // Taken before the request, so a service that goes away while this thread
  // waits is noticed.
  uint64_t session = km.LiveSession();
  RequestData request(kor::reg::kOpNotifyChangeKeyValue);
  request.Word(key).Word(watchSubtree ? 1 : 0).Word(notifyFilter);
  ReplyData reply;
  ReplyReader reader(reply);
  // `then` runs only after a successful status and a complete reply; an earlier error is returned
  // without it.
  if (LONG rc = Call(request, &reply, &reader); rc != ERROR_SUCCESS) return rc;
  uint32_t semId = 0;
  uint32_t numberWord = 0;
  if (!reader.Word(&semId) || !reader.Word(&numberWord)) return ERROR_INVALID_DATA;
  return static_cast<LONG>(then(semId, numberWord, session));
}

}  // namespace

LONG RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD notifyFilter, HANDLE, BOOL asynchronous) {
  // Asynchronous notification is refused only for an open key. A closed one goes on to
  // WithKeyCounter, which reports ERROR_INVALID_HANDLE, so the bad handle takes precedence. The
  // event handle parameter is ignored.
  if (asynchronous && KeyMaster::Instance().IsOpen(key)) return ERROR_INVALID_PARAMETER;
  return WithKeyCounter(key, watchSubtree, notifyFilter, [key](uint32_t semId, uint32_t numberWord, uint64_t session) {
    // The session goes along with the counter so the wait can tell when the service it asked has
    // gone away.
    return kor::reg::WaitForKeyChange(semId, numberWord, session, key);
  });
}

// Sends the same request as RegNotifyChangeKeyValue but hands the counter to NoteKeyCounter in
// place of waiting on it, so the session is not needed.
LONG RegNoteKeyChanges(HKEY key, BOOL watchSubtree, DWORD notifyFilter) {
  return WithKeyCounter(key, watchSubtree, notifyFilter, [](uint32_t semId, uint32_t numberWord, uint64_t) {
    return kor::reg::NoteKeyCounter(semId, numberWord);
  });
}
