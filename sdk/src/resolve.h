/*
 * resolve.h - name resolution for qio_connect_by_name on a bounded number
 * of resolver threads, so that a call can end at a close or at the
 * library's stop while its resolver still waits for a name server.
 *
 * Any application thread calls it; the resolver threads never see a
 * socket. The name comes from the application.
 */
#ifndef QUIBIO_RESOLVE_H
#define QUIBIO_RESOLVE_H

#include <stddef.h>
#include <sys/socket.h>

/* Resolver threads that may run at once. A resolver that does not answer
 * keeps its place until it answers, whether or not its call is still
 * there; a call that finds every place taken is refused with EAGAIN. */
#define QIO_RESOLVER_THREADS 4

/* Resolves name ("host", "host:port" or "[v6]:port") into *peer on a
 * resolver thread of its own, waiting for the answer in 100-ms steps.
 * Between steps abandoned(arg) is asked; a nonzero result ends the wait
 * with that result, and the late answer is dropped. Returns 0 with *peer
 * filled in, the resolver's error with its text in why[why_size], EAGAIN
 * when QIO_RESOLVER_THREADS resolutions are running or no thread could be
 * started, ENOMEM, or abandoned's result. Without a thread or a place: a
 * null name, an empty host or a port that is not digits for 0..65535 is
 * refused at once (EINVAL but for the null name), a numeric address is
 * answered at once, and a call that abandoned(arg) already ends gets its
 * result. Throws nothing. */
int qio_resolve_name(const char* name, struct sockaddr_storage* peer, char* why, size_t why_size,
                     int (*abandoned)(void* arg), void* arg);

#endif
