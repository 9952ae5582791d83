#pragma once
// What a tool made that must not outlive it, removed also when SIGINT,
// SIGTERM or SIGHUP ends the tool: files and directories it published, and,
// when it asked for that, the processes below it (the scan-manager server it
// forked and what that server forked).  The tool then ends the way that
// signal ends a program (the caller sees "killed by SIGINT", not an exit
// status of the tool's choosing).
//
// The handler does only what is safe in a signal handler: system calls on
// what was copied into fixed buffers before the handler could need them.  In
// this order it
//   1. marks the process as ending (Ending(); nothing more is published),
//   2. stops the processes below it, when asked to (AdoptDescendants): the
//      children's children are killed, each child gets SIGTERM and a moment
//      to end the orderly way (none when the children ignore SIGTERM,
//      ForkedChild::kIgnoresTerm), then SIGKILL, and the socket files it had
//      bound go; what they leave (the process is their child subreaper) is
//      killed and reaped until nothing is left (EndDescendants),
//   3. removes every published path,
//   4. puts the signal's default action back and raises the signal again.
// A second signal during the handler changes nothing: the first one ends the
// process.  The other threads of the tool go on meanwhile; one that makes a
// file publishes its name first and makes nothing when that is refused (see
// Publish), so that the handler, which removes the paths last, finds it.
//
// In every process forked from the tool, SIGINT and SIGHUP are ignored and
// nothing is published; SIGTERM is ignored too or left to the child's own
// handling (ForkedChild).  A signal to the whole process group then ends
// only the tool, which stops its children as it chose.  The signal mask of
// the tool (held signals) is not the child's either.
#include <signal.h>

#include <cstddef>

namespace CommonFiles {
namespace Ipc {
namespace SignalCleanup {

// What SIGTERM does in a process forked from the tool.
enum class ForkedChild {
  kIgnoresTerm,  // ignored: the child ends when the tool's connection to it closes
  kTakesTerm,    // left at its default, for the child to handle: the tool stops it with SIGTERM
};

// Installs the handler for the three signals (sigaction), except for a
// signal that is ignored already (nohup, a background job of a shell without
// job control), and what a fork of the tool does in the child
// (pthread_atfork).  False when something cannot be installed; the tool then
// runs without it.  Called once, before the tool makes anything.
bool Install(ForkedChild child);

enum class Kind {
  kFile,       // unlinked
  kDirectory,  // its entries (and theirs, a few levels deep) removed, then itself
};

// The longest path that can be published, in bytes.
constexpr std::size_t kMaxPath = 4095;
// How many paths can be published at once.  The table is zero, and costs
// nothing, until a path is published; a forked child clears only the slots
// ever taken.
constexpr std::size_t kSlots = 128;

// Publishes `path` for removal by the handler; returns its slot, or -1 when
// the path is null or longer than kMaxPath, every slot is taken, or the
// process is ending.  Safe from any thread.  A caller that makes the file
// after publishing its name makes nothing on -1; one that can only make it
// first holds the signals (HeldSignals) from before it is made until it is
// published, in a process of one thread.
int Publish(char const* path, Kind kind);
// Removes the path of `slot` now and frees the slot.  False (and nothing
// done) when the slot holds nothing published or the handler has taken it.
bool Remove(int slot);
// Frees `slot` without removing its path (it has gone otherwise).
void Withdraw(int slot);
// Whether `slot` holds a published path that the handler has not taken.  A
// caller that made its file after publishing the name asks this once it is
// made: false means the handler may have passed it, and the caller removes
// the file itself.
bool Published(int slot);

// Stops the processes below this one on a signal, and makes this process
// their child subreaper (prctl PR_SET_CHILD_SUBREAPER): whatever a child
// leaves behind when it ends becomes this process's child, to be reaped here.
// False when the kernel refuses.
bool AdoptDescendants();
// Ends every process below this one now: SIGKILL to the children's
// children (each only while it is its parent's child still: one that its
// parent reaped after the process list was read gets nothing), SIGTERM to
// each child and up to `graceMs` milliseconds for them to end, then SIGKILL,
// and whatever is left (adopted orphans) killed and reaped.  A child is
// stopped (SIGSTOP) before it is killed, and the socket files that it had
// bound (found from its descriptors and the system's list of Unix-domain
// sockets, up to 64 of them; not those of sockets that this process holds
// too) are removed once it has gone: it cannot remove them itself.  Also for
// the ordinary way out, after the children were stopped the ordinary way.
// Safe in a signal handler.
void EndDescendants(int graceMs);

// How long a child gets to end the orderly way after SIGTERM when a signal
// ends the tool (ForkedChild::kTakesTerm; a child that ignores SIGTERM gets
// no time).
constexpr int kStopGraceMs = 10000;

// True once a signal is being handled: the tool is ending, and what a thread
// finishes now is of no use any more (its lines are not printed).
bool Ending();

// Holds SIGINT, SIGTERM and SIGHUP in the calling thread while it lives: a
// signal that arrives meanwhile is delivered when it goes.
class HeldSignals {
 public:
  HeldSignals();
  ~HeldSignals();
  HeldSignals(HeldSignals const&) = delete;
  HeldSignals& operator=(HeldSignals const&) = delete;

 private:
  sigset_t saved_;  // the signal mask before
  bool held_;
};

}  // namespace SignalCleanup
}  // namespace Ipc
}  // namespace CommonFiles
