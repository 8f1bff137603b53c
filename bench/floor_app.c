/* floor_app: the start-up floor of the benchmark. Before it answers, it does what any bridge
 * must: it reads the token file named by VELMARIN_TOKEN_PATH and connects to the socket named
 * by VELMARIN_SOCKET_PATH. Then it answers the first line of standard input with a fixed
 * initialize-like result and stays until its input ends. Plain C and libc, so the time from
 * spawning it to its answer is what starting a process and that work cost, nothing more. */
#define _POSIX_C_SOURCE 200809L  /* O_CLOEXEC and the sockets, also under strict C11 */

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int fail(const char* what) {
  perror(what);
  return 1;
}

/* Reads the token file to its end, as the bridge checks it at start, then wipes it. */
static int readTokenFile(const char* path) {
  char token[4096];
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(path);
  ssize_t n = 0;
  size_t used = 0;
  while (used < sizeof token && (n = read(fd, token + used, sizeof token - used)) > 0) used += (size_t)n;
  close(fd);
  memset(token, 0, sizeof token);
  return n < 0 ? fail(path) : 0;
}

/* A connected Unix-domain socket, or -1. */
static int dial(const char* path) {
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof address.sun_path) return -1;
  strcpy(address.sun_path, path);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (connect(fd, (const struct sockaddr*)&address, sizeof address) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/* Answers the first line, echoing its id as written: the text between `"id":` and the next
 * `,` or `}`. */
static int answerFirstLine(void) {
  char line[4096];
  size_t used = 0;
  while (used < sizeof line - 1 && !memchr(line, '\n', used)) {
    const ssize_t n = read(STDIN_FILENO, line + used, sizeof line - 1 - used);
    if (n <= 0) return 1;
    used += (size_t)n;
  }
  line[used] = '\0';
  const char* key = strstr(line, "\"id\":");
  const char* id = key ? key + 5 : "null";
  const int idLength = key ? (int)strcspn(id, ",}") : 4;
  char answer[512];
  const int length = snprintf(answer, sizeof answer,
                              "{\"jsonrpc\":\"2.0\",\"id\":%.*s,\"result\":{\"protocolVersion\":\"2024-11-05\","
                              "\"capabilities\":{},\"serverInfo\":{\"name\":\"floor\",\"version\":\"0\"}}}\n",
                              idLength, id);
  if (length <= 0 || (size_t)length >= sizeof answer) return 1;
  return write(STDOUT_FILENO, answer, (size_t)length) == length ? 0 : 1;
}

int main(void) {
  const char* socketPath = getenv("VELMARIN_SOCKET_PATH");
  const char* tokenPath = getenv("VELMARIN_TOKEN_PATH");
  if (!socketPath || !tokenPath) {
    fputs("floor_app: VELMARIN_SOCKET_PATH and VELMARIN_TOKEN_PATH are required\n", stderr);
    return 1;
  }
  if (readTokenFile(tokenPath) != 0) return 1;
  const int app = dial(socketPath);
  if (app < 0) return fail(socketPath);
  if (answerFirstLine() != 0) return 1;
  char rest[4096];
  while (read(STDIN_FILENO, rest, sizeof rest) > 0) {
  }
  close(app);
  return 0;
}
