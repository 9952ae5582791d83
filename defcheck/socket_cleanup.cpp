/*
 * Tracks the published socket path by one slot number, which publishing replaces and removal
 * resets to -1.
 */
#include "socket_cleanup.h"

#include <cstring>

namespace defcheck {

namespace SignalCleanup = CommonFiles::Ipc::SignalCleanup;

namespace {

// The slot of the published path; the tool publishes from one thread.
int g_slot = -1;

}  // namespace

bool InstallSocketCleanup() {
  bool const installed = SignalCleanup::Install(SignalCleanup::ForkedChild::kIgnoresTerm);
  // AdoptDescendants stands first so that it runs even when Install failed.
  return SignalCleanup::AdoptDescendants() && installed;
}

bool PublishSocketPath(const char* path) {
  // Tested before the withdrawal, so a refused path leaves the old one published; 4095 bytes pass,
  // 4096 do not.
  if (!path || ::strnlen(path, SignalCleanup::kMaxPath + 1) > SignalCleanup::kMaxPath) return false;
  SignalCleanup::Withdraw(g_slot);
  g_slot = SignalCleanup::Publish(path, SignalCleanup::Kind::kFile);
  return g_slot >= 0;
}

void RemoveSocketPath() {
  SignalCleanup::Remove(g_slot);
  g_slot = -1;
}

bool SocketPathPublished() { return SignalCleanup::Published(g_slot); }

}  // namespace defcheck
