/*
 * platform.h - UDP socket utilities of the transfer library: non-blocking
 * UDP sockets with negotiated buffer sizes, binding within a port range,
 * path-MTU discovery control, and comparing, splitting and resolving
 * socket addresses (our own address type is struct sockaddr_storage, 128
 * bytes; family lengths come from tv_sockaddr_family_len).
 *
 * No shared state; any thread. Address and host texts come from options,
 * configuration and the application.
 */
#ifndef QUIBIO_PLATFORM_H
#define QUIBIO_PLATFORM_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "quib_errno.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Length of a family's socket address: sockaddr_in, sockaddr_in6,
 * sockaddr_un; 0 for any other family. */
socklen_t tv_sockaddr_family_len(int family);
/* IP plus UDP header bytes of a family: 28 IPv4, 48 IPv6, else 0. */
uint32_t tv_sockaddr_hdr_size(int family);
/* The family of the packets that reach addr: AF_INET for an IPv4-mapped
 * IPv6 address (::ffff:a.b.c.d), which an IPv6 socket sends as IPv4;
 * else addr's own family. */
int tv_sockaddr_path_family(const struct sockaddr_storage* addr);

/* A non-blocking UDP socket of family (AF_UNIX, AF_INET, AF_INET6), with
 * address and port reuse when asked and buffers negotiated by _set_buf.
 * 0, or an error recorded in ctx (protocol code 44..48) and returned. */
int tv_dgram_sock(quib_error_ctx* ctx, int* fd, int family, int reuse, int32_t snd_min, int32_t snd_max,
                  int32_t rcv_min, int32_t rcv_max);
/* tv_dgram_sock of addr's family bound within [port, port + range] (addr
 * null: IPv4 any, port 0). 0 or the error recorded in ctx (47 on bind). */
int create_udp_sock(quib_error_ctx* ctx, int* fd, const struct sockaddr_storage* addr, uint16_t range,
                    int reuse, int32_t snd_min, int32_t snd_max, int32_t rcv_min, int32_t rcv_max);
/* Binds fd at addr's port, else the next free one up to port + range.
 * 0, EADDRINUSE when all are taken, EINVAL for a bad family, errno. */
int tv_sock_bind_range(const char* prefix, int fd, const struct sockaddr_storage* addr, uint16_t range);
/* Sets a buffer option to n, halving until the system grants at least half
 * of the current request (or the minimum m when m > 0). The size granted,
 * or a negated error (-ERANGE when it cannot be had). Linux doubles what it
 * is given and caps it at net.core.*mem_max; the FORCE variants are tried
 * first and need CAP_NET_ADMIN. */
long _set_buf(const char* prefix, int fd, int option, int32_t n, int32_t m);

/* Test hook: the socket-option calls _set_buf makes (null: the system's). */
typedef int (*udp_setsockopt_fn)(int, int, int, const void*, socklen_t);
typedef int (*udp_getsockopt_fn)(int, int, int, void*, socklen_t*);
void udp_test_set_sockopt_fns(udp_setsockopt_fn set, udp_getsockopt_fn get);

/* connect with the family's length; EINVAL for null or a bad family. */
int tv_sock_connect(int fd, const struct sockaddr_storage* addr);
/* Local / peer address into a zeroed 128-byte record; 0 or errno. */
int tv_sock_name(int fd, struct sockaddr_storage* addr);
int tv_sock_peer(int fd, struct sockaddr_storage* addr);
/* sendto with addr's family length (unaddressed when addr is null),
 * retried on EINTR. 0 or errno; *sent (may be null) is the count sent. */
int tv_sock_sendto(int fd, const void* data, size_t len, int flags, const struct sockaddr_storage* addr,
                   size_t* sent);
/* Local / peer port in host order for IP families, else 0. */
uint16_t tv_sock_port(int fd);
uint16_t tv_sock_peer_port(int fd);

/* Orders two addresses: family, then address (big-endian), then port;
 * IPv6 flow label and scope are ignored. 0 when equal; -1 for an unknown
 * family. */
int tv_sockaddr_cmp(const struct sockaddr_storage* a, const struct sockaddr_storage* b);
/* Splits "[v6]:port", "host:port" (exactly one colon) or "host" into host
 * and port (port NULL when none). host points into buf[256] or text. */
void _split_host_port(const char* text, const char** host, const char** port, char* buf);
/* Resolves "host[:port]" (family of addr as hint) into addr; on failure a
 * reason in err[size] and the error number. A port is digits for 0..65535,
 * never empty. */
int tv_sockaddr_resolve(char* err, size_t size, struct sockaddr_storage* addr, const char* text);
/* The same checks, errors and texts without asking a name server: a
 * numeric host is resolved into addr (*resolved 1); a host that needs a
 * lookup leaves addr as it was (0, *resolved 0). */
int tv_sockaddr_resolve_numeric(char* err, size_t size, struct sockaddr_storage* addr, const char* text,
                                int* resolved);
/* host[:port] into addr for families 0, AF_INET, AF_INET6; AF_UNIX path. */
int tv_sockaddr_from_str(struct sockaddr_storage* addr, const char* text);
/* False for EINTR, EAGAIN, EMSGSIZE, ECONNRESET, ENOBUFS, ENOTCONN. */
int udp_err_is_irrecoverable(int err);

#ifdef __cplusplus
}
#endif

#endif
