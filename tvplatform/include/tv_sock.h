/*
 * Socket helpers: select sets that remember their highest descriptor, text
 * and binary forms of socket addresses, one call per socket option, closing
 * and modes of descriptors, local socket pairs, and UDP datagrams with
 * arrival timestamps. Everything returns 0 or an error number (the two
 * datagram calls a count or -1 with errno) and never throws. No shared state
 * but a once-per-process log flag; a select set belongs to one thread.
 */
#ifndef TV_SOCK_H
#define TV_SOCK_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int tv_sock; /* -1 when closed */

/* Descriptors of TV_SELECT_FD_LIMIT and above cannot enter a select set. */
#define TV_SELECT_FD_LIMIT FD_SETSIZE

typedef struct tv_select_fdset {
  int32_t max_registered; /* -1 when none */
  int32_t max_ready;      /* -1 when none or after a time-out */
  fd_set registered;
  fd_set ready;
} tv_select_fdset;

typedef struct tv_cidr_addr {
  uint32_t addr;  /* host order */
  uint8_t prefix; /* 0..32 */
  uint64_t mask;  /* low 32 bits: the network mask */
} tv_cidr_addr;

/* Address text flags; 0 means TV_SA_ADDR | TV_SA_PORT. */
enum {
  TV_SA_FAMILY = 0x01,
  TV_SA_ADDR = 0x02,
  TV_SA_PORT = 0x04,
  TV_SA_SCOPE = 0x08,
  TV_SA_QUOTE = 0x40,
};

/* Timer (arrival timestamp) levels of a UDP socket. */
enum { TV_TIMER_LEVEL_KERNEL = 1, TV_TIMER_LEVEL_USER = 2, TV_TIMER_LEVEL_USER2 = 3 };

/* Select sets. */
int tv_select_fd_zero(tv_select_fdset* s);
/* ERANGE (set unchanged) for a negative descriptor or one of 1024 and above:
 * select cannot watch them (use poll). EINVAL for a null set. */
int tv_select_fd_set(int fd, tv_select_fdset* s);
int tv_select_fd_clr(int fd, tv_select_fdset* s);
int tv_select_fd_isset(int fd, const tv_select_fdset* s);
int tv_select_fd_atidx(int idx, const tv_select_fdset* s);
/* Waits for readiness; timeout null waits without limit. 0 or errno; EINVAL
 * for a null count. */
int tv_select(tv_select_fdset* rd, tv_select_fdset* wr, tv_select_fdset* ex, const struct timeval* timeout,
              int* count);

/* Addresses. */
const char* tv_inet_ntop(int af, const void* src, char* dst, socklen_t size);
int tv_inet_pton(int af, const char* src, void* dst);
int tv_sock_set_port(struct sockaddr* sa, uint16_t port);
/* Appends the address as text at *offset (null = 0); see TV_SA_*. 0, EINVAL,
 * ENOBUFS, EAFNOSUPPORT, ERANGE (nothing written), EBUFFER, errno. */
int tv_sockaddr_str_to(const struct sockaddr* sa, char* buf, size_t size, size_t* offset, int flags);
int tv_sock_get_ipaddrstr(const struct sockaddr* sa, char* buf, size_t size);
int tv_sock_copy_ipaddrstr(const struct sockaddr* sa, char* buf, size_t size, int* is_ipv6);
int tv_sock_store_ipaddr(const char* text, struct sockaddr_storage* out, int* is_ipv6);
int tv_sock_ip6_or_ip4(const char* text, int* is_ipv6);
/* host, host:port, [v6]:port; the first answer of the resolver. */
int tv_sock_resolve_prot_addr(const char* text, int protocol, struct sockaddr_storage* out);
int tv_sock_resolve_addr(const char* text, struct sockaddr_storage* out);
int tv_sockaddr_set_scope_id(struct sockaddr_in6* sa, const char* text);
/* Resolver (getaddrinfo) error code to a system error number. */
int tv_sockaddr_ietferror2errno(int code);
int tv_sock_copy_addr(struct sockaddr_storage* dst, const struct sockaddr* src, int* is_ipv6);
int tv_sock_ipaddr_is_equal(const struct sockaddr* a, const struct sockaddr* b, int* equal);
int tv_sock_addr_is_equal(const struct sockaddr* a, const struct sockaddr* b, int* equal);
int tv_sock_is_null_ipaddr(const struct sockaddr* sa);
int tv_sock_is_loopback_ipaddr(const struct sockaddr* sa);
int tv_sock_is_valid_mcast_addr(const struct sockaddr* sa);
int tv_sock_is_private_network(const struct sockaddr* sa, int* flag);
int tv_sock_is_local_address(const struct sockaddr* sa, int* flag);
int tv_sock_is_local_interface_address(const struct sockaddr* sa, int* flag);
int tv_sock_ip_string_to_cidr_addr(tv_cidr_addr* out, const char* text);
int tv_sock_cidr_str_match(const char* cidr, const char* addr, int* match);
int tv_sock_cidr_int_match(const char* cidr, uint32_t addr, int* match);

/* Descriptors and modes. */
int tv_sock_init(void);
void tv_sock_fini(void);
/* Closes and sets -1; on failure returns errno and leaves *s unchanged. */
int tv_sock_close(tv_sock* s);
int tv_sock_shutdown(tv_sock* s, int how);
int tv_sock_shutdown_rw(tv_sock* s);
int tv_sock_ioctl(tv_sock* s, unsigned long request, void* arg);
int tv_sock_set_nonblocking(tv_sock* s);
int tv_sock_set_blocking(tv_sock* s);
int tv_sock_get_nonblocking(tv_sock* s, int* flags);
int tv_sock_is_nonblocking_safe(void);
int tv_sock_set_flag(tv_sock* s, int level, int option, int value);
int tv_sock_get_flag(tv_sock* s, int level, int option, int* value);
int tv_sock_pair_unix(tv_sock fds[2], int unused);
int tv_sock_pair(tv_sock fds[2]);
int tv_sock_pair_ex(tv_sock fds[2]);
int tv_sock_readv(tv_sock* s, const struct iovec* iov, int count, size_t* bytes);
int tv_sock_writev(tv_sock* s, const struct iovec* iov, int count, size_t* bytes);
int tv_sock_peekv(tv_sock* s, const struct iovec* iov, int count, size_t* bytes);

/* Socket options: set takes a pointer to the value, get receives it. */
int tv_sock_set_reuseaddr(tv_sock* s, const int* v);
int tv_sock_get_reuseaddr(tv_sock* s, int* v);
int tv_sock_set_tcp_keepalive(tv_sock* s, const int* v);
int tv_sock_get_tcp_keepalive(tv_sock* s, int* v);
int tv_sock_set_broadcast(tv_sock* s, const int* v);
int tv_sock_get_broadcast(tv_sock* s, int* v);
int tv_sock_set_timestamp(tv_sock* s, const int* v);
int tv_sock_get_timestamp(tv_sock* s, int* v);
int tv_sock_set_rcvbuf(tv_sock* s, const uint64_t* v);
int tv_sock_get_rcvbuf(tv_sock* s, uint64_t* v);
int tv_sock_set_sndbuf(tv_sock* s, const uint64_t* v);
int tv_sock_get_sndbuf(tv_sock* s, uint64_t* v);
int tv_sock_set_rcvlowat(tv_sock* s, const uint64_t* v);
int tv_sock_get_rcvlowat(tv_sock* s, uint64_t* v);
int tv_sock_set_sndlowat(tv_sock* s, const uint64_t* v);
int tv_sock_get_sndlowat(tv_sock* s, uint64_t* v);
int tv_sock_get_error(tv_sock* s, int* v);
int tv_sock_get_type(tv_sock* s, int* v);
/* Lingering is always switched on. */
int tv_sock_set_linger(tv_sock* s, const uint16_t* seconds);
int tv_sock_get_linger(tv_sock* s, int* seconds);
int tv_sock_set_ip_options(tv_sock* s, const uint32_t* v);
int tv_sock_get_ip_options(tv_sock* s, uint32_t* v);
int tv_sock_set_ip_tos(tv_sock* s, const int* v);
int tv_sock_get_ip_tos(tv_sock* s, int* v);
int tv_sock_set_ip_ttl(tv_sock* s, const int* v);
int tv_sock_get_ip_ttl(tv_sock* s, int* v);
/* Non-zero forbids fragmentation (path-MTU discovery "do"). */
int tv_sock_set_ip_dontfrag(tv_sock* s, const int* v);
int tv_sock_get_ip_dontfrag(tv_sock* s, int* v);
int tv_sock_set_ip_mcast_loop(tv_sock* s, const int* v);
int tv_sock_get_ip_mcast_loop(tv_sock* s, int* v);
int tv_sock_set_ip_mcast_ttl(tv_sock* s, const int* v);
int tv_sock_get_ip_mcast_ttl(tv_sock* s, int* v);
int tv_sock_set_ip_mcast_if(tv_sock* s, const struct in_addr* v);
int tv_sock_get_ip_mcast_if(tv_sock* s, struct in_addr* v);
int tv_sock_add_ip_mcast_membership(tv_sock* s, const struct ip_mreq* v);
int tv_sock_drp_ip_mcast_membership(tv_sock* s, const struct ip_mreq* v);
int tv_sock_mcast_join(tv_sock* s, const char* group, const char* iface);
int tv_sock_mcast_join_source_group(tv_sock* s, const char* group, const char* iface, const char* source);
int tv_sock_set_tcp_nodelay(tv_sock* s, const int* v);
int tv_sock_get_tcp_nodelay(tv_sock* s, int* v);
int tv_sock_get_tcp_inq_size(tv_sock* s, int* v);
/* Not available: logs once and returns -1 every time. */
int tv_sock_set_ip_mtudiscover(tv_sock* s, const int* v);

/* No-ops on this platform; return 0. */
int tv_sock_set_priority(tv_sock* s, const int* v);
int tv_sock_get_priority(tv_sock* s, int* v);
int tv_sock_set_bindtodevice(tv_sock* s, const char* v);
int tv_sock_get_bindtodevice(tv_sock* s, char* v);
int tv_sock_set_ip_pktinfo(tv_sock* s, const int* v);
int tv_sock_get_ip_pktinfo(tv_sock* s, int* v);
int tv_sock_set_ip_rcverr(tv_sock* s, const int* v);
int tv_sock_get_ip_rcverr(tv_sock* s, int* v);
int tv_sock_get_ip_mtudiscover(tv_sock* s, int* v);
int tv_sock_set_tcp_keepcnt(tv_sock* s, const int* v);
int tv_sock_get_tcp_keepcnt(tv_sock* s, int* v);
int tv_sock_set_tcp_keepidl(tv_sock* s, const int* v);
int tv_sock_get_tcp_keepidl(tv_sock* s, int* v);
int tv_sock_set_tcp_keepitvl(tv_sock* s, const int* v);
int tv_sock_get_tcp_keepitvl(tv_sock* s, int* v);
int tv_sock_set_tcp_linger(tv_sock* s, const int* v);
int tv_sock_get_tcp_linger(tv_sock* s, int* v);
int tv_sock_get_tcp_outq_size(tv_sock* s, int* v);

/* UDP with arrival timestamps. */
int tv_sock_timer_level(tv_sock* s, int* level);
/* The byte count, or -1 (errno set on a system failure). */
ssize_t tv_sock_send_udp_ts(tv_sock* s, const void* data, int len, int flags, const struct sockaddr* dest,
                            int level);
ssize_t tv_sock_recv_udp_ts(tv_sock* s, void* buf, int size, int flags, struct sockaddr_storage* src,
                            int level, struct timeval* arrival);
/* The kernel's arrival stamp of a message received with SO_TIMESTAMP on:
 * 0 when its first control message is one time-of-day stamp (copied to
 * out), else ENOENT. */
int tv_sock_msg_timestamp(const struct msghdr* m, struct timeval* out);

#ifdef __cplusplus
}
#endif

#endif
