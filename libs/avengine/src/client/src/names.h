#pragma once
// The names every source of the client library takes from the shared
// libraries: the lock types, weak_call and the protocol's error.

#include "common_files/ipc/ipc.h"
#include "common_files/util/weak_call.h"
#include "qxuf/error.h"

namespace AvEngine {
namespace Client {

using CommonFiles::Ipc::CGuard;
using CommonFiles::Ipc::CMutex;
using CommonFiles::Ipc::CMutexAttr;
using CommonFiles::Util::weak_call;
using QXUF::protocol::Error;

}  // namespace Client
}  // namespace AvEngine
