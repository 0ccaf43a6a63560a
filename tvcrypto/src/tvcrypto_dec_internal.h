/*
 * The reading state of the encrypted file format, shared by its reading
 * and key sources. Private to the platform library.
 */
#ifndef TVCRYPTO_DEC_INTERNAL_H
#define TVCRYPTO_DEC_INTERNAL_H

#include <stdint.h>

#include "tv_file.h"
#include "tvcrypto_dec.h"

struct tvcrypto_state {
  tv_file file; /* the encrypted file, -1 closed */
  uint8_t file_key[TVCRYPTO_KEY_BYTES];
  EVP_CIPHER_CTX* ctx; /* AES-128-ECB under file_key */
  tv_file file2;       /* side file while it is searched */
  tv_file_stat_t st;   /* of the file the blob came from */
  uint64_t plain_size;
  uint8_t iv[16];
  uint8_t locked_key[16];
  uint8_t key_check[32]; /* 16 bytes, 32 for external keys */
  uint8_t salt[16];
  uint8_t key_data[32]; /* carried, not interpreted */
  int32_t hash_type;
  uint16_t value106;  /* carried, not interpreted */
  uint16_t value108;  /* carried, not interpreted */
  uint16_t key_kind;  /* 1 passphrases, 2 external key */
  uint64_t remaining; /* plaintext bytes still to deliver */
  uint8_t work_iv[16];
  uint64_t offset;                   /* plaintext offset of the next read */
  uint64_t held;                     /* bytes in io */
  uint64_t delivered;                /* bytes of io already handed out */
  uint64_t io_offset;                /* plaintext offset of io[0] */
  uint64_t body_end;                 /* file offset of a blob that ends the file */
  uint8_t io[TVCRYPTO_IO_SIZE + 16]; /* +16: the last block is decrypted whole */
  uint64_t pending;                  /* memory reading: undecrypted bytes in io */
  char error[256];
  uint8_t* tail; /* memory reading: body bytes that came with the blob */
  uint64_t tail_len;
};

/* Whether OpenSSL's default properties ask for FIPS. */
bool tvcrypto_fips_mode(void);

#endif /* TVCRYPTO_DEC_INTERNAL_H */
