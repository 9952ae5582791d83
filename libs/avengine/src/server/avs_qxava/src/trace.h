// Trace sites of the binding: subsystem "ave_server", written only while
// tracing is switched on and the sink admits the level.
#pragma once

#include "cctrace/trace.h"

#define VX_TRACE(level, text) CCTRACE("ave_server", static_cast<::cctrace::TraceLevel::Enum>(level), text)
