// The socket path of a bases check is removed on every way out, also when
// the tool is ended by SIGINT, SIGTERM or SIGHUP while the scan-manager
// server runs: the path is published to the process's signal cleanup
// (common_files/ipc/signal_cleanup.h), and the tool is the child subreaper
// of the processes below it.  On one of the three signals the handler kills
// the server and the scanners that the server forked, reaps them (also
// what the server left behind, adopted by the tool), removes the socket
// files the server had bound (its own, the helper and scanner sockets) and
// the published path, and ends the tool the way that signal ends a program.
// When the tool's wait status is there, nothing of the check runs and
// nothing of it is left in the temporary directory.
//
// The scan-manager server is a fork of the tool.  In every process forked
// from the tool the three signals are ignored and no path is published: a
// signal to the whole process group (a terminal's ^C, a hang-up) ends only
// the tool, which then ends the server; a SIGTERM to the server alone
// changes nothing, the server belongs to the tool and ends with it (when the
// tool's connection closes, or by the tool's hand).
#pragma once

#include "common_files/ipc/signal_cleanup.h"

namespace defcheck {

// Installs the handlers, except for a signal that is ignored already, and
// what a fork of the tool does in the child, and makes the tool the child
// subreaper of the processes below it, which the handler ends.  False when
// something cannot be installed; the tool then runs without it.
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
