// The main header of an encrypted file as the encryption side writes it, for
// the tests and the fuzz target that build files of their own (the library
// reads headers; it has no writer of its own).
#ifndef TVCRYPTO_TESTS_ENCRYPTED_HEADER_H
#define TVCRYPTO_TESTS_ENCRYPTED_HEADER_H

#include <stdint.h>
#include <string.h>

#include "tvcrypto_dec.h"

inline void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline void PutBe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

// Writes TVCRYPTO_HEADER_SIZE bytes at h: a passphrase-protected file of
// plain_size bytes under es's locked key.
inline void WriteMainHeader(uint8_t* h, uint64_t plain_size, const uint8_t* iv, const uint8_t* salt,
                            const tvcrypto_enc_state& es, int hash_type) {
  PutBe64(h, plain_size);
  memcpy(h + 8, iv, 16);
  memcpy(h + 24, es.locked_key, 16);
  memcpy(h + 40, es.key_check, 16);
  memcpy(h + 56, salt, 16);
  PutBe16(h + 104, static_cast<uint16_t>(hash_type));
  PutBe16(h + 110, 1);
  h[112] = 0x81;
  h[113] = 0x06;
  PutBe16(h + 114, TVCRYPTO_HEADER_SIZE);
  memcpy(h + 116, hash_type == 1 ? tvcrypto_magic_1 : tvcrypto_magic_2, 4);
}

#endif
