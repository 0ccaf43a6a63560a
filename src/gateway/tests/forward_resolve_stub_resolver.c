// A stand-in for the system resolver, preloaded (LD_PRELOAD) into the
// daemons of the forward resolution tests, so that no name server is asked:
//   one.test   127.0.0.1
//   pair.test  127.0.0.2, then 127.0.0.1
//   slow.test  answers EAI_AGAIN after 4 s, dead<anything>.test after 10 s
//              (the system resolver's 2 x 5 s), hang.test after 60 s, like
//              a name server that takes queries and never answers
//   any other name under .test or .invalid: EAI_NONAME
// Everything else goes to the real getaddrinfo. Answers are laid out as
// glibc's own (one block per entry, no canonical name), so its freeaddrinfo
// frees them. Any thread.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE  // RTLD_NEXT
#endif
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

struct entry {
  struct addrinfo info;
  struct sockaddr_in address;
};

static int EndsWith(const char* text, const char* suffix) {
  const size_t n = strlen(text), m = strlen(suffix);
  return n >= m && strcmp(text + n - m, suffix) == 0;
}

// Entries for `addresses` (a null-terminated list), in order, or EAI_FAMILY
// when the hints ask for IPv6 only.
static int Answer(const char* const* addresses, const char* service, const struct addrinfo* hints,
                  struct addrinfo** result) {
  if (hints && hints->ai_family == AF_INET6) return EAI_FAMILY;
  const unsigned short port = htons((unsigned short)(service ? atoi(service) : 0));
  struct addrinfo** tail = result;
  *result = NULL;
  for (; *addresses; ++addresses) {
    struct entry* e = calloc(1, sizeof *e);
    if (!e) {
      freeaddrinfo(*result);
      return EAI_MEMORY;
    }
    e->address.sin_family = AF_INET;
    e->address.sin_port = port;
    inet_pton(AF_INET, *addresses, &e->address.sin_addr);
    e->info.ai_family = AF_INET;
    e->info.ai_socktype = hints ? hints->ai_socktype : SOCK_STREAM;
    e->info.ai_protocol = hints ? hints->ai_protocol : 0;
    e->info.ai_addrlen = sizeof e->address;
    e->info.ai_addr = (struct sockaddr*)&e->address;
    *tail = &e->info;
    tail = &e->info.ai_next;
  }
  return 0;
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** result) {
  if (node && strcmp(node, "one.test") == 0) {
    static const char* const one[] = {"127.0.0.1", NULL};
    return Answer(one, service, hints, result);
  }
  if (node && strcmp(node, "pair.test") == 0) {
    static const char* const pair[] = {"127.0.0.2", "127.0.0.1", NULL};
    return Answer(pair, service, hints, result);
  }
  const int slow = node && strcmp(node, "slow.test") == 0;
  const int dead = node && strncmp(node, "dead", 4) == 0 && EndsWith(node, ".test");
  if (slow || dead || (node && strcmp(node, "hang.test") == 0)) {
    struct timespec pause = {slow ? 4 : dead ? 10 : 60, 0};
    while (nanosleep(&pause, &pause) != 0) {
    }
    return EAI_AGAIN;
  }
  if (node && (EndsWith(node, ".test") || EndsWith(node, ".invalid"))) return EAI_NONAME;
  getaddrinfo_fn real = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
  return real(node, service, hints, result);
}
