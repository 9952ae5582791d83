// Passwords for the archive readers of a scan, for hosts of the engine (the
// binding has none to give).  A reader asks for the password of an encrypted
// entry with MSG_PASSWORD_WANTED, which travels up from the engine's scan
// session to the root; a PasswordSource watches the root and answers each
// request with the next of its passwords in turn.  A reader tries each
// distinct password once, so every password is offered before a repeat ends
// its attempts.  Without a source the kernel answers "no password" and the
// engine reports the entry encrypted.
#pragma once

#include <string>
#include <vector>

#include "framework/kernel.h"

namespace vxengine {

class PasswordSource {
 public:
  // Subscribes below `root` (the kernel's root while it is loaded).
  PasswordSource(vx::hOBJ root, std::vector<std::string> passwords);
  // Unsubscribes; must run while the kernel is still loaded.
  ~PasswordSource();
  PasswordSource(const PasswordSource&) = delete;
  PasswordSource& operator=(const PasswordSource&) = delete;

  // Result of the subscription (a failure leaves requests unanswered).
  vx::rc_t status() const { return status_; }
  // Requests answered so far.
  size_t requests() const { return requests_; }

 private:
  static vx::rc_t Receive(vx::hOBJ self, uint32_t cls, uint32_t id, vx::hOBJ sender, vx::hOBJ ctx, vx::hOBJ watched,
                          void* data, uint32_t* size);
  vx::rc_t Answer(vx::hOBJ holder);

  std::vector<std::string> passwords_;
  vx::hOBJ sink_ = nullptr;
  vx::rc_t status_ = 0;
  size_t next_ = 0;
  size_t requests_ = 0;
};

}  // namespace vxengine
