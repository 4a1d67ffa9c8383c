/* A preloaded library for the stall probe (bench/stall_probe.py): it makes
 * a disk or a name server stop answering, for any build of the program and
 * without a seam in it.
 *
 *   PT_SHIM_HANG_FILE=TEST.dbf PT_SHIM_HANG_TRIGGER=/tmp/x/hang
 *     every pread of a file of that name (the last part of its path) waits
 *     while the trigger file exists, as a read from a network share that
 *     stopped answering does; it goes on once the trigger is removed.
 *   PT_SHIM_HANG_NAME=host.example PT_SHIM_HANG_SECONDS=30
 *     getaddrinfo for that name answers after that many seconds, with
 *     EAI_AGAIN, as a resolver whose server never answers does.
 *
 * Built by the probe: cc -shared -fPIC -O2 -o stall_shim.so stall_shim.c -ldl */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static void nap(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0) {
  }
}

/* Whether `fd` is open on a file whose name is PT_SHIM_HANG_FILE. */
static int is_hung_file(int fd) {
  const char* name = getenv("PT_SHIM_HANG_FILE");
  if (!name) return 0;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  const char* base = strrchr(path, '/');
  return strcmp(base ? base + 1 : path, name) == 0;
}

static void hang_if_triggered(int fd) {
  const char* trigger = getenv("PT_SHIM_HANG_TRIGGER");
  if (!trigger || access(trigger, F_OK) != 0 || !is_hung_file(fd)) return;
  while (access(trigger, F_OK) == 0) nap(20);
}

ssize_t pread(int fd, void* buf, size_t n, off_t off) {
  static ssize_t (*real)(int, void*, size_t, off_t);
  if (!real) real = (ssize_t(*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread");
  hang_if_triggered(fd);
  return real(fd, buf, n, off);
}

ssize_t pread64(int fd, void* buf, size_t n, off64_t off) {
  static ssize_t (*real)(int, void*, size_t, off64_t);
  if (!real) real = (ssize_t(*)(int, void*, size_t, off64_t))dlsym(RTLD_NEXT, "pread64");
  hang_if_triggered(fd);
  return real(fd, buf, n, off);
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  static int (*real)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  if (!real)
    real =
        (int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**))dlsym(RTLD_NEXT, "getaddrinfo");
  const char* name = getenv("PT_SHIM_HANG_NAME");
  if (name && node && strcmp(node, name) == 0) {
    const char* seconds = getenv("PT_SHIM_HANG_SECONDS");
    nap(1000L * (seconds ? atol(seconds) : 30));
    return EAI_AGAIN;
  }
  return real(node, service, hints, res);
}
