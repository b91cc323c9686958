// bulk_get: a client for large files that costs little per byte, so that
// the server, not the client, bounds the rate. wrk reads 8 KiB per call and
// takes a whole core at about 1.5 GB/s over loopback; this one reads up to
// 1 MiB per call, as a browser's network stack reads large bodies.
//
// Usage: bulk_get PORT PATH CONNECTIONS SECONDS
// Each connection (a thread of its own) sends keep-alive GET requests for
// PATH to 127.0.0.1:PORT one after another and reads every response whole.
// Prints one line: requests (completed within SECONDS), body bytes read
// (those of a response cut off at the end included), seconds, errors
// (responses that were not 200, or connections that failed).
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kReadSize = 1 << 20 };

static int port;
static const char* path;
static double deadline;

struct Totals {
  uint64_t requests;
  uint64_t bytes;
  uint64_t errors;
};

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int connectLoopback(void) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_port = htons((uint16_t)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads one response on fd into buffer; adds its body length to *bytes.
// Returns 0 for a whole 200 response, 1 for another whole response, -1
// when the connection failed or the deadline passed midway.
static int readResponse(int fd, char* buffer, uint64_t* bytes) {
  size_t have = 0;
  char* end = NULL;
  while (!end) {
    if (have == kReadSize) return -1;
    ssize_t n = recv(fd, buffer + have, kReadSize - have, 0);
    if (n <= 0) return -1;
    have += (size_t)n;
    end = memmem(buffer, have, "\r\n\r\n", 4);
  }
  *end = '\0';
  const char* length = strcasestr(buffer, "\r\ncontent-length:");
  if (!length) return -1;
  uint64_t left = strtoull(length + 17, NULL, 10);
  const int ok = strncmp(buffer + 9, "200", 3) == 0;
  const size_t body = have - (size_t)(end + 4 - buffer);
  if (body > left) return -1;  // No pipelining: nothing may follow.
  left -= body;
  *bytes += have - (size_t)(end + 4 - buffer);
  while (left > 0) {
    if (now() > deadline) return -1;
    ssize_t n = recv(fd, buffer, left < kReadSize ? left : kReadSize, 0);
    if (n <= 0) return -1;
    left -= (uint64_t)n;
    *bytes += (uint64_t)n;
  }
  return ok ? 0 : 1;
}

static void* runConnection(void* argument) {
  struct Totals* totals = argument;
  char* buffer = malloc(kReadSize);
  char request[512];
  const int requestLength =
      snprintf(request, sizeof request,
               "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n", path, port);
  int fd = connectLoopback();
  while (fd >= 0 && now() < deadline) {
    if (send(fd, request, (size_t)requestLength, MSG_NOSIGNAL) != requestLength)
      break;
    const int result = readResponse(fd, buffer, &totals->bytes);
    if (result < 0) break;
    totals->requests++;
    if (result > 0) totals->errors++;
  }
  if (fd < 0 || now() < deadline) totals->errors++;
  if (fd >= 0) close(fd);
  free(buffer);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: bulk_get PORT PATH CONNECTIONS SECONDS\n");
    return 2;
  }
  port = atoi(argv[1]);
  path = argv[2];
  const int connections = atoi(argv[3]);
  const double seconds = atof(argv[4]);
  if (connections < 1 || connections > 64 || seconds <= 0) return 2;
  pthread_t threads[64];
  struct Totals totals[64] = {{0}};
  const double start = now();
  deadline = start + seconds;
  for (int i = 0; i < connections; i++)
    pthread_create(&threads[i], NULL, runConnection, &totals[i]);
  struct Totals sum = {0};
  for (int i = 0; i < connections; i++) {
    pthread_join(threads[i], NULL);
    sum.requests += totals[i].requests;
    sum.bytes += totals[i].bytes;
    sum.errors += totals[i].errors;
  }
  printf("requests %llu bytes %llu seconds %.3f errors %llu\n",
         (unsigned long long)sum.requests, (unsigned long long)sum.bytes,
         now() - start, (unsigned long long)sum.errors);
  return 0;
}
