// The engine hosts' password answers (password_source.h).
#include "password_source.h"

#include "framework/interfaces.h"
#include "framework/miniarchiver.h"

namespace vxengine {

PasswordSource::PasswordSource(vx::hOBJ root, std::vector<std::string> passwords) : passwords_(std::move(passwords)) {
  if (!root) {
    status_ = vx::RC_NOT_READY;
    return;
  }
  // With no passwords there is no sink to register: status_ stays 0 and requests get the kernel's
  // own answer.
  if (passwords_.empty()) return;
  // The engine's message receiver, with this object as its procedure.
  status_ = vx::CreateChild(root, &sink_, vx::IID_MESSAGE_SINK, vx::PID_AVS, 0);
  if (vx::failed(status_)) {
    sink_ = nullptr;
    return;
  }
  status_ = vx::SetPointerProperty(sink_, vx::PROP_RECEIVE_PROC, reinterpret_cast<void*>(&PasswordSource::Receive));
  // Receive is static and finds its object through this pointer, so both properties are set before
  // the sink is registered and can be called.
  if (vx::succeeded(status_)) status_ = vx::SetPointerProperty(sink_, vx::PROP_RECEIVE_CTX, this);
  if (vx::succeeded(status_)) status_ = vx::CompleteChild(sink_);
  if (vx::succeeded(status_)) status_ = vx::RegisterMsgHandler(sink_, vx::MSG_CLASS_PASSWORD, root, 1);
  if (vx::failed(status_)) {
    vx::CloseObject(sink_);
    sink_ = nullptr;
  }
}

PasswordSource::~PasswordSource() {
  // Closed before the passwords are overwritten, so that no request is answered from wiped
  // strings.
  if (sink_) vx::CloseObject(sink_);
  for (std::string& p : passwords_) std::fill(p.begin(), p.end(), '\0');
}

vx::rc_t PasswordSource::Receive(vx::hOBJ self, uint32_t cls, uint32_t id, vx::hOBJ, vx::hOBJ ctx, vx::hOBJ, void*,
                                 uint32_t*) {
  // ctx is the object the password is written into, so a request without one cannot be answered.
  if (cls != vx::MSG_CLASS_PASSWORD || id != vx::MSG_PASSWORD_WANTED || !ctx) return vx::RC_NO_PASSWORD;
  auto* source = static_cast<PasswordSource*>(vx::GetPointerProperty(self, vx::PROP_RECEIVE_CTX));
  return source ? source->Answer(ctx) : vx::RC_NO_PASSWORD;
}

vx::rc_t PasswordSource::Answer(vx::hOBJ holder) {
  if (passwords_.empty()) return vx::RC_NO_PASSWORD;
  // The index wraps round: with two passwords, successive requests get entries 0, 1, 0, 1,
  // whichever archive entry asks.
  const std::string& p = passwords_[next_ % passwords_.size()];
  ++next_;
  ++requests_;
  vx::rc_t r = vx::str::AssignFromBuffer(holder, 0, p.data(), static_cast<uint32_t>(p.size()), vx::CP_ANSI, 0);
  return vx::succeeded(r) ? vx::archiver::PASSWORD_GIVEN : vx::RC_NO_PASSWORD;
}

}  // namespace vxengine
