/*
 * Reads the update sources and the proxy from the Tidefetch registry key, decrypting their
 * accounts on the way. The constructor opens or creates the key and leaves it in a handle owned by
 * the caller; the other reads go through that handle, so it must be nonzero first. getTfSources
 * chooses by server type between the built-in list and the numbered TfSource subkeys, which
 * getTfSource reads one at a time. Stored secrets are bound to a key text, the source's name or
 * the proxy's host, so that text is read before them.
 */
#include "tfman/settings/tfregmgr.h"

#include <strings.h>

#include <cstring>
#include <new>

#include "tfman/settings/credential.h"
#include "tfman/settings/rootfile.h"
#include "tfman/settings/tflog.h"

namespace tfman {

namespace {

constexpr char kRegMgrClass[] = "CTfRegMgr";
// Longest text value read: far above any host, URL or stored credential.
constexpr DWORD kMaxTfStringBytes = 64 * 1024;

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  const size_t length = strlen(prefix);
  return text.size() >= length && strncasecmp(text.c_str(), prefix, length) == 0;
}

}  // namespace

// ---- built-in sources ----

TfBuiltinSources TfBuiltinSources::Defaults() {
  return {"tf1.korvalis.invalid", "tf2.korvalis.invalid", "ftp.korvalis.invalid", "korftp1", "Vbnq7Kw4"};
}

// The file's values are laid over Defaults(), so it may name just some of the settings. The lambda
// returns false for a name it does not know, which lets the loader report the line.
TfBuiltinSources TfBuiltinSources::Load(const std::string& path, std::string* error) {
  auto take = [](const std::string& name, const std::string& value, TfBuiltinSources* read) {
    std::string* field = name == "HttpHost1"     ? &read->httpHost1
                         : name == "HttpHost2"   ? &read->httpHost2
                         : name == "FtpHost"     ? &read->ftpHost
                         : name == "FtpUser"     ? &read->ftpUser
                         : name == "FtpPassword" ? &read->ftpPassword
                                                 : nullptr;
    if (field) *field = value;
    return field != nullptr;
  };
  return LoadRootOnlySettings(path, "source list file", "unknown line", Defaults(), take, error);
}

std::vector<TfSourceInfo> TfBuiltinSources::Records() const {
  std::vector<TfSourceInfo> records(3);
  for (int i = 0; i < 2; ++i) {
    const std::string url = "http://" + (i == 0 ? httpHost1 : httpHost2);
    records[i].kind = kTfHttp;
    records[i].url = records[i].name = records[i].description = url;
  }
  records[2].kind = kTfFtp;
  // Only the url carries the port; name and description are the same address without it.
  records[2].url = "ftp://" + ftpHost + ":21/opt/content/onramp";
  records[2].name = records[2].description = "ftp://" + ftpHost + "/opt/content/onramp";
  records[2].userName = ftpUser;
  records[2].password = ftpPassword;
  return records;
}

// "https" must be tried before "http", which is a prefix of it; in the other order HTTPS sources
// would be classed as HTTP.
int32_t ClassifyTfSourceUrl(const std::string& url) {
  if (StartsWithNoCase(url, "https")) return kTfHttps;
  if (StartsWithNoCase(url, "http")) return kTfHttp;
  if (StartsWithNoCase(url, "ftp")) return kTfFtp;
  if (url.compare(0, 2, "\\\\") == 0) return kTfNetworkPath;
  return -1;
}

// ---- the key holder ----

void closeRegKey(HKEY& holder) {
  // Zeroing the caller's handle makes a second call harmless.
  if (holder != 0) {
    RegCloseKey(holder);
    holder = 0;
  }
}

// The holder is kept by reference, so replacing the key here replaces it for each object built on
// the same holder. If neither opening nor creating works, the holder keeps its previous value and
// the failure is only logged.
CTfRegMgr::CTfRegMgr(HKEY& holder) : holder_(holder) {
  HKEY opened = 0;
  LONG error = RegOpenKeyExUtf8(HKEY_LOCAL_MACHINE, kTidefetchKey, 0, 0, &opened);
  if (error == 0) {
    // The old handle is closed before it is overwritten, or it would leak. If that close fails,
    // the newly opened key is still stored, and the code goes on to the create step, which
    // replaces it.
    if (holder_ != 0 && RegCloseKey(holder_) != 0) error = -1;
    holder_ = opened;
    if (error == 0) return;
  }
  TfLog(kTfLogDebug, kRegMgrClass, "%s: Fail to open %s, try to create it.", "CTfRegMgr", kTidefetchKey);
  HKEY created = 0;
  error = RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, kTidefetchKey, &created);
  if (error != 0) {
    TfLog(kTfLogError, kRegMgrClass, "%s: Cannot create %s. err[%d]", "CTfRegMgr", kTidefetchKey, int(error));
    return;
  }
  if (holder_ != 0 && holder_ != created) RegCloseKey(holder_);
  holder_ = created;
}

// Setting the flag also keeps getDefaultTfSources from loading the file over the given list.
void CTfRegMgr::setBuiltinSources(const TfBuiltinSources& builtin) {
  builtin_ = builtin;
  builtinSet_ = true;
}

LONG CTfRegMgr::getStringValue(HKEY& holder, const char* name, std::string* out) {
  out->clear();
  DWORD type = 0, size = 0;
  LONG error = RegQueryValueExUtf8(holder, name, nullptr, &type, nullptr, &size);
  // An error alone does not end the read here: if a size was reported, the second query decides.
  if (error != 0 && size == 0) return error;
  if (size > kMaxTfStringBytes) return kTfNoMemory;
  std::vector<char> buffer;
  try {
    // One byte more than the value keeps the buffer terminated even when the stored text has no
    // NUL. A reported size of 0 still gets a small buffer for the second query.
    buffer.assign(size ? size + 1 : 12, '\0');
  } catch (const std::bad_alloc&) {
    return kTfNoMemory;
  }
  DWORD length = DWORD(buffer.size() - 1);
  error = RegQueryValueExUtf8(holder, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &length);
  if (error != 0) return error;
  // Ends at the first NUL and never beyond the buffer. A stored "pw" with its NUL has size 3, so
  // the buffer is 4 bytes, length is 3 and the result is "pw".
  out->assign(buffer.data(), strnlen(buffer.data(), std::min<size_t>(length, buffer.size() - 1)));
  return 0;
}

// The output is written only on success. Callers rely on this: a default set beforehand survives a
// missing or wrongly typed value.
LONG CTfRegMgr::getDwordValue(HKEY& holder, const char* name, DWORD* out) {
  DWORD type = 0, value = 0, size = sizeof value;
  const LONG error = RegQueryValueExUtf8(holder, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  if (error != 0) return error;
  if (type != REG_DWORD || size != sizeof value) return kTfWrongType;
  *out = value;
  return 0;
}

LONG CTfRegMgr::setPolicyHash(const std::string& hash) {
  return RegSetValueExUtf8(holder_, "Hash", 0, REG_SZ, reinterpret_cast<const BYTE*>(hash.c_str()),
                           DWORD(hash.size() + 1));
}

LONG CTfRegMgr::getPolicyHash(std::string* hash) { return getStringValue(holder_, "Hash", hash); }

bool CTfRegMgr::isHttpProxyEnabled() {
  DWORD mode = 0;
  // A mode that is missing or not a DWORD counts as enabled; only a stored 0 turns the proxy off.
  if (getDwordValue(holder_, "HttpProxyMode", &mode) != 0) return true;
  return mode != 0;
}

int CTfRegMgr::decryptValue(const std::string& keyText, const std::string& stored, std::string* plain) {
  return decryptCredential(CredentialKeyConstants::Process(), keyText, stored, plain);
}

// Host, port and the authentication flag are required, and a failure to read one ends the call.
// Without authentication the account values are not read at all.
int CTfRegMgr::getProxySource(TfProxySource* proxy) {
  *proxy = TfProxySource();
  LONG error = getStringValue(holder_, "HttpProxyHost", &proxy->host);
  if (error != 0) return error;
  error = getStringValue(holder_, "HttpProxyPort", &proxy->port);
  if (error != 0) return error;
  DWORD requireAuth = 0;
  error = getDwordValue(holder_, "HttpProxyRequireAuthentication", &requireAuth);
  if (error != 0) return error;
  if (requireAuth == 0) return 0;
  DWORD authType = 0;
  // A type that cannot be read is logged and does not stop the call; a readable one must be 0.
  if (getDwordValue(holder_, "HttpProxyAuthenticationType", &authType) != 0) {
    TfLog(kTfLogDebug, kRegMgrClass, "%s: cannot get the %s value", "getProxySource", "HttpProxyAuthenticationType");
  } else if (authType != 0) {
    TfLog(kTfLogError, kRegMgrClass, "%s: authType is: %d.", "getProxySource", int(authType));
    return kTfUnsupportedAuth;
  }
  std::string stored;
  // The result may be ignored because getStringValue clears its output first: a missing value is
  // then an empty account field, not an error.
  getStringValue(holder_, "HttpProxyUserName", &stored);
  if (!stored.empty()) {
    const int result = decryptValue(proxy->host, stored, &proxy->userName);
    if (result != 0) {
      TfLog(kTfLogError, kRegMgrClass, "%s: failed to decrypt login.", "getProxySource");
      return result;
    }
  }
  // The same string is reused. The clearing at the start of getStringValue keeps the encrypted
  // user name from being taken for the password when no password is stored.
  getStringValue(holder_, "HttpProxyPassword", &stored);
  if (!stored.empty()) {
    const int result = decryptValue(proxy->host, stored, &proxy->password);
    if (result != 0) {
      TfLog(kTfLogError, kRegMgrClass, "%s: failed to decrypt passwd.", "getProxySource");
      // Without this the caller would be left with a user name and no password after a failure.
      proxy->userName.clear();
      return result;
    }
  }
  return 0;
}

int CTfRegMgr::getDefaultTfSources(std::vector<TfSourceInfo>* sources) {
  if (!builtinSet_) {
    std::string error;
    builtin_ = TfBuiltinSources::Load(TfBuiltinSources::kDefaultFile, &error);
    if (!error.empty()) TfLog(kTfLogError, kRegMgrClass, "%s: %s", "getDefaultTfSources", error.c_str());
    // Set even after a failed load, so the file is tried once per object and the list returned by
    // Load is kept.
    builtinSet_ = true;
  }
  for (TfSourceInfo& record : builtin_.Records()) sources->push_back(std::move(record));
  return 0;
}

int CTfRegMgr::getTfSources(std::vector<TfSourceInfo>* sources) {
  sources->clear();
  // The 2 is neither of the handled types, so an unreadable server type ends in an empty list and
  // 0.
  DWORD serverType = 2;
  getDwordValue(holder_, "TidefetchServerType", &serverType);
  if (serverType == 0) return getDefaultTfSources(sources);
  if (serverType != 1) return 0;
  DWORD count = 0;
  LONG error = getDwordValue(holder_, "TfSourceCount", &count);
  if (error != 0) return error;
  if (count == 0) return 0;
  DWORD trusted = 1;
  error = getDwordValue(holder_, "HttpsTrusted", &trusted);
  if (error != 0) {
    trusted = 1;
    TfLog(kTfLogDebug, kRegMgrClass, "%s: cannot read %s, err: %d", "getTfSources", "HttpsTrusted", int(error));
  }
  std::string ftpMode;
  error = getStringValue(holder_, "FTPMode", &ftpMode);
  if (error != 0) TfLog(kTfLogDebug, kRegMgrClass, "%s: cannot read %s, err: %d", "getTfSources", "FTPMode", int(error));
  int result = 0;
  // The count comes from the policy: the subkeys themselves bound the loop
  // (an index whose subkey is missing ends nothing, but a count far past
  // any real list is not walked).
  const DWORD walked = std::min<DWORD>(count, 4096);
  for (DWORD i = 0; i < walked; ++i) {
    HKEY subkey = 0;
    TfSourceInfo source;
    // Overwritten on each pass, so the function returns the outcome of the last index walked. If
    // TfSource0 fails and TfSource1 reads well, the result is 0 with one source; the other way
    // round it is an error, also with one source.
    result = getTfSource(int(i), &source, subkey);
    closeRegKey(subkey);
    if (result != 0) continue;
    if (source.kind == kTfFtp) source.transportOption = ftpMode;
    else if (source.kind == kTfHttps) source.transportOption = trusted == 1 ? "trusted" : "nontrusted";
    sources->push_back(std::move(source));
  }
  return result;
}

// The subkey is left open for the caller to close, also when a later read fails. Any handle passed
// in is closed first.
int CTfRegMgr::getTfSource(int index, TfSourceInfo* source, HKEY& subkey) {
  if (index < 0) return kTfBadIndex;
  const std::string name = "TfSource" + std::to_string(index);
  closeRegKey(subkey);
  LONG error = RegOpenKeyExUtf8(holder_, name.c_str(), 0, 0, &subkey);
  if (error != 0) {
    subkey = 0;
    return error;
  }
  *source = TfSourceInfo();
  error = getStringValue(subkey, "URL", &source->url);
  if (error != 0) return error;
  const int32_t kind = ClassifyTfSourceUrl(source->url);
  if (kind < 0) return kTfInvalidSource;
  source->kind = kind;
  error = getStringValue(subkey, "Name", &source->name);
  if (error != 0) return error;
  // The description is optional, so its result is dropped; URL, Name and UserName must be
  // readable, though Name and UserName may be empty.
  getStringValue(subkey, "Description", &source->description);
  error = getStringValue(subkey, "UserName", &source->userName);
  if (error != 0) return error;
  std::string encrypted;
  getStringValue(subkey, "EncryptedPassword", &encrypted);
  // The plain password is read only when no encrypted one is stored. If neither exists, the read
  // error is returned and the source is dropped.
  if (encrypted.empty()) return getStringValue(subkey, "Password", &source->password);
  // The source's name is the key text, so renaming a source in the registry makes its stored
  // password undecryptable.
  return decryptValue(source->name, encrypted, &source->password);
}

}  // namespace tfman
