// Trace sites of the scanner process: subsystem "ave_server", written only
// while tracing is switched on and the sink admits the level.  Level-1 traces
// begin with the source position.
#pragma once

#include "cctrace/trace.h"

#define VX_TRACE(level, text) CCTRACE("ave_server", static_cast<::cctrace::TraceLevel::Enum>(level), text)
#define VX_TRACE_AT(text) VX_TRACE(1, "[" << VX_TRACE_FILE << ":" << __LINE__ << "] " << text)
