/* The examples' one HTTP client: a GET to the engine's local server on
 * 127.0.0.1. Included by each example program. */
#ifndef SPORTSCAST_EXAMPLES_LOOPBACK_GET_H
#define SPORTSCAST_EXAMPLES_LOOPBACK_GET_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

/* One GET on a new connection to the engine; the body, or "" on failure. */
static void get(int port, const char* target, char* body, size_t size) {
  char response[4096];
  size_t length = 0;
  body[0] = '\0';
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  struct timeval timeout = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&address, sizeof address) == 0) {
    char request[256];
    snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", target);
    if (send(fd, request, strlen(request), 0) == (ssize_t)strlen(request)) {
      ssize_t n;
      while (length < sizeof response - 1 && (n = recv(fd, response + length, sizeof response - 1 - length, 0)) > 0)
        length += (size_t)n;
    }
  }
  close(fd);
  response[length] = '\0';
  const char* start = strstr(response, "\r\n\r\n");
  if (start != NULL) snprintf(body, size, "%s", start + 4);
}

#endif
