/* An embedding program that stops the engine while a download's and a
 * play's name look-ups hang, starts the engine again in the same process and
 * runs on past the moment those look-ups end: the stop leaves the stuck
 * transfer and the play's look-up to end by themselves, and when they do
 * they must touch nothing of the engine that the stop took down.
 *
 * No name server is asked: this program's getaddrinfo (which the engine's
 * transfers and its own look-ups call, as the program exports it) holds the
 * first look-up of "stuck.invalid" and of "stuckplay.invalid" until the
 * program lets them go, answers those names as not found at once after
 * that, and hands every other name to the C library.
 *
 *   embed_restart_test <folder for the data directories>
 *
 * Exits 0 when the engine answered throughout. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <ftw.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "engine_api.h"
#include "loopback_get.h"

#define STUCK_NAME "stuck.invalid"
/* "http://stuck.invalid/f.bin" in base64, '=' escaped. */
#define STUCK_URL_BASE64 "aHR0cDovL3N0dWNrLmludmFsaWQvZi5iaW4%3D"
#define STUCK_PLAY_NAME "stuckplay.invalid"
/* "http://stuckplay.invalid/index.m3u8" in base64, '=' escaped. */
#define STUCK_PLAY_BASE64 "aHR0cDovL3N0dWNrcGxheS5pbnZhbGlkL2luZGV4Lm0zdTg%3D"

typedef int (*LookUp)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
static LookUp systemLookUp;

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
/* Per name (the download's, the play's): */
static int heldBefore[2] = {0, 0}; /* the first look-up of the name came */
static int holding[2] = {0, 0};    /* and is held now */
static pid_t heldThread[2] = {0, 0}; /* the thread that asked it */
static int letGo = 0;

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** result) {
  const int which = node == NULL ? -1 : strcmp(node, STUCK_NAME) == 0 ? 0 : strcmp(node, STUCK_PLAY_NAME) == 0 ? 1 : -1;
  if (which < 0) return systemLookUp(node, service, hints, result);
  pthread_mutex_lock(&mutex);
  if (!heldBefore[which]) {
    heldBefore[which] = holding[which] = 1;
    heldThread[which] = gettid();
    pthread_cond_broadcast(&changed);
    while (!letGo) pthread_cond_wait(&changed, &mutex);
    holding[which] = 0;
    pthread_cond_broadcast(&changed);
  }
  pthread_mutex_unlock(&mutex);
  return EAI_NONAME;
}

/* Sends a GET to the engine and leaves its answer unread (a player that
 * waits); the connection, or -1. */
static int ask(int port, const char* target) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char request[512];
  snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target);
  if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0 ||
      send(fd, request, strlen(request), 0) != (ssize_t)strlen(request)) {
    close(fd);
    return -1;
  }
  return fd;
}

/* Waits until *flag reads want, 30 s at most; 1 when it did. */
static int waitFor(const int* flag, int want) {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 30;
  pthread_mutex_lock(&mutex);
  int timedOut = 0;
  while (*flag != want && !timedOut) timedOut = pthread_cond_timedwait(&changed, &mutex, &deadline) == ETIMEDOUT;
  const int reached = *flag == want;
  pthread_mutex_unlock(&mutex);
  return reached;
}

static int start(const char* dataDirectory) {
  char params[1024];
  snprintf(params, sizeof params, "port=0&log_type=0&data_dir=%s", dataDirectory);
  if (engine_start(params, "example.embed-restart") != 2 || engine_port() <= 0) {
    fprintf(stderr, "the engine did not start on %s\n", dataDirectory);
    return 0;
  }
  return 1;
}

static int answers(void) {
  char body[256];
  get(engine_port(), "/state/ok", body, sizeof body);
  if (strcmp(body, "OK") == 0) return 1;
  fprintf(stderr, "state/ok answered \"%s\"\n", body);
  return 0;
}

/* How many threads of this process bear the name of the engine's transfer
 * threads (and of the look-up threads libcurl makes from them), other than
 * the one with that id. */
static int transferThreadsBut(pid_t thread) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == NULL) return -1;
  int count = 0;
  for (struct dirent* entry; (entry = readdir(tasks)) != NULL;) {
    if (entry->d_name[0] == '.' || atoi(entry->d_name) == (int)thread) continue;
    char path[300];
    char name[32] = {0};
    snprintf(path, sizeof path, "/proc/self/task/%s/comm", entry->d_name);
    FILE* comm = fopen(path, "r");
    if (comm == NULL) continue;
    if (fgets(name, sizeof name, comm) != NULL && strncmp(name, "ozm-transfer", 12) == 0) ++count;
    fclose(comm);
  }
  closedir(tasks);
  return count;
}

/* Whether the thread of this process with that id still runs. */
static int runs(pid_t thread) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d", (int)thread);
  struct stat status;
  return stat(path, &status) == 0;
}

static int removeOne(const char* path, const struct stat* status, int kind, struct FTW* walk) {
  (void)status;
  (void)walk;
  return kind == FTW_DP ? rmdir(path) : unlink(path);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <folder for the data directories>\n", argv[0]);
    return 2;
  }
  systemLookUp = (LookUp)dlsym(RTLD_NEXT, "getaddrinfo");
  char first[1024];
  char second[1024];
  snprintf(first, sizeof first, "%s/embed-restart-XXXXXX", argv[1]);
  if (systemLookUp == NULL || mkdtemp(first) == NULL) {
    fprintf(stderr, "cannot set up: %s\n", systemLookUp == NULL ? "no getaddrinfo" : strerror(errno));
    return 1;
  }
  snprintf(second, sizeof second, "%s/again", first);

  if (!start(first)) return 1;
  char body[512];
  get(engine_port(), "/download/add?url=" STUCK_URL_BASE64 "&filepath=f.bin&taskid=stuck", body, sizeof body);
  if (strstr(body, "\"code\":1") == NULL) {
    fprintf(stderr, "the download was not added: %s\n", body);
    engine_stop();
    return 1;
  }
  if (!waitFor(&holding[0], 1)) {
    fprintf(stderr, "the download's look-up did not come\n");
    engine_stop();
    return 1;
  }
  const int player = ask(engine_port(), "/play?enc=base64&url=" STUCK_PLAY_BASE64 "&multi=1");
  if (player < 0 || !waitFor(&holding[1], 1)) {
    fprintf(stderr, "the play's look-up did not come\n");
    engine_stop();
    return 1;
  }
  /* The stop ends the stuck transfer at once, leaving libcurl's look-up
   * thread to end by itself, and leaves the play's look-up at once. */
  engine_stop();
  close(player);
  /* The stuck transfer's own thread has ended: only the look-up thread it
   * left waits on. */
  const time_t stopped = time(NULL) + 30;
  while (transferThreadsBut(heldThread[0]) != 0 && time(NULL) < stopped) usleep(10000);
  if (transferThreadsBut(heldThread[0]) != 0) {
    fprintf(stderr, "the stuck transfer's own thread did not end at the stop\n");
    return 1;
  }
  /* Started again in the same process, on a directory of its own, so that
   * no transfer of its own comes and goes while this one ends. */
  if (!start(second) || !answers()) return 1;
  pthread_mutex_lock(&mutex);
  letGo = 1;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&mutex);
  /* The threads that asked for the held names (the transfer's look-up
   * thread and the play's) end. */
  const time_t deadline = time(NULL) + 30;
  while ((runs(heldThread[0]) || runs(heldThread[1])) && time(NULL) < deadline) usleep(10000);
  const int ended = !runs(heldThread[0]) && !runs(heldThread[1]);
  int ok = ended;
  if (!ended) fprintf(stderr, "the stuck transfer or the play's look-up did not end\n");
  for (int i = 0; i < 5 && ok; ++i) ok = answers();
  engine_stop();
  nftw(first, removeOne, 16, FTW_DEPTH | FTW_PHYS);
  printf("stopped with a stuck transfer and play, started again, ran on past their end: %s\n", ok ? "OK" : "FAILED");
  return ok ? 0 : 1;
}
