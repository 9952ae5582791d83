/*
 * Passes each start step to one process-wide hook; while none is set, steps have no effect.
 */
#include "avengine/server/start_steps.h"

namespace AvEngine {
namespace Server {

namespace {
StartStepHook g_hook = nullptr;
}  // namespace

void SetStartStepHook(StartStepHook hook) { g_hook = hook; }

void RunStartStepHook(StartStep step) {
  if (g_hook) g_hook(step);
}

}  // namespace Server
}  // namespace AvEngine
