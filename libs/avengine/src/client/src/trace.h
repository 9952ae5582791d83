#pragma once
// Trace sites of the client library, under the subsystem "ave_client": the
// class name, a blank, the object's address and the message.  A site does
// nothing at all while tracing is switched off.

#include <pthread.h>
#include <unistd.h>

#include "cctrace/trace.h"

#define CLIENT_TRACE(level, cls, self, expr)                             \
  CCTRACE("ave_client", static_cast<::cctrace::TraceLevel::Enum>(level), \
          cls " " << static_cast<void const*>(self) << expr)

// The library's source names, as its errors report them.
#define CLIENT_SOURCE(name) "libs/avengine/src/client/" name
