/*
 * Brings up the scanning kernel for the process and hands out the objects that work on it. A bases
 * manager opens the loader library, starts it, takes a kernel root from it, fills the import table
 * through that root and only then builds the engine; its end undoes this in reverse. The root is
 * shared by the managers of a process through g_root and a count of holders, while each manager
 * keeps its own library handle. Scanners hold both the engine and the manager, so the kernel stays
 * up while a scanner lives, and the factory and the outer classes pass calls on to their
 * implementations.
 */
#include "avs_qxava/avs_bases_manager.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "avengine/errors.h"
#include "avs_qxava/record_descriptors.h"
#include "trace.h"

// The number is a label that the caller chooses, printed as it stands; it is not tied to the place
// of the call, so moving code does not change the trace.
#define BM_TRACE1(line, text) VX_TRACE(1, "[avs_bases_manager:" << line << "] " << text)

namespace {
constexpr const char* kSourceFile = "libs/avengine/src/server/avs_qxava/avs_bases_manager";

using DllMainFn = int32_t (*)(void* library, uint32_t reason, int32_t* result);
using TesselLoadFn = int32_t (*)(vx::hOBJ* out, uint32_t, uint32_t, uint32_t, uint32_t);
using TesselUnloadFn = int32_t (*)(vx::hOBJ root);

// Deep binding keeps the kernel's symbols its own; the address and thread
// sanitizers' runtimes refuse it, so their builds bind normally.  The loader stays
// mapped once released, as the plug-ins that it loads do: the functions that
// a plug-in took from its kernel stay valid, and the release at the end of a
// process unmaps nothing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kOpenFlags = RTLD_NOW | RTLD_NODELETE;
#else
constexpr int kOpenFlags = RTLD_NOW | RTLD_DEEPBIND | RTLD_NODELETE;
#endif

// Tries the directory named by QX_PLUGINS_PATH first: with /opt/p the first attempt is
// /opt/p/loader.so. If the variable is unset or that open fails, the bare name goes to dlopen,
// which, having no slash in it, searches the dynamic linker's usual places. Null comes back only
// when the last attempt fails too, and the caller has to test for it.
void* OpenLoaderLibrary(const char* file) {
  if (const char* dir = std::getenv("QX_PLUGINS_PATH")) {
    std::string path = std::string(dir) + "/" + file;
    if (void* h = dlopen(path.c_str(), kOpenFlags)) return h;
  }
  return dlopen(file, kOpenFlags);
}

// Gives null when the library does not export the name, so the result must be tested before it is
// called. Fn has to match the real signature: the cast checks nothing.
template <class Fn>
Fn Symbol(void* library, const char* name) {
  return reinterpret_cast<Fn>(dlsym(library, name));
}

// True only at level 1 exactly, not at 1 and above. The enabled flag is read first, so with
// tracing off the manager instance is not even asked for, and a missing sink counts as not being
// at the level.
bool TraceAtLevelOne() {
  if (!cctrace::TraceManager::m_isEnabled) return false;
  auto sink = cctrace::TraceManager::GetInstance().GetSubsystemTraceSink("ave_server");
  return sink && sink->GetLevel() == 1;
}

// The kernel's trace function, looked up on the first call of trace_func and kept for the later
// ones. It belongs to the kernel behind g_root, so it must not outlive that root.
void* g_kernelTrace = nullptr;

// Bases managers whose kernel g_root names now.  The loader hands every
// manager of a process the same kernel, so g_root is cleared only when the
// last of them lets it go; a manager whose root g_root no longer names leaves
// it alone.
unsigned g_rootHolders = 0;

// Counts one more manager on the root. Two managers with the same root take the count to 1 and
// then 2; the first LeaveRoot brings it back to 1 and leaves g_root alone, the second clears it. A
// different root replaces the old one and starts again at 1. Forget runs only when g_root changes
// its value, here as in LeaveRoot. Each call must be matched by at most one LeaveRoot, which
// m_holdsRoot sees to.
void HoldRoot(vx::hOBJ root) {
  if (g_root == root) {
    ++g_rootHolders;
    return;
  }
  g_root = root;
  g_rootHolders = 1;
  AvEngine::Server::StringFunctions::Forget();
}

void LeaveRoot(vx::hOBJ root) {
  if (g_root != root) return;
  if (g_rootHolders > 1) {
    --g_rootHolders;
    return;
  }
  g_rootHolders = 0;
  g_root = nullptr;
  g_kernelTrace = nullptr;  // a kernel loaded again gets its trace function resolved anew
  AvEngine::Server::StringFunctions::Forget();
}
}  // namespace

// ---------------------------------------------------------- import table
extern "C" {
// Defines one pointer per kernel function, null until ResolveImportTable fills it through the row
// that holds its address. C linkage and default visibility keep the plain name exported, even in a
// build that hides symbols by default.
#define VX_SLOT(name) __attribute__((visibility("default"))) void* name = nullptr;
// A slot is filled only if import_table has a row for it, so a new one needs both. The row's
// number picks the function in the system library: Now is filled from function 2, TsSleep from
// function 23. A number that does not fit its name would put the wrong function behind the
// pointer. The table is passed on without a length, so the row of nulls must stay last.
VX_SLOT(TsMakeNamePrefixed)
VX_SLOT(Now)
VX_SLOT(NowGreenwich)
VX_SLOT(TsLoadLibrary)
VX_SLOT(TsFreeLibrary)
VX_SLOT(TsGetProcAddress)
VX_SLOT(TsSignCheck)
VX_SLOT(TsSignCheckEx)
VX_SLOT(TsSignCheckFile)
VX_SLOT(TsOutputDebugString)
VX_SLOT(TsOutputDebugString_v)
VX_SLOT(CheckStackAvail)
VX_SLOT(TsGetThreadId)
VX_SLOT(TsGetProcessId)
VX_SLOT(TsSessionId)
VX_SLOT(GetCallerId)
VX_SLOT(ts_strtol)
VX_SLOT(ts_strtoul)
VX_SLOT(ts_val2str)
VX_SLOT(ts_str2val)
VX_SLOT(ts_rand)
VX_SLOT(TsGetTickCount)
VX_SLOT(TsSleep)
VX_SLOT(TsGetOsVersion)
VX_SLOT(TsMakeUniqueString)
VX_SLOT(TsSafelyReadMemory)
VX_SLOT(TsIsSafeBoot)
VX_SLOT(TsShutDownSystem)
VX_SLOT(TsInterlockedIncrement)
VX_SLOT(TsInterlockedDecrement)
VX_SLOT(TsInterlockedExchange)
VX_SLOT(TsInterlockedExchangeAdd)
VX_SLOT(TsInterlockedCompareExchange)
VX_SLOT(TsSetEnviroment)
VX_SLOT(TsExpandEnvironmentVars)
VX_SLOT(TsExpandEnvironmentVarsStr)
VX_SLOT(TsGetSystemPowerStatus)
VX_SLOT(TsSignGetInfo)
VX_SLOT(TsSignGetInfoEx)
VX_SLOT(TsDbgGetCallerInfo)
VX_SLOT(TsDbgGetInfoEx)
VX_SLOT(TsOpenEvent)
VX_SLOT(TsOpenMutex)
VX_SLOT(TsOpenSemaphore)
VX_SLOT(TsCreateEvent)
VX_SLOT(TsCreateMutex)
VX_SLOT(TsCreateSemaphore)
VX_SLOT(TsStartIdle)
VX_SLOT(TsStopIdle)
VX_SLOT(TsIsIntegralPlugin)
VX_SLOT(TsDbgReport)
VX_SLOT(TsDbgReport_v)
VX_SLOT(TsDbgMsgWnd)
VX_SLOT(TsDbgMsgBox)
#undef VX_SLOT

#define VX_ROW(n, name) \
  { &name, vx::PID_SYSLIB, vx::syslib_fid(n) }
__attribute__((visibility("default"))) vx::ImportRow import_table[] = {VX_ROW(1, TsMakeNamePrefixed),
                                                                       VX_ROW(2, Now),
                                                                       VX_ROW(3, NowGreenwich),
                                                                       VX_ROW(4, TsLoadLibrary),
                                                                       VX_ROW(5, TsFreeLibrary),
                                                                       VX_ROW(6, TsGetProcAddress),
                                                                       VX_ROW(7, TsSignCheck),
                                                                       VX_ROW(8, TsSignCheckEx),
                                                                       VX_ROW(9, TsSignCheckFile),
                                                                       VX_ROW(10, TsOutputDebugString),
                                                                       VX_ROW(11, TsOutputDebugString_v),
                                                                       VX_ROW(12, CheckStackAvail),
                                                                       VX_ROW(13, TsGetThreadId),
                                                                       VX_ROW(14, TsGetProcessId),
                                                                       VX_ROW(15, TsSessionId),
                                                                       VX_ROW(16, GetCallerId),
                                                                       VX_ROW(17, ts_strtol),
                                                                       VX_ROW(18, ts_strtoul),
                                                                       VX_ROW(19, ts_val2str),
                                                                       VX_ROW(20, ts_str2val),
                                                                       VX_ROW(21, ts_rand),
                                                                       VX_ROW(22, TsGetTickCount),
                                                                       VX_ROW(23, TsSleep),
                                                                       VX_ROW(24, TsGetOsVersion),
                                                                       VX_ROW(25, TsMakeUniqueString),
                                                                       VX_ROW(26, TsSafelyReadMemory),
                                                                       VX_ROW(27, TsIsSafeBoot),
                                                                       VX_ROW(28, TsShutDownSystem),
                                                                       VX_ROW(29, TsInterlockedIncrement),
                                                                       VX_ROW(30, TsInterlockedDecrement),
                                                                       VX_ROW(31, TsInterlockedExchange),
                                                                       VX_ROW(32, TsInterlockedExchangeAdd),
                                                                       VX_ROW(33, TsInterlockedCompareExchange),
                                                                       VX_ROW(34, TsSetEnviroment),
                                                                       VX_ROW(35, TsExpandEnvironmentVars),
                                                                       VX_ROW(36, TsExpandEnvironmentVarsStr),
                                                                       VX_ROW(37, TsGetSystemPowerStatus),
                                                                       VX_ROW(38, TsSignGetInfo),
                                                                       VX_ROW(39, TsSignGetInfoEx),
                                                                       VX_ROW(40, TsDbgGetCallerInfo),
                                                                       VX_ROW(41, TsDbgGetInfoEx),
                                                                       VX_ROW(42, TsOpenEvent),
                                                                       VX_ROW(43, TsOpenMutex),
                                                                       VX_ROW(44, TsOpenSemaphore),
                                                                       VX_ROW(45, TsCreateEvent),
                                                                       VX_ROW(46, TsCreateMutex),
                                                                       VX_ROW(47, TsCreateSemaphore),
                                                                       VX_ROW(48, TsStartIdle),
                                                                       VX_ROW(49, TsStopIdle),
                                                                       VX_ROW(50, TsIsIntegralPlugin),
                                                                       VX_ROW(51, TsDbgReport),
                                                                       VX_ROW(52, TsDbgReport_v),
                                                                       VX_ROW(53, TsDbgMsgWnd),
                                                                       VX_ROW(54, TsDbgMsgBox),
                                                                       {nullptr, 0, 0}};
#undef VX_ROW

// Passes a printf-style trace call on to the kernel and returns the kernel's own result. Without a
// root there is no kernel to ask, so it fails at once; this holds before the first HoldRoot and
// after the last LeaveRoot.
__attribute__((visibility("default"))) int32_t trace_func(void* object, uint32_t level, const char* format, ...) {
  if (!g_root) return vx::RC_FAILURE;
  if (!g_kernelTrace) {
    // The pointer itself tells whether the lookup worked, not the returned code. After a failure
    // it is still null, so the next call tries again.
    vx::ResolveImport(g_root, &g_kernelTrace, vx::PID_KERNEL, vx::FID_KERNEL_TRACE, 2);
    if (!g_kernelTrace) return vx::RC_FAILURE;
  }
  // The kernel's function takes a va_list instead of the variable arguments, so they are wrapped
  // here; va_end has to run in this same function, after the call and before the return.
  va_list args;
  va_start(args, format);
  int32_t r = reinterpret_cast<vx::KernelTraceFn>(g_kernelTrace)(object, level, format, args);
  va_end(args);
  return r;
}
}  // extern "C"

namespace AvEngine {
namespace Server {

// The kernel calls this for its own trace lines once InitEnvironment has installed it. Tracing can
// be switched off after that, hence the test on each call, and a null text is traced as an empty
// one.
void TesselTraceFn(char* text) {
  if (!cctrace::TraceManager::m_isEnabled) return;
  CCTRACE("engine", cctrace::TraceLevel::Debug, (text ? text : ""));
}

// ---------------------------------------------------------- bases manager
AVSBasesManagerImpl::AVSBasesManagerImpl(const char* path) {
  // The destructor does not run for an object whose constructor throws, so the outer handler must
  // do its work: drop the engine, release the kernel, pass the exception on. The inner handler
  // turns whatever the engine's constructor throws into CreateBasesManagerError, while a kernel
  // that does not start is reported as Undefined, with its code found only in the trace.
  try {
    if (!InitEnvironment()) throw Error(Error::Reason::Undefined, "AvEngine::Server", kSourceFile, 59);
    try {
      m_engine = std::make_shared<ZEDIdazov>(path);
    } catch (...) {
      VX_TRACE(4, "Bases manager: error in ZEDIdazov creating");
      throw Error(Error::Reason::CreateBasesManagerError, "AvEgine::Server", kSourceFile, 68);
    }
  } catch (...) {
    m_engine.reset();
    ReleaseKernel();
    throw;
  }
}

// The engine goes first because it works on the kernel that ReleaseKernel then takes down. The
// reset drops only this manager's share: whoever got the engine through GetEngine must let go of
// it before the manager ends, as AVSScannerImpl does.
AVSBasesManagerImpl::~AVSBasesManagerImpl() {
  m_engine.reset();
  ReleaseKernel();
  BM_TRACE1(76, "AVSBasesManager: destructed");
}

// Opens the loader, starts it, loads the kernel and resolves the imports, leaving the code of a
// failed step in m_result. It returns false without undoing a kernel that is already loaded; the
// constructor's handler does that through ReleaseKernel.
bool AVSBasesManagerImpl::InitEnvironment() {
  m_library = OpenLoaderLibrary("loader.so");
  if (!m_library) {
    m_result = vx::RC_LOADER_FAILED;
  } else {
    auto dllMain = Symbol<DllMainFn>(m_library, "DllMain");
    int32_t r = 0;
    // Follows the Windows DllMain convention: reason 1 attaches, reason 0 detaches, and a return
    // of 0 is a refusal. A loader that refused is closed here and m_library set to null, so that
    // ReleaseKernel does not send a detach to a library that never attached.
    if (!dllMain || dllMain(m_library, 1, &r) == 0) {
      dlclose(m_library);
      m_library = nullptr;
      m_result = vx::RC_LOADER_FAILED;
    } else {
      // Stands as the result only when the library has no TesselLoad; otherwise the result of the
      // load replaces it.
      m_result = vx::RC_LOADER_NO_ENTRY;
      if (auto load = Symbol<TesselLoadFn>(m_library, "TesselLoad")) m_result = load(&m_root, 1, 0, 0, 0);
      if (m_result >= 0 && !m_root) m_result = vx::RC_FAILURE;  // a kernel that reports no root cannot be used
      if (m_result >= 0) {
        // Done before the imports are resolved. If they then fail, m_holdsRoot tells ReleaseKernel
        // that this manager was counted and has to be taken off again.
        HoldRoot(m_root);
        m_holdsRoot = true;
        BM_TRACE1(113, "AVSBasesManager: Tessel was initialized successful");
        uint32_t count = 0;
        int32_t rr = vx::ResolveImportTable(m_root, &count, import_table, 5);
        if (rr < 0) {
          m_result = rr;
          VX_TRACE(5, "AVSBasesManager: can't resolve import table, error " << IntToHexString(rr));
          // Leaves here instead of falling through to the end, because this error has its own
          // message; the closing trace below covers the other failures.
          return false;
        }
        BM_TRACE1(123, "AVSBasesManager: Resolve import table successful");
        // The kernel makes, copies and resets our records by their descriptors.
        if (vx::rc_t dr = vxrec::RegisterDescriptors(m_root); vx::failed(dr))
          VX_TRACE(4, "AVSBasesManager: can't register record descriptors, error "
                          << IntToHexString(static_cast<uint32_t>(dr)));
        // The sink's level is looked at once, at start-up, to decide on the trace procedure.
        // AdjustTraceLevels later renews the levels but does not install the procedure.
        if (TraceAtLevelOne())
          vx::SetPointerProperty(m_root, vx::PROP_TRACE_PROC, reinterpret_cast<void*>(&TesselTraceFn));
        if (TraceAtLevelOne())
          vx::detail::svc<vx::rc_t (*)(vx::hOBJ, uint32_t, uint32_t, uint32_t)>(m_root, vx::SVC_SET_TRACE_LEVELS)(
              m_root, 0x4000, 500, 0);
        return true;
      }
    }
  }
  VX_TRACE(5, "AVSBasesManager: can't initialize Tessel, error " << IntToHexString(static_cast<uint32_t>(m_result)));
  return false;
}

// Undoes InitEnvironment from whatever point it reached. A null m_library means that nothing is
// left to release, which makes a second call, or one after a failed open, return at once. The
// kernel is unloaded before the loader gets its detach call, as TesselUnload is a function of that
// loader, and the handle is closed last.
void AVSBasesManagerImpl::ReleaseKernel() {
  if (!m_library) return;
  if (auto unload = Symbol<TesselUnloadFn>(m_library, "TesselUnload")) unload(m_root);
  // A manager that never reached HoldRoot must not lower the count that others rely on. The kernel
  // is already unloaded here, so LeaveRoot only compares the root's value and does not use what it
  // points to.
  if (m_holdsRoot) LeaveRoot(m_root);
  m_holdsRoot = false;
  m_root = nullptr;
  if (auto dllMain = Symbol<DllMainFn>(m_library, "DllMain")) {
    int32_t r = 0;
    dllMain(m_library, 0, &r);
  }
  dlclose(m_library);
  m_library = nullptr;
}

// Asks for the sink's level anew on each call, so a level changed since start-up takes effect at
// the next load of the bases. Off level 1 it does nothing: levels set earlier stay as they are.
void AVSBasesManagerImpl::AdjustTraceLevels() {
  if (m_root && TraceAtLevelOne())
    vx::detail::svc<vx::rc_t (*)(vx::hOBJ, uint32_t, uint32_t, uint32_t)>(m_root, vx::SVC_SET_TRACE_LEVELS)(
        m_root, 0x4000, 500, 0);
}

void AVSBasesManagerImpl::LoadBases(const char* path, IReloadBasesCallback& callback) {
  AdjustTraceLevels();
  // The flag follows the latest load, not the best one: after a good load, a failed reload sets it
  // to false, and scans then answer BasesNotLoaded. If the load throws, the flag keeps its former
  // value.
  m_basesLoaded = m_engine->LoadAVBases(path, callback);
  AdjustTraceLevels();
}

BasesInfo AVSBasesManagerImpl::GetBasesInfo() { return m_engine->GetBasesInfo(); }

// An exception from the implementation's constructor passes through, so a manager that exists has
// a running kernel and an engine.
AVSBasesManager::AVSBasesManager(const char* path) : m_impl(std::make_shared<AVSBasesManagerImpl>(path)) {}
void AVSBasesManager::LoadBases(const char* path, IReloadBasesCallback& callback) { m_impl->LoadBases(path, callback); }
BasesInfo AVSBasesManager::GetBasesInfo() { return m_impl->GetBasesInfo(); }
std::shared_ptr<ZEDIdazov> AVSBasesManager::GetEngine() { return m_impl->GetEngine(); }
bool AVSBasesManager::BasesLoaded() { return m_impl->BasesLoaded(); }

// ---------------------------------------------------------------- scanner
AVSScannerImpl::AVSScannerImpl(std::shared_ptr<ZEDIdazov> engine, std::shared_ptr<AVSBasesManager> basesManager)
    : m_engine(std::move(engine)), m_basesManager(std::move(basesManager)) {}

// The explicit resets fix the order of release whatever the order in which the members are
// declared. The manager's share may be the last one, in which case its destructor runs right here.
AVSScannerImpl::~AVSScannerImpl() {
  m_engine.reset();  // before the bases manager, whose end unloads the kernel
  VX_TRACE(1, "[avs_scanner:46] AVSScanner: destructed");
  m_basesManager.reset();
}

// Two refusals come by different ways: a busy engine throws ScannerBusy, while missing bases are
// reported through the results callback and the call returns normally. A caller has to handle
// both.
void AVSScannerImpl::ScanObject(std::shared_ptr<IScanObject> object, IScanEvents& events,
                                IResultScanCallback& results) {
  if (m_engine->IsEngineBusy())
    throw Error(Error::Reason::ScannerBusy, "AvEngine::Server", "libs/avengine/src/server/avs_qxava/avs_scanner", 53);
  if (!m_basesManager->BasesLoaded()) {
    VX_TRACE(4, "AVSScanner: error during scan: bases not loaded");
    results.ObjectError(object->GetName(), ObjectProcessingErrorReason::BasesNotLoaded);
    return;
  }
  m_engine->ScanObject(std::move(object), events, results);
}

AVSScanner::AVSScanner(std::shared_ptr<AVSBasesManager> basesManager) {
  // Taken in a statement of its own because the next one moves basesManager away; within a single
  // call the order in which the arguments are evaluated is not fixed.
  auto engine = basesManager->GetEngine();
  m_impl = std::make_shared<AVSScannerImpl>(std::move(engine), std::move(basesManager));
}
void AVSScanner::ScanObject(std::shared_ptr<IScanObject> object, IScanEvents& events, IResultScanCallback& results) {
  m_impl->ScanObject(std::move(object), events, results);
}
void AVSScanner::ScanObjectCancel(bool byTimeout) { m_impl->ScanObjectCancel(byTimeout); }

// ---------------------------------------------------------------- factory
std::shared_ptr<IScanner> AVSScannerFactoryImpl::CreateScanner(std::shared_ptr<IBasesManager> basesManager) {
  // A null manager, or one of another class, gives an empty pointer and no exception, so the
  // caller has to test the result.
  auto bm = std::dynamic_pointer_cast<AVSBasesManager>(basesManager);
  if (!bm) return {};
  return std::make_shared<AVSScanner>(bm);
}

// Each call builds a new manager and runs the whole start of the kernel again, sharing g_root if
// the loader returns the same root. Errors from that start reach the caller as exceptions.
std::shared_ptr<IBasesManager> AVSScannerFactoryImpl::CreateBasesManager() {
  return std::make_shared<AVSBasesManager>(m_path.c_str());
}

AVSScannerFactory::AVSScannerFactory(const char* path) : m_impl(std::make_shared<AVSScannerFactoryImpl>(path)) {}
// Managers and scanners made earlier do not depend on the factory: each holds its own shares, so
// they may outlive it.
AVSScannerFactory::~AVSScannerFactory() {
  VX_TRACE(1, "[avs_scanner_factory:74] AVSScannerFactory: factory was destructed");
}
std::shared_ptr<IScanner> AVSScannerFactory::CreateScanner(std::shared_ptr<IBasesManager> basesManager) {
  return m_impl->CreateScanner(std::move(basesManager));
}
std::shared_ptr<IBasesManager> AVSScannerFactory::CreateBasesManager() { return m_impl->CreateBasesManager(); }

}  // namespace Server
}  // namespace AvEngine
