// Trace sites of the scanner process: subsystem "ave_server", written only
// while tracing is switched on and the sink admits the level.  Level-1 traces
// begin with the source position.  A file defines VX_TRACE_FILE, its name,
// before it includes this header.
#pragma once

#include "cctrace/trace.h"

#define VX_TRACE(level, text) CCTRACE("ave_server", static_cast<::cctrace::TraceLevel::Enum>(level), text)
#define VX_TRACE_AT(text) VX_TRACE(1, "[" << VX_TRACE_FILE << ":" << __LINE__ << "] " << text)

namespace AvEngine {
namespace Server {
namespace {
// What the errors of the file that names itself in VX_TRACE_FILE report as
// their subsystem and source.
const char kSubsystem[] = "AvEngine::Server";
const char kSource[] = "libs/avengine/src/server/" VX_TRACE_FILE;
}  // namespace
}  // namespace Server
}  // namespace AvEngine
