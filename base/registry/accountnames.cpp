/*
 * Reads user and domain names out of an account record and stores names into one as text. A record
 * in text form is cut at its separators; any other goes through the installed lookup functions,
 * which are shared by the whole process. UserIdentityToText joins the two directions, reading the
 * names first and then storing them over the same record.
 */
#include "base/registry/accountnames.h"

#include <cstring>

#include "base/text/strings.h"
#include "base/platform/sysinfo.h"

namespace {

AccountLookup accountLookup = {nullptr, nullptr};

// Longest user or domain name kept (the buffers add the zero byte).
constexpr size_t kNameChars = kSidNameBufferSize - 1;

}  // namespace

void SetAccountLookup(const AccountLookup& lookup) { accountLookup = lookup; }

DWORD SetUserIdentityNames(Sid* record, const char* user, const char* domain) {
  if (!record) return ERROR_INVALID_PARAMETER;
  char u[kSidNameBufferSize];
  char d[kSidNameBufferSize];
  // Both names are copied before the record is written, so they may point into the record's own
  // text.
  SafeStrCopy(u, user ? user : "", sizeof(u));
  SafeStrCopy(d, domain ? domain : "", sizeof(d));
  SafeSnprintf(record->text, sizeof(record->text), "%s%c%s", u, kSidDomainSeparator, d);
  record->marker = kSidTextForm;
  return ERROR_SUCCESS;
}

void GetUserIdentityNames(const Sid* record, char* user, char* domain, char* extra) {
  if (user) user[0] = 0;
  if (domain) domain[0] = 0;
  if (extra) extra[0] = 0;
  Sid own;
  if (!record) {
    memset(&own, 0, sizeof(own));
    // Without an own identity the buffers stay empty, as they were set above.
    if (!accountLookup.initServiceSid || !accountLookup.initServiceSid(&own)) return;
    record = &own;
  }
  if (record->marker != kSidTextForm) {
    if (accountLookup.lookupAccountSid) {
      // The lookup takes a writable record, so it gets a copy of the caller's const one.
      Sid copy = *record;
      char name[kSidNameBufferSize] = "";
      char dom[kSidNameBufferSize] = "";
      DWORD nameLength = sizeof(name);
      DWORD domLength = sizeof(dom);
      // If the lookup fails, the user stays empty but the domain is still filled in below.
      if (accountLookup.lookupAccountSid(nullptr, &copy, name, &nameLength, dom, &domLength) == 0) {
        name[kNameChars] = 0;
        if (user) SafeStrCopy(user, name, kSidNameBufferSize);
      }
    }
    if (domain) {
      char host[256];
      DWORD size = sizeof(host);
      if (GetComputerName(host, &size)) SafeStrCopy(domain, host, kSidNameBufferSize);
    }
    return;
  }
  char text[kSidTextSize];
  SafeStrCopy(text, record->text, sizeof(text));
  // The extra part stands last, so it is cut off first; otherwise it would end up in the domain.
  if (char* mark = strchr(text, kSidExtraSeparator)) {
    *mark = 0;
    if (extra) SafeStrCopy(extra, mark + 1, kSidExtraBufferSize);
  }
  char* split = _mbschr(text, static_cast<unsigned char>(kSidDomainSeparator));
  // Without a separator the whole text is the user and the domain stays empty.
  if (split) {
    *split = 0;
    if (domain) SafeStrCopy(domain, split + 1, kSidNameBufferSize);
  }
  if (user) SafeStrCopy(user, text, kSidNameBufferSize);
}

void GetUserAndDomain(const Sid* record, char* user, char* domain) {
  GetUserIdentityNames(record, user, domain, nullptr);
}

DWORD UserIdentityToText(Sid* record) {
  if (!record || record->marker == kSidTextForm) return ERROR_SUCCESS;
  char user[kSidNameBufferSize];
  char domain[kSidNameBufferSize];
  GetUserAndDomain(record, user, domain);
  return SetUserIdentityNames(record, user, domain);
}
