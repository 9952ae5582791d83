/* Preloaded into libnet_round_trip_count under callgrind, this counts only
 * the instructions that stand between a poll that returns events and the
 * next send or write: the stretch a round trip's peer waits through.  What a
 * side does after its send overlaps with the peer's wake-up and costs no
 * wall time.
 *
 *   for n in 1000 3000; do
 *     LD_PRELOAD=$PWD/bench/libnet_critical_path_preload.so \
 *       valgrind --tool=callgrind --collect-atstart=no \
 *       --callgrind-out-file=cp.$n bench/libnet_round_trip_count $n
 *   done
 *
 * (total(3000) - total(1000)) / 2000 is the stretch per round trip over both
 * ends.  Valgrind runs one thread at a time, and a side runs on after its
 * send until it waits again, so the stretches of the two sides do not mix.
 * The same preload on a bare poll/read/write ping-pong gives the floor. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

static int collecting;

static void start(void) {
  if (!collecting) {
    collecting = 1;
    CALLGRIND_TOGGLE_COLLECT;
  }
}

static void stop(void) {
  if (collecting) {
    CALLGRIND_TOGGLE_COLLECT;
    collecting = 0;
  }
}

int poll(struct pollfd* fds, nfds_t n, int timeout) {
  static int (*next)(struct pollfd*, nfds_t, int);
  if (!next) next = (int (*)(struct pollfd*, nfds_t, int))dlsym(RTLD_NEXT, "poll");
  const int r = next(fds, n, timeout);
  if (r > 0) start();
  return r;
}

ssize_t send(int fd, const void* data, size_t n, int flags) {
  static ssize_t (*next)(int, const void*, size_t, int);
  if (!next) next = (ssize_t(*)(int, const void*, size_t, int))dlsym(RTLD_NEXT, "send");
  stop();
  return next(fd, data, n, flags);
}

ssize_t sendto(int fd, const void* data, size_t n, int flags, const struct sockaddr* to, socklen_t to_length) {
  static ssize_t (*next)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
  if (!next)
    next = (ssize_t(*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "sendto");
  stop();
  return next(fd, data, n, flags, to, to_length);
}

ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
  static ssize_t (*next)(int, const struct msghdr*, int);
  if (!next) next = (ssize_t(*)(int, const struct msghdr*, int))dlsym(RTLD_NEXT, "sendmsg");
  stop();
  return next(fd, message, flags);
}

ssize_t write(int fd, const void* data, size_t n) {
  static ssize_t (*next)(int, const void*, size_t);
  if (!next) next = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  stop();
  return next(fd, data, n);
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
  static ssize_t (*next)(int, const struct iovec*, int);
  if (!next) next = (ssize_t(*)(int, const struct iovec*, int))dlsym(RTLD_NEXT, "writev");
  stop();
  return next(fd, parts, count);
}
