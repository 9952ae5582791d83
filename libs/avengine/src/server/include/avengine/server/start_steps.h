#pragma once
// The steps of starting a scan-manager server, the start of a bases load in
// it and the steps of its stop, named so that a test can act at each of them
// (end the client with a signal, say, hold the load, or stop the server at
// its stop) instead of guessing when it comes.  Nothing is installed unless
// a test installs it.
//
// The hook is a plain function pointer in the process's memory: one set
// before a fork is the forked process's too, and it needs no descriptor, so
// it survives what a forked server closes.

namespace AvEngine {
namespace Server {

enum class StartStep : int {
  kPathReserved = 1,  // the client: the server's socket path is reserved
  kForked = 2,        // the client: the server process was forked
  kBeforeListen = 3,  // the server: its socket is about to be bound
  kListening = 4,     // the server: it listens on its socket
  kLoadingBases = 5,  // the server: a client's bases load is about to begin
  kStopAsked = 6,     // the server: its client's stop command has come, not answered yet
  kStopped = 7,       // the server: it has answered the stop and stopped, and is about to end
};

using StartStepHook = void (*)(StartStep);

// Installs `hook` for this process (null: none); not thread-safe.
void SetStartStepHook(StartStepHook hook);
// Calls the installed hook, if any, with `step`.
void RunStartStepHook(StartStep step);

}  // namespace Server
}  // namespace AvEngine
