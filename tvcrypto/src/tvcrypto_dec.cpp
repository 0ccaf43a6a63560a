// Reading the encrypted file format: finding and checking the blob at the
// end of a file, its side file or a memory buffer, opening the file key,
// and decrypting the body from a file or from memory.
//
// A reading state belongs to one thread at a time. Files and buffers are
// outside input: the record walk checks every length against what is left
// before it reads, so a damaged or hostile blob ends in code 2, never in a
// read outside the buffer.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "tv_log.h"
#include "tvcrypto_dec.h"
#include "tvcrypto_dec_internal.h"

namespace {

// Opens a protected body in three steps: find the blob, get the file key out of it, then build an
// AES context and set the position to zero. The end of a file is read into memory and parsed by
// the same walk that serves buffers, so both share its length checks. Afterwards
// tvcrypto_file_decrypt_some pulls ciphertext from the open file, while tvcrypto_buf_decrypt_some
// is handed it and carries leftovers between calls. Both keep offset plus remaining equal to the
// plaintext size, which tvcrypto_state_set_offset relies on.
constexpr const char kSource[] = "tvcrypto/src/tvcrypto_dec";
// Upper limit for a blob read from a file. Beside the 120-byte header there is room for 310 slots
// of 26 bytes; with more, the walk would run out of bytes before it meets the header.
constexpr uint64_t kTailRead = 8192;
// A record is read from its end: tag byte, kind byte, two length bytes and four magic bytes. The
// length counts the trailer too.
constexpr uint64_t kRecordTrailer = 8;
constexpr uint8_t kTag1 = 0x81;
constexpr uint8_t kTagHeader = 0x06;
constexpr uint8_t kTagSlot = 0x07;
constexpr char kEarMagic[] = "EarMagic";
constexpr uint64_t kEarPreamble = 24;

// Big-endian, so the stored form does not depend on the machine. Eight bytes must be readable at
// p; the callers check that first.
uint64_t be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

bool is_magic(const uint8_t* p) {
  return memcmp(p, tvcrypto_magic_1, 4) == 0 || memcmp(p, tvcrypto_magic_2, 4) == 0;
}

// A main header record at h, with room bytes from h to the buffer's end.
bool is_header(const uint8_t* h, uint64_t room) {
  // The room test comes first, so the fields after it are not read past the buffer. The top bit of
  // the length is masked off: bytes 0x80 0x78 and 0x00 0x78 both mean 120. Offset 112 is where the
  // 8-byte trailer of a 120-byte record starts.
  return room >= TVCRYPTO_HEADER_SIZE && (((h[114] & 0x7F) << 8) | h[115]) == TVCRYPTO_HEADER_SIZE &&
         h[112] == kTag1 && h[113] == kTagHeader && is_magic(h + 116);
}

// Stores the text and hands back code, so a caller can fail in one return statement. st may be
// null. *err is written only with a nonzero system error, so it keeps its old value for a damaged
// blob or a wrong passphrase.
int fail(tvcrypto_state* st, int code, const char* text, int syserr = 0, int* err = nullptr) {
  if (st != nullptr) {
    if (syserr != 0) {
      snprintf(st->error, sizeof(st->error), "%s%s", text, strerror(syserr));
    } else {
      snprintf(st->error, sizeof(st->error), "%s", text);
    }
  }
  if (err != nullptr && syserr != 0) *err = syserr;
  return code;
}

int no_match(tvcrypto_state* st) {
  return fail(st, TVCRYPTO_BAD_PASSPHRASE,
              tvcrypto_fips_mode()
                  ? "Passphrase doesn't match or file was encrypted using out of date software"
                  : "Passphrase doesn't match");
}

// Takes the fields from their fixed offsets without any check; the caller must have made sure that
// 120 bytes are there.
void copy_header(tvcrypto_state* st, const uint8_t* h) {
  st->plain_size = be64(h);
  memcpy(st->iv, h + 8, 16);
  memcpy(st->locked_key, h + 24, 16);
  // The header stores 16 bytes of the check but the field is longer. Clearing it first keeps bytes
  // of an earlier, longer check out of the comparison.
  memset(st->key_check, 0, sizeof(st->key_check));
  memcpy(st->key_check, h + 40, 16);
  memcpy(st->salt, h + 56, 16);
  memcpy(st->key_data, h + 72, 32);
  st->hash_type = be16(h + 104);
  st->value106 = be16(h + 106);
  st->value108 = be16(h + 108);
  st->key_kind = be16(h + 110);
}

// Builds the AES context from st->file_key, so the key must be in place before the call. It is an
// encrypting context although it serves decryption, because CFB-C runs the cipher forwards both
// ways. On failure ctx is null, not half set up.
int make_cipher(tvcrypto_state* st) {
  EVP_CIPHER_CTX_free(st->ctx);
  st->ctx = EVP_CIPHER_CTX_new();
  if (st->ctx == nullptr) return fail(st, TVCRYPTO_NO_MEMORY, "No Mem", ENOMEM);
  if (EVP_EncryptInit_ex(st->ctx, EVP_aes_128_ecb(), nullptr, st->file_key, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(st->ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(st->ctx);
    st->ctx = nullptr;
    return fail(st, TVCRYPTO_NO_MEMORY, "No Mem", ENOMEM);
  }
  return 0;
}

// Puts the position at the start of the body. plain_size and iv must be set before, as remaining
// and work_iv are taken from them.
void reset_reading(tvcrypto_state* st) {
  st->remaining = st->plain_size;
  memcpy(st->work_iv, st->iv, 16);
  st->offset = 0;
  st->held = 0;
  st->delivered = 0;
  st->io_offset = 0;
  st->pending = 0;
}

// Drops what the state holds of a file opened before: an open that fails
// must not leave the old key and position to read the new file with.
void forget_reading(tvcrypto_state* st) {
  EVP_CIPHER_CTX_free(st->ctx);
  st->ctx = nullptr;
  OPENSSL_cleanse(st->file_key, sizeof(st->file_key));
  // Must be zeroed before reset_reading, which copies it to remaining. With nothing remaining, a
  // read after a failed open delivers no bytes.
  st->plain_size = 0;
  reset_reading(st);
  free(st->tail);
  st->tail = nullptr;
  st->tail_len = 0;
}

// The blob at the end of the state's open file.
int blob_of_open_file(tvcrypto_state* st, const char* passphrase, int* err) {
  // Fills st->st, from which tvcrypto_extract_blob takes the file size. It has to be repeated for
  // the side file, or the blob would be looked for at the data file's end.
  if (tv_file_fstat(&st->file, &st->st) != 0) {
    // errno may be 0 here; EIO stands in so that the caller still gets a nonzero system error.
    return fail(st, TVCRYPTO_FILE_ERROR, "Cannot examine file: ", errno != 0 ? errno : EIO, err);
  }
  return tvcrypto_extract_blob(st, passphrase, err);
}

// Tries the blob at the end of the data file first. If that fails for any reason, including a
// passphrase that does not match, the side file gets its chance. On success st->file is the data
// file, whichever of the two held the blob.
int open_with_side_file(const char* passphrase, const char* path, tvcrypto_state* st, int* err) {
  int rc = tv_file_openread(path, &st->file);
  if (rc != 0) return fail(st, TVCRYPTO_FILE_ERROR, "Cannot open file: ", rc, err);
  const int first = blob_of_open_file(st, passphrase, err);
  if (first == 0) return 0;
  // Kept aside because the search in the side file writes to the same error text.
  const std::string first_error = st->error;
  const std::string side = std::string(path) + TVCRYPTO_SIDE_SUFFIX;
  // Search the side file through the same state, the data file set aside.
  st->file2 = st->file;
  // Without a side file the first attempt decides: its code and text are reported, not the failure
  // to open the side file.
  if (tv_file_openread(side.c_str(), &st->file) != 0) {
    st->file = st->file2;
    tv_file_init(&st->file2);
    snprintf(st->error, sizeof(st->error), "%s", first_error.c_str());
    return first;
  }
  rc = blob_of_open_file(st, passphrase, err);
  st->body_end = UINT64_MAX;  // the data file is all body
  tv_file_close(&st->file);
  st->file = st->file2;
  // The handle now sits in st->file alone. Left in both places, it would be closed twice by
  // tvcrypto_file_decrypt_close.
  tv_file_init(&st->file2);
  return rc;
}

}  // namespace

extern "C" {

// The zeroed state has no key, no context and nothing remaining, so it reads as empty until an
// open succeeds. body_end starts without a limit. Release it with tvcrypto_file_decrypt_close.
tvcrypto_state* tvcrypto_file_decrypt_init(void) {
  auto* st = static_cast<tvcrypto_state*>(calloc(1, sizeof(tvcrypto_state)));
  if (st == nullptr) return nullptr;
  tv_file_init(&st->file);
  tv_file_init(&st->file2);
  st->body_end = UINT64_MAX;
  return st;
}

// Walks the records from the end of buf towards the header, noting where locked keys lie, then
// tries the passphrase on them. With a 1,000-byte body, a header and two slots, len is 1,172 and
// left goes 1,146, 1,120, 1,000; the key list becomes 1,146, 1,120 and 1,024, the last being the
// header's own key. *matched is an index into that list.
int tvcrypto_extract_blob_mem_ex(tvcrypto_state* st, const uint8_t* buf, uint64_t len, const char* passphrase,
                                 uint64_t* header_pos, const uint8_t** keys, int* key_count, int* matched,
                                 int* hash_type) {
  // Set before the first return, so a failed call reports no keys and no match. *hash_type is
  // written only when a key opens.
  if (key_count != nullptr) *key_count = 0;
  if (matched != nullptr) *matched = -1;
  if (buf == nullptr || len < TVCRYPTO_HEADER_SIZE)
    return fail(st, TVCRYPTO_NO_BLOB, "Input file is corrupt");
  std::vector<uint64_t> slots;  // positions of locked keys, last slot of the blob first
  uint64_t left = len;
  bool stepped = false;
  bool header_tag = false;
  while (left >= kRecordTrailer && is_magic(buf + left - 4)) {
    const uint8_t* trailer = buf + left - kRecordTrailer;
    const uint64_t rec_len = static_cast<uint64_t>(((trailer[2] & 0x7F) << 8) | trailer[3]);
    // A record shorter than its own trailer would never move the walk.
    if (rec_len > left || rec_len < kRecordTrailer)
      return fail(st, TVCRYPTO_NO_BLOB, "Input file is corrupt");
    left -= rec_len;
    stepped = true;
    // Records of other kinds are stepped over by their length, so the walk can pass kinds it does
    // not know.
    const bool is_slot = trailer[0] == kTag1 && trailer[1] == kTagSlot;
    header_tag = trailer[0] == kTag1 && trailer[1] == kTagHeader;
    if (is_slot) {
      // The locked key is read from the start of the slot, so a shorter record would hand over
      // bytes of its neighbour. Stopping at 1,023 slots leaves one place for the header's key in a
      // caller's array of 1,024.
      if (rec_len < TVCRYPTO_SLOT_SIZE || slots.size() >= TVCRYPTO_MAX_KEY_SLOTS - 1) {
        return fail(st, TVCRYPTO_NO_BLOB, "Input file is corrupt");
      }
      slots.push_back(left);
    }
    if (header_tag || left < 9) break;
  }
  // The buffer does not end in a record at all.
  if (!stepped) return fail(st, TVCRYPTO_NO_BLOB, "Input file is corrupt");
  const uint64_t pos = left;
  if (header_pos != nullptr) *header_pos = pos;
  // Without a state just the position is wanted. The header has not been checked yet at this
  // point, so such a caller must do it, as tvcrypto_get_blob_size does.
  if (st == nullptr) return 0;
  // Check the header before reading its fields: only then are 120 bytes there.
  const uint8_t* h = buf + pos;
  if (!header_tag || !is_header(h, len - pos)) return fail(st, TVCRYPTO_NO_BLOB, "Input file is corrupt");
  copy_header(st, h);
  slots.push_back(pos + 24);
  if (keys != nullptr) {
    for (size_t i = 0; i < slots.size(); ++i) keys[i] = buf + slots[i];
  }
  if (key_count != nullptr) *key_count = static_cast<int>(slots.size());
  // Runs backwards, so the header's own key is tried first and then the slots, beginning with the
  // one next to the header. All of them use the header's salt and key check.
  for (size_t i = slots.size(); i-- > 0;) {
    int type = 0;
    if (file_extract_key_ex(passphrase, st->salt, buf + slots[i], st->key_check, st->file_key, &type) == 0) {
      if (matched != nullptr) *matched = static_cast<int>(i);
      if (hash_type != nullptr) *hash_type = type;
      return 0;
    }
  }
  // Whatever the failed attempts wrote must not stay behind as a key.
  OPENSSL_cleanse(st->file_key, sizeof(st->file_key));
  return no_match(st);
}

int tvcrypto_extract_blob_mem(tvcrypto_state* st, const uint8_t* buf, uint64_t len, const char* passphrase,
                              uint64_t* header_pos, const uint8_t** keys, int* key_count, int* matched) {
  return tvcrypto_extract_blob_mem_ex(st, buf, len, passphrase, header_pos, keys, key_count, matched,
                                      nullptr);
}

// Measures a blob without opening it, so no passphrase is needed. For a header at 1,000 in a
// buffer of 1,172 bytes, *blob_size is 172.
int tvcrypto_get_blob_size(const uint8_t* buf, uint64_t len, uint64_t* blob_size, uint64_t* plain_size) {
  uint64_t pos = 0;
  const int rc =
      tvcrypto_extract_blob_mem_ex(nullptr, buf, len, nullptr, &pos, nullptr, nullptr, nullptr, nullptr);
  if (rc != 0) return rc;
  if (!is_header(buf + pos, len - pos)) return TVCRYPTO_NO_BLOB;
  if (blob_size != nullptr) *blob_size = len - pos;
  if (plain_size != nullptr) *plain_size = be64(buf + pos);
  return 0;
}

// Reads the last 8,192 bytes, or the whole file if it is smaller, and searches them in memory.
// st->st must describe the open file. The file position is left at the end, so body reading needs
// a seek first.
int tvcrypto_extract_blob(tvcrypto_state* st, const char* passphrase, int* err) {
  if (st == nullptr) return TVCRYPTO_BAD_ARGUMENT;
  const uint64_t size = static_cast<uint64_t>(st->st.size);
  if (size < TVCRYPTO_HEADER_SIZE) return fail(st, TVCRYPTO_NO_BLOB, "Input file is corrupt");
  const uint64_t n = std::min(size, kTailRead);
  if (tv_file_seek(&st->file, static_cast<int64_t>(size - n), SEEK_SET) != 0) {
    return fail(st, TVCRYPTO_FILE_ERROR, "Cannot seek in file: ", errno != 0 ? errno : EIO, err);
  }
  uint64_t got = 0;
  while (got < n) {
    size_t count = 0;
    const int rc = tv_file_read(&st->file, st->io + got, static_cast<size_t>(n - got), &count);
    if (rc != 0) return fail(st, TVCRYPTO_FILE_ERROR, "Cannot read file: ", rc, err);
    if (count == 0) break;
    got += count;
  }
  if (got < n) return fail(st, TVCRYPTO_NO_BLOB, "Input file is corrupt");
  // The tail read borrowed the I/O buffer: take what the walk needs first.
  std::vector<uint8_t> tail(st->io, st->io + n);
  // The buffer now holds the file's end, not body data, so nothing in it may be handed out as
  // such.
  st->held = 0;
  st->delivered = 0;
  uint64_t pos = 0;
  const int rc =
      tvcrypto_extract_blob_mem_ex(st, tail.data(), n, passphrase, &pos, nullptr, nullptr, nullptr, nullptr);
  // Turns the position within the tail into one within the file: size 100,000 and pos 8,072 give
  // 91,808 + 8,072 = 99,880, which is 120 bytes before the end.
  st->body_end = size - n + pos;
  return rc;
}

// Can be called again on a used state: the earlier file is closed and its key dropped before the
// new one is looked at. st must come from tvcrypto_file_decrypt_init.
int tvcrypto_file_decrypt_open(const char* passphrase, const char* path, tvcrypto_state* st, int* err) {
  if (st == nullptr || path == nullptr) return TVCRYPTO_BAD_ARGUMENT;
  tv_file_close(&st->file);
  forget_reading(st);
  const int rc = open_with_side_file(passphrase, path, st, err);
  if (rc != 0) return rc;
  const int cipher = make_cipher(st);
  if (cipher != 0) {
    forget_reading(st);
    if (err != nullptr) *err = ENOMEM;
    return cipher;
  }
  reset_reading(st);
  // The blob search left the data file positioned near its end, while the body starts at byte 0.
  if (tv_file_seek(&st->file, 0, SEEK_SET) != 0) {
    const int e = errno != 0 ? errno : EIO;
    forget_reading(st);
    return fail(st, TVCRYPTO_FILE_ERROR, "Cannot seek in file: ", e, err);
  }
  return 0;
}

// Works through one buffer at a time. When all of it has been delivered, the next part of the body
// is read and decrypted, straight into out if it fits, otherwise in place. Later calls then hand
// out the rest. Code 0 with *count 0 is the end.
int tvcrypto_file_decrypt_some(tvcrypto_state* st, uint8_t* out, uint64_t out_size, uint64_t* count) {
  if (count != nullptr) *count = 0;
  if (st == nullptr || out == nullptr || count == nullptr || out_size < TVCRYPTO_UNIT) {
    return fail(st, TVCRYPTO_BAD_ARGUMENT, "Output buffer too small");
  }
  if (st->delivered >= st->held) {
    if (st->remaining == 0) return 0;
    size_t n = 0;
    const int rc = tv_file_read(&st->file, st->io, TVCRYPTO_IO_SIZE, &n);
    if (rc != 0) return fail(st, TVCRYPTO_FILE_ERROR, "Cannot read file", rc);
    // The blob is not body: a size that reaches into it is a short body.
    const uint64_t body_left = st->body_end > st->offset ? st->body_end - st->offset : 0;
    if (n > body_left) n = static_cast<size_t>(body_left);
    // A full buffer is normal in the middle of a body. Anything shorter has to contain all that is
    // still missing, otherwise the file ends too early.
    if (n != TVCRYPTO_IO_SIZE && n < st->remaining) return fail(st, TVCRYPTO_FILE_ERROR, "Read failed");
    const uint64_t take = std::min<uint64_t>(n, st->remaining);  // the rest is the blob
    st->remaining -= take;
    st->held = take;
    st->delivered = 0;
    // The buffer's start is remembered apart from offset, which already moves on to the next read.
    // Decryption needs the start, because the transform depends on the position in the plaintext.
    st->io_offset = st->offset;
    st->offset += take;
  } else if (st->delivered > 0) {
    // What is left here was decrypted in place by an earlier call. It is just copied; decrypting
    // it again would ruin it.
    const uint64_t n = std::min(st->held - st->delivered, out_size);
    memcpy(out, st->io + st->delivered, n);
    st->delivered += n;
    *count = n;
    return 0;
  }
  // The cipher works in 16-byte blocks: 34,465 bytes held are decrypted as 34,480, and the 15
  // extra bytes are not counted.
  const uint64_t rounded = (st->held + 15) / 16 * 16;
  if (out_size >= rounded) {
    file_decrypt_block(st->ctx, st->iv, st->io_offset, st->io, out, static_cast<uint32_t>(rounded));
    // The buffer still holds ciphertext in this case. Marking it as fully delivered makes the next
    // call read on instead of copying from it.
    st->delivered = st->held;
    *count = st->held;
    return 0;
  }
  // The output may hold the plaintext but not its rounding: what lies past
  // held is filler or blob, never plaintext.
  file_decrypt_block(st->ctx, st->iv, st->io_offset, st->io, st->io, static_cast<uint32_t>(rounded));
  const uint64_t n = std::min(out_size, st->held);
  memcpy(out, st->io, n);
  st->delivered = n;
  *count = n;
  return 0;
}

// A seek has to hit the start of a 128-byte unit, since decryption starts afresh there. For a
// plaintext of 1,000 bytes the furthest position is 896. A state opened from memory has no file to
// move, so its caller must supply input from the new position.
int tvcrypto_state_set_offset(tvcrypto_state* st, uint64_t offset) {
  if (st == nullptr) return 1;
  if (offset % TVCRYPTO_UNIT != 0) {
    tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "Crypto seeks can only be to 128 byte boundaries");
    return 1;
  }
  if (offset > st->plain_size) return 1;  // remaining would wrap
  // The sum of remaining and offset is the plaintext size. After reading 1,000 of 1,000 bytes, a
  // seek to 256 gives 0 + 1,000 - 256 = 744.
  st->remaining = st->remaining + st->offset - offset;
  st->offset = offset;
  st->held = 0;  // buffered bytes belong to the old position
  st->delivered = 0;
  st->pending = 0;
  // The file handle is ours, so the file follows here.
  if (tv_file_valid(&st->file) && tv_file_seek(&st->file, static_cast<int64_t>(offset), SEEK_SET) != 0) {
    return 1;
  }
  return 0;
}

// The text belongs to the state: it changes with the next failure and is gone after the close. A
// null state gives an empty string.
const char* tvcrypto_file_decrypt_error(const tvcrypto_state* st) { return st != nullptr ? st->error : ""; }

// Copies key, position and buffered bytes, and gives the copy its own cipher context and tail, so
// both can go on independently. The open files are not taken over: the copy can continue with
// input from memory, but has no file to read.
tvcrypto_state* tvcrypto_file_decrypt_dupe(const tvcrypto_state* st) {
  if (st == nullptr) return nullptr;
  auto* copy = static_cast<tvcrypto_state*>(malloc(sizeof(tvcrypto_state)));
  if (copy == nullptr) return nullptr;
  memcpy(copy, st, sizeof(*copy));
  // These fields must be reset before anything below can fail. The failure paths close the copy,
  // which would otherwise close the original's files and free its context and tail.
  tv_file_init(&copy->file);
  tv_file_init(&copy->file2);
  copy->ctx = nullptr;
  copy->tail = nullptr;
  copy->tail_len = 0;
  if (st->ctx != nullptr) {
    copy->ctx = EVP_CIPHER_CTX_new();
    if (copy->ctx == nullptr || EVP_CIPHER_CTX_copy(copy->ctx, st->ctx) != 1) {
      tvcrypto_file_decrypt_close(&copy);
      return nullptr;
    }
  }
  if (st->tail_len > 0) {
    copy->tail = static_cast<uint8_t*>(malloc(st->tail_len));
    if (copy->tail == nullptr) {
      tvcrypto_file_decrypt_close(&copy);
      return nullptr;
    }
    memcpy(copy->tail, st->tail, st->tail_len);
    copy->tail_len = st->tail_len;
  }
  return copy;
}

// Sets the caller's pointer to null, so a second call does nothing. Files, context and tail are
// released first, because the wipe also clears the handles and pointers. The wipe covers the file
// key and any plaintext in the buffer.
void tvcrypto_file_decrypt_close(tvcrypto_state** st) {
  if (st == nullptr || *st == nullptr) return;
  tvcrypto_state* s = *st;
  free(s->tail);
  EVP_CIPHER_CTX_free(s->ctx);
  tv_file_close(&s->file);
  tv_file_close(&s->file2);
  OPENSSL_cleanse(s, sizeof(*s));
  free(s);
  *st = nullptr;
}

// Runs a normal open with an empty passphrase and looks at how it ends. Access errors keep code 3,
// and other failures become 5. Running out of memory for the state gives 7.
int tvcrypto_file_is_protected(const char* path, int* err) {
  if (path == nullptr) return TVCRYPTO_NOT_PROTECTED;
  tvcrypto_state* st = tvcrypto_file_decrypt_init();
  if (st == nullptr) return TVCRYPTO_NO_MEMORY;
  int rc = open_with_side_file("", path, st, err);
  // A blob that the empty passphrase does not open is still a blob.
  if (rc == TVCRYPTO_BAD_PASSPHRASE) rc = 0;
  if (rc != 0 && rc != TVCRYPTO_FILE_ERROR) rc = TVCRYPTO_NOT_PROTECTED;
  tvcrypto_file_decrypt_close(&st);
  return rc;
}

// Here the header stands at the front, after an optional 24-byte preamble, followed by a 16-bit
// length and the wrapped key. The key is stored in byok, whose service then supplies the file key.
// A failure of that step passes its own code on.
int tvcrypto_extract_byok_blob_mem(tvcrypto_state* st, const uint8_t* buf, uint64_t len, tv_ear_byok* byok,
                                   uint64_t* header_pos) {
  if (st == nullptr || byok == nullptr) return TVCRYPTO_BAD_ARGUMENT;
  if (buf == nullptr || len <= TVCRYPTO_HEADER_SIZE)
    return fail(st, TVCRYPTO_NO_BLOB, "Input file is corrupt");
  uint64_t pos = 0;
  if (len >= kEarPreamble && memcmp(buf, kEarMagic, sizeof(kEarMagic) - 1) == 0) pos = kEarPreamble;
  // Two bytes more than the header, because the length of the wrapped key is read from offset 120.
  if (len < pos + TVCRYPTO_HEADER_SIZE + 2) return fail(st, TVCRYPTO_NO_BLOB, "Input file is corrupt");
  const uint8_t* h = buf + pos;
  if (memcmp(h + 116, tvcrypto_magic_2, 4) != 0 || h[112] != kTag1 || h[113] != kTagHeader ||
      be16(h + 110) != 2) {
    return fail(st, TVCRYPTO_NO_BLOB, "Input file is corrupt");
  }
  const uint64_t wrapped_len = be16(h + 120);
  // 6,144 bytes leave room for the terminating NUL in the 6,145-byte array.
  if (wrapped_len > TVCRYPTO_BYOK_WRAPPED_MAX) return fail(st, TVCRYPTO_NO_BLOB, "Input file is invalid");
  if (len < pos + 122 + wrapped_len) return fail(st, TVCRYPTO_NO_BLOB, "Input file is corrupt");
  OPENSSL_cleanse(byok->wrapped_key, sizeof(byok->wrapped_key));
  memcpy(byok->wrapped_key, h + 122, wrapped_len);
  byok->wrapped_key[wrapped_len] = '\0';
  byok->wrapped_key_len = wrapped_len;
  // The record length must cover header, length field and key together: a wrapped key of 200 bytes
  // needs 322.
  if (static_cast<uint64_t>(((h[114] & 0x7F) << 8) | h[115]) != 122 + wrapped_len) {
    return fail(st, TVCRYPTO_NO_BLOB, "Input file is corrupt");
  }
  copy_header(st, h);
  // In this layout bytes 24 to 55 hold a 32-byte key check, where the passphrase header has its
  // locked key and a 16-byte check. It must follow copy_header, which fills key_check from offset
  // 40.
  memcpy(st->key_check, h + 24, 32);
  if (header_pos != nullptr) *header_pos = pos;
  const int rc = file_byok_blob_extract_key(byok, st->salt, st->key_check, st->hash_type, st->file_key);
  if (rc != 0) return fail(st, rc, "Unable to unwrap file key");
  return 0;
}

// Takes the key from the external service if byok is enabled, and from the passphrase otherwise.
// What the state needs is copied, so buf may be released after the call.
int tvcrypto_buf_decrypt_open(const char* passphrase, tv_ear_byok* byok, const uint8_t* buf, uint64_t len,
                              tvcrypto_state* st) {
  if (st == nullptr) return TVCRYPTO_BAD_ARGUMENT;
  forget_reading(st);
  uint64_t pos = 0;
  int rc;
  if (tv_ear_byok_is_enabled(byok)) {
    rc = tvcrypto_extract_byok_blob_mem(st, buf, len, byok, &pos);
  } else {
    rc = tvcrypto_extract_blob_mem_ex(st, buf, len, passphrase, &pos, nullptr, nullptr, nullptr, nullptr);
  }
  if (rc != 0) return rc;
  rc = make_cipher(st);
  if (rc != 0) {
    forget_reading(st);
    return rc;
  }
  reset_reading(st);
  // Body bytes that came before a trailing blob; an external-key header
  // starts the buffer, so nothing before it is body.
  const uint64_t tail_len = tv_ear_byok_is_enabled(byok) ? 0 : std::min(pos, st->plain_size);
  if (tail_len > 0) {
    st->tail = static_cast<uint8_t*>(malloc(tail_len));
    if (st->tail == nullptr) {
      forget_reading(st);
      return fail(st, TVCRYPTO_NO_MEMORY, "No Mem");
    }
    memcpy(st->tail, buf + pos - tail_len, tail_len);
    st->tail_len = tail_len;
  }
  return 0;
}

// For callers that already have key, IV and size. There is no blob and so no key check: a wrong
// key is not noticed here and shows only in the output. No tail is kept either, so the whole body
// has to be passed to tvcrypto_buf_decrypt_some.
int tvcrypto_buf_decrypt_open_micro(const uint8_t* file_key, const uint8_t* iv, uint64_t plain_size,
                                    tvcrypto_state* st) {
  if (st == nullptr || file_key == nullptr || iv == nullptr) return TVCRYPTO_BAD_ARGUMENT;
  forget_reading(st);
  memcpy(st->file_key, file_key, 16);
  memcpy(st->iv, iv, 16);
  st->plain_size = plain_size;
  if (make_cipher(st) != 0) {
    forget_reading(st);
    return TVCRYPTO_NO_MEMORY;
  }
  reset_reading(st);
  return 0;
}

// Joins the bytes left from the last call with the new input, decrypts whole 128-byte units and
// keeps the rest. With 1,000 bytes in and an out_size of 1,000, 896 come out and 104 stay pending.
// The input is copied before out is written, so the two may overlap.
int tvcrypto_buf_decrypt_some(tvcrypto_state* st, const uint8_t* in, uint64_t in_len, uint8_t* out,
                              uint64_t out_size, uint64_t* count) {
  if (count != nullptr) *count = 0;
  if (st == nullptr || count == nullptr) return TVCRYPTO_BAD_ARGUMENT;
  // After the last byte, more input gives code 8, while a call without input quietly returns 0
  // with *count 0.
  if (st->remaining == 0) return in_len > 0 ? fail(st, TVCRYPTO_EOF, "EOF reached") : 0;
  if (out == nullptr || out_size < TVCRYPTO_UNIT)
    return fail(st, TVCRYPTO_BAD_ARGUMENT, "Output buffer too small");
  std::vector<uint8_t> work(st->io, st->io + st->pending);
  const uint64_t expected = st->remaining - st->pending;  // body bytes not yet given
  uint64_t tail_drop = 0;
  if (in != nullptr && in_len > 0) {
    // Input beyond the end of the plaintext, such as padding or the blob, is ignored.
    const uint64_t n = std::min(in_len, expected);
    // Bytes given now that the kept tail also holds are dropped from it
    // once the input is taken.
    const uint64_t end = st->offset + st->pending + n;
    const uint64_t tail_start = st->plain_size - st->tail_len;
    // With a plaintext of 10,000 and a tail of 2,000 bytes, the tail starts at 8,000. Input that
    // reaches 8,500 makes its first 500 bytes superfluous; left there, they would be decrypted
    // twice.
    if (end > tail_start && st->tail_len > 0) tail_drop = std::min(end - tail_start, st->tail_len);
    work.insert(work.end(), in, in + n);
  } else if (st->tail_len > 0 && st->offset + st->pending == st->plain_size - st->tail_len) {
    // The tail is the body's end: it is input only where the body given so
    // far reaches it. No more of it than one call can decrypt or keep
    // pending: a whole file held in memory is a tail far larger than an
    // output.
    const uint64_t room = out_size / TVCRYPTO_UNIT * TVCRYPTO_UNIT + TVCRYPTO_IO_SIZE - st->pending;
    const uint64_t n = std::min({st->tail_len, expected, room});
    work.insert(work.end(), st->tail, st->tail + n);
    if (n == st->tail_len || n == expected) {
      free(st->tail);
      st->tail = nullptr;
      st->tail_len = 0;
    } else {
      memmove(st->tail, st->tail + n, st->tail_len - n);
      st->tail_len -= n;
    }
  } else if (st->pending == 0) {
    // Nothing pending, no input and no tail that fits here: the call succeeds with *count 0, and
    // the caller has to bring the next part.
    return 0;
  }
  const uint64_t have = work.size();
  uint64_t amount;
  uint64_t span;
  const uint64_t end_span = (st->remaining + 15) / 16 * 16;
  // The last part may end inside a unit, but out must have room for its rounding to 16: 100
  // remaining bytes need 112. If that does not fit, whole units go out now and the end follows in
  // the next call.
  if (have >= st->remaining && end_span <= out_size) {
    amount = st->remaining;
    span = end_span;
  } else {
    amount = std::min(have, out_size) / TVCRYPTO_UNIT * TVCRYPTO_UNIT;
    span = amount;
  }
  // The rest must fit into the I/O buffer. When input is refused here, neither position nor tail
  // has changed, so the call can be repeated with less.
  if (have - amount > TVCRYPTO_IO_SIZE) {
    return fail(st, TVCRYPTO_BAD_ARGUMENT, "Output buffer too small");
  }
  if (tail_drop > 0) {
    memmove(st->tail, st->tail + tail_drop, st->tail_len - tail_drop);
    st->tail_len -= tail_drop;
  }
  // Decryption reads span bytes, which may be up to 15 more than were given; zeros fill the gap.
  work.resize(std::max<uint64_t>(have, span), 0);
  if (span > 0)
    file_decrypt_block(st->ctx, st->iv, st->offset, work.data(), out, static_cast<uint32_t>(span));
  *count = amount;
  // The position moves by what was decrypted, not by what was taken in. The pending bytes lie
  // after offset and are still counted in remaining.
  st->offset += amount;
  st->remaining -= amount;
  st->pending = have - amount;
  memcpy(st->io, work.data() + amount, st->pending);
  return 0;
}

// The size comes from the header or from the caller of the micro open, not from counting decrypted
// bytes, so it is known before the first read.
int tvcrypto_buf_decrypt_true_size(const tvcrypto_state* st, uint64_t* size) {
  if (st == nullptr || size == nullptr) return TVCRYPTO_BAD_ARGUMENT;
  *size = st->plain_size;
  return 0;
}

void tvcrypto_buf_decrypt_close(tvcrypto_state** st) { tvcrypto_file_decrypt_close(st); }

}  // extern "C"
