/* The boot test's flood: CONNECTIONS keep-alive connections to 127.0.0.1:PORT
 * each sending `GET PATH` without a token, one request after the answer to
 * the last, for SECONDS (and at most 50 million requests in all); a connection
 * that the server closes is opened again. Prints the figures on one line:
 *
 *   flood: REQUESTS answers in SECONDS s over CONNECTIONS connections (RECONNECTS reconnects)
 *
 *   flood PORT CONNECTIONS SECONDS [PATH]
 *
 * curl, one process a request, sends far too few for a flood; this is the
 * few lines of a client that keeps the server busy. Plain HTTP only. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kMaxRequests = 50 * 1000 * 1000, kMaxConnections = 64 };

static int port;
static double seconds;
static char request[256];
static atomic_long answers;
static atomic_long reconnects;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int connect_loopback(void) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  struct timeval timeout = {.tv_sec = 2};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/* Reads one whole answer (head, then Content-Length bytes of body); 0 when
 * it came, -1 when the connection ended or broke first. */
static int read_answer(int fd) {
  char buf[4096];
  size_t have = 0;
  for (;;) {
    ssize_t n = read(fd, buf + have, sizeof buf - 1 - have);
    if (n <= 0) return -1;
    have += (size_t)n;
    buf[have] = '\0';
    char *end = strstr(buf, "\r\n\r\n");
    if (end == NULL) {
      if (have == sizeof buf - 1) return -1;
      continue;
    }
    size_t head = (size_t)(end - buf) + 4;
    char *cl = strcasestr(buf, "\r\nContent-Length:");
    size_t body = cl != NULL && cl < end ? strtoul(cl + 17, NULL, 10) : 0;
    if (head + body > sizeof buf - 1) return -1;
    while (have < head + body) {
      n = read(fd, buf + have, head + body - have);
      if (n <= 0) return -1;
      have += (size_t)n;
    }
    return 0;
  }
}

static void *connection(void *unused) {
  (void)unused;
  double deadline = now() + seconds;
  size_t len = strlen(request);
  int fd = -1;
  while (now() < deadline && atomic_load(&answers) < kMaxRequests) {
    if (fd < 0) {
      fd = connect_loopback();
      if (fd < 0) {
        usleep(10000);
        continue;
      }
    }
    if (write(fd, request, len) != (ssize_t)len || read_answer(fd) != 0) {
      close(fd);
      fd = -1;
      atomic_fetch_add(&reconnects, 1);
      continue;
    }
    atomic_fetch_add(&answers, 1);
  }
  if (fd >= 0) close(fd);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc < 4 || argc > 5) {
    fprintf(stderr, "usage: flood PORT CONNECTIONS SECONDS [PATH]\n");
    return 2;
  }
  port = atoi(argv[1]);
  int connections = atoi(argv[2]);
  seconds = atof(argv[3]);
  if (port <= 0 || port > 65535 || connections < 1 || connections > kMaxConnections ||
      seconds <= 0 || seconds > 60) {
    fprintf(stderr, "flood: port 1-65535, 1-%d connections, 0-60 seconds\n", kMaxConnections);
    return 2;
  }
  snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
           argc == 5 ? argv[4] : "/healthz");
  pthread_t threads[kMaxConnections];
  double start = now();
  for (int i = 0; i < connections; ++i) pthread_create(&threads[i], NULL, connection, NULL);
  for (int i = 0; i < connections; ++i) pthread_join(threads[i], NULL);
  printf("flood: %ld answers in %.1f s over %d connections (%ld reconnects)\n",
         atomic_load(&answers), now() - start, connections, atomic_load(&reconnects));
  return 0;
}
