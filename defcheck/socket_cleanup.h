// The socket path of a bases check is removed on every way out, also when
// the tool is ended by SIGINT, SIGTERM or SIGHUP while the scan-manager
// server runs: the path is published to the process's signal cleanup
// (common_files/ipc/signal_cleanup.h), whose handler unlinks it and ends the
// tool the way that signal ends a program.
//
// The scan-manager server is a fork of the tool.  In every process forked
// from the tool the three signals are ignored and no path is published: the
// server ends when the tool's connection to it closes, and then removes its
// own sockets, its socket path among them when it bound that only after the
// tool had gone (a server killed by SIGHUP together with the tool would
// leave them behind; one that took SIGTERM would stop before the tool has
// its answer).  It was made to ignore SIGINT for that reason already.
#pragma once

#include "common_files/ipc/signal_cleanup.h"

namespace defcheck {

// Installs the handlers, except for a signal that is ignored already, and
// what a fork of the tool does in the child.  False when something cannot be
// installed; the tool then runs without it.
bool InstallSocketCleanup();

// Publishes `path` as the socket path that the handler removes, in place of
// the one published before.  A path longer than the buffer (4095 bytes, as
// the reservation allows) is refused: false, and nothing changes.
bool PublishSocketPath(const char* path);

// Removes the published socket path (unlink, result ignored) and withdraws
// it from the handler.  Does nothing when no path is published.
void RemoveSocketPath();

// Whether a path is published now (for tests).
bool SocketPathPublished();

// Holds SIGINT, SIGTERM and SIGHUP while it lives: a signal that arrives
// meanwhile is delivered when it goes.  The reservation of the socket path
// runs under one, so that the file it creates for a moment is never left
// behind and the path is published before any signal can end the tool.
using HeldSignals = CommonFiles::Ipc::SignalCleanup::HeldSignals;

}  // namespace defcheck
