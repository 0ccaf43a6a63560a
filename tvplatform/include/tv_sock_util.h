/*
 * tv_sock_util.h - ready-made TCP servers and clients by host and service
 * name, whole-buffer reads and writes with a time-out, datagram reception
 * with the destination address, and this host's interfaces, addresses and
 * hardware addresses.
 *
 * Results are 0 or an error number unless a row says otherwise; an out
 * socket is -1 unless the call succeeded. No shared state; any thread.
 */
#ifndef TV_SOCK_UTIL_H
#define TV_SOCK_UTIL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "tv_errno.h"
#include "tv_sock.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds of tv_buf_io. */
enum { TV_BUF_IO_READ = 1, TV_BUF_IO_WRITE = 2 };

/* Bound (SO_REUSEADDR) and listening (backlog 128) on the first address of
 * host (null: any) and service that binds. */
int tv_sock_create_server(const char* host, const char* service, int socktype, int protocol, tv_sock* out);
/* Connected to the first address of host and service that accepts. */
int tv_sock_create_client(const char* host, const char* service, int socktype, int protocol, tv_sock* out);
/* The same, each socket first bound to the IPv4 address local (port 0). */
int tv_sock_create_client2(const char* local, const char* host, const char* service, int socktype,
                           int protocol, tv_sock* out);
/* Each connection attempt waits at most timeout; ETIMEDOUT. A resolver
 * failure returns the resolver's own (negative) code. The socket is
 * blocking again on success. */
int tv_sock_create_client_timeout(const char* host, const char* service, int socktype, int protocol,
                                  tv_sock* out, const struct timeval* timeout);

/* Transfer the whole length; *count is what was transferred. A peer that
 * closes early gives 0 with *count short. With a time-out T > 0 (seconds),
 * the call gives up with ETIMEDOUT after about T seconds of no progress
 * in total; T = 0 never waits (a non-blocking socket ends with EAGAIN, or
 * 0 when something was transferred). */
int tv_buf_read(tv_sock* s, void* buf, uint64_t len, uint64_t* count);
int tv_buf_write(tv_sock* s, const void* buf, uint64_t len, uint64_t* count);
int tv_buf_read_tmout(tv_sock* s, void* buf, uint64_t len, uint64_t* count, int32_t timeout);
int tv_buf_write_tmout(tv_sock* s, const void* buf, uint64_t len, uint64_t* count, int32_t timeout);
int tv_buf_io(int kind, tv_sock* s, void* rbuf, const void* wbuf, uint64_t len, uint64_t* count,
              int32_t timeout);

/* Asks for each received IPv4 datagram's destination address; 0 or -1. */
int tv_sock_set_recvmsg_dstaddr(tv_sock* s);
/* Receives one datagram into buf and writes its destination address as
 * dotted text; 0 or -1. src (may be null) receives the sender. */
int tv_sock_recvmsg_dstaddr(tv_sock* s, int unused, void* buf, size_t len, int flags,
                            struct sockaddr_storage* src, char* text, size_t text_size);

/* Interface that is up and carries the IPv4 address: its name (free() it)
 * and index. ENOTPRESENT when none does. */
int tv_sock_if_addrtoname(const char* addr, char** name);
int tv_sock_if_addrtoindex(const char* addr, unsigned int* index);
int tv_sock_if_addrtonamidx(const char* addr, char** name, unsigned int* index);
/* First interface address that is neither unspecified nor loopback; 1 when
 * there is none. */
int tv_sock_get_1host_ipaddr(struct sockaddr_storage* out);
/* "xx:xx:xx:xx:xx:xx" of the interface that carries addr; EINVAL for an
 * unspecified or loopback address or when no interface carries it. */
int tv_sock_get_mac_addr(tv_sock* s, const struct sockaddr* addr, char* text, size_t size);
/* A TCP port from 10000 to 65535 on which a bind just succeeded; ENOENT
 * after 500 tries. */
int tv_sock_get_random_open_port(uint16_t* port);

#ifdef __cplusplus
}
#endif

#endif /* TV_SOCK_UTIL_H */
