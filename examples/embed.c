/* Embedding the engine: start it through its C interface, ask its local
 * server for "/state/ok", stop it. Build against an installed engine with
 *
 *   cc embed.c $(pkg-config --cflags --libs sportscast-engine) -o embed
 *
 * and run it with a data directory of its own: ./embed /tmp/embed-data
 * It prints "state/ok: OK" and exits 0 when the engine answered. */
#include <stdio.h>
#include <string.h>

#include "engine_api.h"
#include "loopback_get.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <data directory>\n", argv[0]);
    return 2;
  }
  char params[1024];
  snprintf(params, sizeof params, "port=0&log_type=0&data_dir=%s", argv[1]);
  if (engine_start(params, "example.embed") != 2 || engine_port() <= 0) {
    fprintf(stderr, "the engine did not start\n");
    engine_stop();
    return 1;
  }
  char body[256];
  get(engine_port(), "/state/ok", body, sizeof body);
  engine_stop();
  printf("state/ok: %s\n", body);
  return strcmp(body, "OK") == 0 ? 0 : 1;
}
