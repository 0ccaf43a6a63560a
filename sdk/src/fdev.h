/*
 * fdev.h - a socket's readiness descriptor: a connected pair of local
 * stream sockets whose application end an event loop watches; the library
 * makes it readable or writable by moving marker bytes through the pair.
 *
 * No lock of its own: callers serialise (the stream adapter's mutex, the
 * listener's socket mutex). The application end may be polled by any
 * thread; nothing is read from outside the process.
 */
#ifndef QUIBIO_FDEV_H
#define QUIBIO_FDEV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FDEV_BUF_SIZE 4096  /* SO_SNDBUF of the application end */
#define FDEV_MARK_SIZE 1024 /* one marker write */

typedef struct fdev_rec {
  int32_t app_fd;   /* handed to the application; -1 when not open */
  int32_t lib_fd;   /* the library's end; -1 when not open */
  int32_t writable; /* 1 while the application end is writable */
  int32_t readable; /* 1 while a readability marker is pending */
} fdev_rec;

/* Both ends -1; marks stay as they are (0 in a zeroed record). */
void fdev_init(fdev_rec* d);
/* Creates the pair; a new descriptor is neither readable nor writable.
 * 0 or the system error of socketpair. */
int fdev_open(fdev_rec* d);
/* Makes the application end readable (one marker). 0, or -1 when the
 * marker could not be written (the mark stays clear). */
int fdev_set_r(fdev_rec* d);
/* Takes the marker back; the mark is clear afterwards in every case.
 * 0 or -1. */
int fdev_clr_r(fdev_rec* d);
/* True while a readability marker is pending. Any thread. */
bool fdev_is_readable(const fdev_rec* d);
/* Drains the library end until the application end polls writable.
 * 0, or -1 when the pair is closed or broken. */
int fdev_set_w(fdev_rec* d);
/* Fills the application end until it no longer polls writable; the mark
 * is clear afterwards in every case. 0 or -1. */
int fdev_clr_w(fdev_rec* d);
/* Closes both ends; nothing when both are -1. */
void fdev_fini(fdev_rec* d);

#ifdef __cplusplus
}
#endif

#endif
