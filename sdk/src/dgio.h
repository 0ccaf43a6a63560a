/*
 * dgio.h - the datagram endpoint's address helpers.
 *
 * Pure functions over caller-owned socket addresses; any thread. Address
 * texts come from options and configuration.
 */
#ifndef QUIBIO_DGIO_H
#define QUIBIO_DGIO_H

#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Parses text into addr, using addr's family as a hint (0: IPv4, then
 * IPv6; "0" is the IPv4 wildcard; AF_UNIX takes the text as path). The
 * port is left as it was. 0, EINVAL, ENOMEM. */
int tv_sockaddr_set_addr(struct sockaddr_storage *addr, const char *text);

#ifdef __cplusplus
}
#endif

#endif
