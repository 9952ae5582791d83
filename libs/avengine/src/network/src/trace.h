#pragma once
// Trace sites of the connection layer, under the subsystem "ave_server".  A
// site does nothing at all while tracing is switched off.

#include <pthread.h>
#include <unistd.h>

#include "cctrace/trace.h"

// "[" source ":" line "] " followed by the text.
#define NETWORK_TRACE_AT(level, source, line, expr) \
  CCTRACE("ave_server", static_cast<::cctrace::TraceLevel::Enum>(level), "[" source ":" << (line) << "] " << expr)
// The text alone.
#define NETWORK_TRACE_TEXT(level, expr) CCTRACE("ave_server", static_cast<::cctrace::TraceLevel::Enum>(level), expr)
