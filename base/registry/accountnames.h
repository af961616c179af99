// The user and domain names of an account record (Sid): read for logs and
// alerts, and stored into a record as text.
#pragma once

#include "base/text/account.h"
#include "base/platform/wintypes.h"

// The scanning daemon's account functions, which the names are taken from:
// its own identity, and the names behind a record that identifies an
// account. The daemon installs them at start-up; without them the own
// identity is unknown and a looked-up account has no user name.
struct AccountLookup {
  // Fills the record with the daemon's own identity; non-zero on success.
  int (*initServiceSid)(Sid* record);
  // The account's user and domain names; 0 on success. The lengths are the
  // buffer sizes on entry.
  int (*lookupAccountSid)(const char* system, Sid* record, char* name, DWORD* nameLength, char* domain,
                          DWORD* domainLength);
};
void SetAccountLookup(const AccountLookup& lookup);

// Stores user, byte 01 and domain (each cut to 47 characters) as the
// record's text and marks it as text: 0, or 87 for a null record.
DWORD SetUserIdentityNames(Sid* record, const char* user, const char* domain);

// A record that identifies an account is turned into the text form with its
// names; a null record or one already in text form is left alone. 0.
DWORD UserIdentityToText(Sid* record);

// The names of a record (null: the daemon's own identity) into the buffers
// that are given (each emptied first): user and domain of kSidNameBufferSize
// bytes, extra of kSidExtraBufferSize bytes. For a looked-up account the
// domain is this computer's name.
void GetUserAndDomain(const Sid* record, char* user, char* domain);
void GetUserIdentityNames(const Sid* record, char* user, char* domain, char* extra);
