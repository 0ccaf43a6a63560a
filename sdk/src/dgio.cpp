/*
 * dgio.cpp - the datagram endpoint's address parsing.
 *
 * No state; any thread. The texts come from the application's options and
 * configuration.
 */
#include "dgio.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tv_sock.h"

extern "C" {

int tv_sockaddr_set_addr(struct sockaddr_storage *addr, const char *text)
{
    if (!addr || !text)
        return EINVAL;
    const int fam = addr->ss_family;
    if (fam == AF_UNIX) {
        auto *un = reinterpret_cast<sockaddr_un *>(addr);
        size_t n = strnlen(text, 104);
        memcpy(un->sun_path, text, n);
        un->sun_path[n] = '\0';
        return 0;
    }
    if (fam != AF_UNSPEC && fam != AF_INET && fam != AF_INET6)
        return EINVAL;
    if (fam == AF_UNSPEC || fam == AF_INET) {
        auto *in = reinterpret_cast<sockaddr_in *>(addr);
        if (strcmp(text, "0") == 0) {
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_ANY);
            return 0;
        }
        in_addr a;
        if (tv_inet_pton(AF_INET, text, &a) == 1) {
            in->sin_family = AF_INET;
            in->sin_addr = a;
            return 0;
        }
        if (fam == AF_INET)
            return EINVAL;
    }
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(addr);
    in6_addr a6;
    if (tv_inet_pton(AF_INET6, text, &a6) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = a6;
        return 0;
    }
    // A scoped literal (fe80::1%eth0) parses without its scope.
    if (const char *pct = strchr(text, '%')) {
        std::string bare;
        try {
            bare.assign(text, static_cast<size_t>(pct - text));
        } catch (...) {
            return ENOMEM;
        }
        if (tv_inet_pton(AF_INET6, bare.c_str(), &a6) == 1) {
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = a6;
            return 0;
        }
    }
    return EINVAL;
}

} // extern "C"
