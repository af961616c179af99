// The trust anchors built into the program: DER-encoded root certificates.
// A definitions signature is accepted only when its signer chains to one.
#pragma once

#include <stdint.h>

extern "C" {
extern const unsigned char KorRootCA2[];
extern const uint32_t KorRootCA2Length;
extern const unsigned char KorRootCA3[];
extern const uint32_t KorRootCA3Length;
}
