/*
 * Drives the antivirus engine, a kernel object created under g_root, and passes its messages to
 * the owner's callbacks. Initialize builds the engine and its message receiver and must succeed
 * before LoadAVBases, which opens or refreshes the session that scans run in. The Process methods
 * open an object and hand it to that session; the engine's messages arrive through MsgReceiveFn,
 * and Dispatch records detections and asks the owner. Current settings, detections, the cancel
 * flag and a pending exception are members shared by the scanning methods and the message side.
 */
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "avs_qxava/archive_passwords.h"
#include "avs_qxava/base_engine.h"
#include "avs_qxava/string_functions.h"
#include "scope_exit.h"
#include "framework/interfaces.h"
#include "password_source.h"
#include "trace.h"

// A macro, so that __LINE__ is the line of the statement that traces and not one line for all of
// them.
#define BE_TRACE1(text) VX_TRACE(1, "[avs_base_engine:" << __LINE__ << "] " << text)

namespace AvEngine {
namespace Server {

namespace {

using SetSettingsFn = vx::rc_t (*)(vx::hOBJ, const cAVSSettings*);
using GetStatisticsFn = vx::rc_t (*)(vx::hOBJ, cAVSStatistics*);
using UpdateFn = vx::rc_t (*)(vx::hOBJ, const cAVSUpdateInfo*);
using CreateSessionFn = vx::rc_t (*)(vx::hOBJ, vx::hOBJ*, vx::hOBJ, uint32_t, uint32_t);
using ProcessObjectFn = vx::rc_t (*)(vx::hOBJ, vx::hOBJ, cScanProcessInfo*, cProtectionSettings*, cDetectObjectInfo*);
using SetStateFn = vx::rc_t (*)(vx::hOBJ, uint32_t);

// The compiler cannot tie a slot number to a signature, so each caller must pair the function type
// with the slot it belongs to.
template <class Fn>
Fn Method(vx::hOBJ o, unsigned slot) {
  return vx::detail::method<Fn>(o, slot);
}

// Takes the handle by reference and nulls it, so closing the same variable again does nothing.
void CloseHandle(vx::hOBJ& h) {
  if (h) vx::CloseObject(h);
  h = nullptr;
}

// A kernel object of one scan, closed on every way out of it.
class ScopedHandle {
 public:
  ScopedHandle() = default;
  ~ScopedHandle() { CloseHandle(m_h); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  vx::hOBJ get() const { return m_h; }
  // Gives the bare slot to a creating call without closing what it holds, so use it on an empty
  // handle only.
  vx::hOBJ* out() { return &m_h; }
  void close() { CloseHandle(m_h); }
  // The object has passed to someone else: forget it without closing it.
  void drop() { m_h = nullptr; }

 private:
  vx::hOBJ m_h = nullptr;
};

// The named stream that is ours and never scanned.
constexpr char kOwnStream[] = "VZQICHS";

// 8-bit texts handed to string properties carry their own length, so the
// kernel never reads past the terminator.
uint32_t TextSize(const char* s) { return static_cast<uint32_t>(std::strlen(s) + 1); }

}  // namespace

// Pads to eight digits: 0x45 gives "0x00000045". The text takes 10 characters, well within the
// buffer.
std::string IntToHexString(uint32_t value) {
  char buf[64] = {};
  std::snprintf(buf, sizeof buf, "0x%08X", value);
  return std::string(buf);
}

// ------------------------------------------------------- string functions
namespace StringFunctions {
namespace {
// Function addresses found by Resolve, kept for the whole process until Forget drops them.
vxrec::ReplaceBuffInPosFn g_replace = nullptr;
vxrec::CompareBuffFn g_compare = nullptr;

// Looks the function up on first use and keeps it. While there is no g_root, or the import gave no
// address, the slot stays null and the next call tries again; callers answer RC_NO_METHOD for
// null.
template <class Fn>
Fn Resolve(Fn& slot, uint32_t fid) {
  if (!slot && g_root) {
    void* p = nullptr;
    vx::ResolveImport(g_root, &p, vx::PID_STRING, fid, 2);
    slot = reinterpret_cast<Fn>(p);
  }
  return slot;
}
}  // namespace

// Replaces the whole string, from position 0 over kWhole characters. Size 0 tells the function
// that the text is zero-terminated.
vx::rc_t Store(cStringObj& s, const char* text) {
  auto fn = Resolve(g_replace, vx::FID_REPLACE_BUFF_IN_POS);
  if (!fn) return vx::RC_NO_METHOD;
  return fn(&s, 0, vxrec::kWhole, text, 0, vx::CP_SYSTEM);
}
// Works on the string itself and so, unlike Store, needs no resolved import.
vx::rc_t Clear(cStringObj& s) { return s.clean(0, vxrec::kWhole); }
// The answer is a result code and not a truth value: 0 means equal, RC_NO_MATCH different. Test
// its sign, as ProcessNTFSStream does.
vx::rc_t Equals(const cStringObj& s, const char* text) {
  auto fn = Resolve(g_compare, vx::FID_COMPARE_BUFF);
  if (!fn) return vx::RC_NO_METHOD;
  return fn(&s, 0, vxrec::kWhole, text, 0, vx::CP_SYSTEM, 0, 0);
}
// After this the next Store or Equals resolves anew through whatever g_root is then.
void Forget() {
  g_replace = nullptr;
  g_compare = nullptr;
}
}  // namespace StringFunctions

// ------------------------------------------------------------ life cycle
BaseEngine::BaseEngine() = default;

BaseEngine::~BaseEngine() { CleanupObject(); }

namespace {

// The archive passwords of SetArchivePasswords.
std::vector<std::string>& ArchivePasswords() {
  // One list for the whole process, not one per engine. Initialize is where an engine looks at it,
  // so passwords have to be set before that call.
  static std::vector<std::string> passwords;
  return passwords;
}

// explicit_bzero is not optimized away, as a plain memset just before the strings are released
// could be.
void Wipe(std::vector<std::string>& passwords) {
  for (std::string& p : passwords) ::explicit_bzero(p.data(), p.size());
  passwords.clear();
}

}  // namespace

// Replaces the former list instead of adding to it. Empty strings are left out, so a list of
// nothing but empty strings counts as no passwords, and Initialize then creates no PasswordSource.
void SetArchivePasswords(std::vector<std::string> passwords) {
  std::vector<std::string>& kept = ArchivePasswords();
  Wipe(kept);
  for (std::string& p : passwords) {
    if (!p.empty()) kept.push_back(std::move(p));
  }
  Wipe(passwords);
}

// Releases in the reverse order of creation, the engine last because the other objects were made
// from it. The session is asked to stop before its handle is closed. Handles are nulled on the
// way, so a second call, such as the destructor's after an explicit one, finds nothing to do.
void BaseEngine::CleanupObject() {
  if (m_session) {
    Method<SetStateFn>(m_session, vx::avs_session::SET_STATE)(m_session, vx::avs_session::TASK_REQUEST_STOP);
    CloseHandle(m_session);
  }
  m_passwords.reset();
  CloseHandle(m_receiver);
  CloseHandle(m_engine);
}

// On a failure after the engine was created, the handles made so far stay in the members;
// CleanupObject, at the latest from the destructor, releases them.
vx::rc_t BaseEngine::Initialize(const char* tempPath) {
  if (!g_root) return vx::RC_NOT_READY;
  vx::rc_t r = vx::CreateReadyChild(g_root, &m_engine, vx::IID_AVS, vx::PID_AVS, 0);
  if (vx::failed(r)) {
    // Whatever a failed creation left in the member is no handle of ours, and CleanupObject would
    // close it if it stayed.
    m_engine = nullptr;
    return r;
  }
  BE_TRACE1("BaseEngine: AVS was created");

  m_settings.m_avsOption1 = 0;
  // All three folders get the same path; a null tempPath empties all three.
  cStringObj* temps[] = {&m_settings.m_tempFolder1, &m_settings.m_tempFolder2, &m_settings.m_tempFolder3};
  for (cStringObj* s : temps) {
    r = tempPath ? StringFunctions::Store(*s, tempPath) : StringFunctions::Clear(*s);
    if (vx::failed(r)) return r;
  }
  m_settings.m_avsOption8 = 0;
  m_settings.m_avsOption21 = 0;

  r = Method<SetSettingsFn>(m_engine, vx::avs::SET_SETTINGS)(m_engine, &m_settings);
  if (vx::failed(r)) return r;
  BE_TRACE1("BaseEngine: AVS settings was set");

  r = vx::CreateChild(m_engine, &m_receiver, vx::IID_MESSAGE_SINK, 0, 0);
  if (vx::failed(r)) {
    m_receiver = nullptr;
    return r;
  }
  r = vx::SetPointerProperty(m_receiver, vx::PROP_RECEIVE_PROC, reinterpret_cast<void*>(&BaseEngine::MsgReceiveFn));
  if (vx::failed(r)) return r;
  // The receiver holds a bare pointer to this engine object, so the object must stay at its
  // address for as long as the receiver lives. MsgReceiveFn reads the pointer back.
  r = vx::SetPointerProperty(m_receiver, vx::PROP_RECEIVE_CTX, this);
  if (vx::failed(r)) return r;
  // Completed only once both the procedure and its context are set, so the finished receiver has
  // everything MsgReceiveFn needs.
  r = vx::CompleteChild(m_receiver);
  if (vx::failed(r)) return r;
  BE_TRACE1("BaseEngine: receiver was created");

  // Dispatch has a case for these classes except MSG_CLASS_TRACED, which ends in its default
  // branch and is only traced. Progress messages are registered separately below.
  const uint32_t classes[] = {vx::MSG_CLASS_TRACED,   vx::MSG_CLASS_OBJECT_BEGIN, vx::MSG_CLASS_ASK_ACTION,
                              vx::MSG_CLASS_STATUS_A, vx::MSG_CLASS_STATUS_B,     vx::MSG_CLASS_STATUS_C};
  vx::MsgSubscription rows[6];
  // The 6 here, in the array size and in the subscribe call is the number of entries in classes;
  // all of them change together.
  for (int i = 0; i < 6; ++i) rows[i] = vx::MsgSubscription{classes[i], 1, m_receiver, 0, 0, 0, 0};
  r = vx::detail::svc<vx::rc_t (*)(vx::hOBJ, const vx::MsgSubscription*, uint32_t)>(
      m_receiver, vx::SVC_SUBSCRIBE_MESSAGE_LIST)(m_receiver, rows, 6);
  if (vx::failed(r)) return r;
  BE_TRACE1("BaseEngine: message handlers were set");

  if (!ArchivePasswords().empty()) {
    // The constructor reports failure through status(). The object is kept in m_passwords even
    // then and goes with CleanupObject.
    m_passwords = std::make_unique<vxengine::PasswordSource>(m_engine, ArchivePasswords());
    if (vx::failed(m_passwords->status())) return m_passwords->status();
    BE_TRACE1("BaseEngine: archive passwords were set");
  }

  // The session flags gain 0xC only when the progress handler was accepted. LoadAVBases passes the
  // flags to CREATE_SESSION, so this has to come before the first load.
  r = vx::RegisterMsgHandler(m_receiver, vx::MSG_CLASS_PROGRESS, m_engine, 1);
  if (vx::succeeded(r)) m_sessionFlags |= 0xC;
  return r;
}

// ----------------------------------------------------------- bases load
vx::rc_t BaseEngine::LoadAVBasesErrorHandle(const char* text, vx::rc_t result) {
  VX_TRACE(4, (text ? text : "") << IntToHexString(static_cast<uint32_t>(result)));
  // A failed load leaves no session behind, and ProcessFile answers RC_NOT_READY until a later
  // load succeeds.
  CloseHandle(m_session);
  return result;
}

// Works on a copy of the settings. The engine gets the copy at once, but m_settings takes it over
// only when every step has succeeded, so it keeps the folder of the last successful load.
vx::rc_t BaseEngine::LoadAVBases(const char* basesPath) {
  if (!m_engine) return vx::RC_NOT_READY;
  cAVSSettings working(m_settings);
  vx::rc_t r = basesPath ? StringFunctions::Store(working.m_basesFolder, basesPath)
                         : StringFunctions::Clear(working.m_basesFolder);
  if (vx::failed(r)) return r;
  r = StringFunctions::Store(working.m_basesName, "vzqbase");
  if (vx::failed(r)) return r;

  r = Method<SetSettingsFn>(m_engine, vx::avs::SET_SETTINGS)(m_engine, &working);
  if (vx::failed(r)) {
    VX_TRACE(4, "BaseEngine: set settings failed, error: " << IntToHexString(static_cast<uint32_t>(r)));
    return r;
  }
  BE_TRACE1("BaseEngine: settings was set");

  auto createSession = [&]() {
    return Method<CreateSessionFn>(m_engine, vx::avs::CREATE_SESSION)(m_engine, &m_session, m_receiver, m_sessionFlags,
                                                                      2);
  };
  // The first load only creates the session. Each later one updates the signatures, then the
  // emulator, and creates a session only if an earlier failure closed it.
  if (!m_session && m_firstLoad) {
    // Cleared before the attempt, so after a failed first creation the next load takes the update
    // branch and creates the session there.
    m_firstLoad = false;
    r = createSession();
    if (vx::failed(r)) {
      // Nulled first, because LoadAVBasesErrorHandle closes m_session and a failed creation gives
      // nothing to close.
      m_session = nullptr;
      return LoadAVBasesErrorHandle("BaseEngine: create session error: ", r);
    }
  } else {
    cAVSUpdateInfo update;
    update.m_updateType = vx::avs::UPDATE_SIGNATURES;
    r = Method<UpdateFn>(m_engine, vx::avs::UPDATE)(m_engine, &update);
    if (vx::failed(r)) return LoadAVBasesErrorHandle("BaseEngine: QXAV engine update error: ", r);
    BE_TRACE1("BaseEngine: QXAV engine update succeeded");
    update.m_updateType = vx::avs::UPDATE_EMULATOR;
    r = Method<UpdateFn>(m_engine, vx::avs::UPDATE)(m_engine, &update);
    if (vx::failed(r)) return LoadAVBasesErrorHandle("BaseEngine: EMUL engine update error: ", r);
    BE_TRACE1("BaseEngine: EMUL engine update succeeded");
    if (!m_session) {
      r = createSession();
      if (vx::failed(r)) {
        m_session = nullptr;
        return LoadAVBasesErrorHandle("BaseEngine: create session error: ", r);
      }
      BE_TRACE1("BaseEngine: session was created");
    }
  }
  // Asked for after each load, so a session that lived through an update gets the run request
  // again as well.
  if (m_session) {
    r = Method<SetStateFn>(m_session, vx::avs_session::SET_STATE)(m_session, vx::avs_session::TASK_REQUEST_RUN);
    if (vx::failed(r)) return LoadAVBasesErrorHandle("BaseEngine: AVS session set state error: ", r);
    BE_TRACE1("BaseEngine: session state is TASK_REQUEST_RUN");
  }
  m_settings = working;
  return r;
}

// long has 64 bits here on 64-bit Linux. The cast keeps the low 32, so a code matches whether it
// was sign-extended or passed as a positive number.
LoadBasesFailedReason::Type BaseEngine::ConvertAvBasesError(long result) {
  return static_cast<int32_t>(result) == vx::RC_BASES_DAMAGED ? LoadBasesFailedReason::CorruptedAvBases
                                                              : LoadBasesFailedReason::UnknownError;
}

// The name reported is the bases folder, not m_basesName. It is empty until a load has succeeded
// with a path; the answer is then RC_FAILURE, although stat.statistics has already been filled.
vx::rc_t BaseEngine::GetStat(EngineStat& stat) {
  if (!m_engine) return vx::RC_NOT_READY;
  cAVSStatistics st;
  vx::rc_t r = Method<GetStatisticsFn>(m_engine, vx::avs::GET_STATISTICS)(m_engine, &st);
  if (vx::failed(r)) return r;
  stat.statistics = st;
  stat.basesName = vxrec::NarrowOrEmpty(m_settings.m_basesFolder);
  if (stat.basesName.empty()) return vx::RC_FAILURE;
  BE_TRACE1("BaseEngine: bases name " << stat.basesName);
  return r;
}

// ------------------------------------------------------------- scanning
ObjectProcessingErrorReason::Type BaseEngine::ConvertError(long result) {
  // Cut to 32 bits before comparing: -2147483579 and 0x80000045 are the same code, and both give
  // AccessDenied.
  switch (static_cast<uint32_t>(result)) {
    case 0x80000040:
    case 0x80000046:
    case 0x8000004C:
    case 0x800000C5:
      return ObjectProcessingErrorReason::GeneralFailure;
    case 0x800000D8:
      return ObjectProcessingErrorReason::Corrupted;
    case 0x80000045:
      return ObjectProcessingErrorReason::AccessDenied;
    case 0x800000C1:
      return ObjectProcessingErrorReason::WriteRefused;
    default:
      return ObjectProcessingErrorReason::Unknown;
  }
}

// Expects a freshly constructed record. A missing flag zeroes its scan options, but a flag that is
// set writes nothing and leaves the record's default, so a zero from an earlier call would stay.
void BaseEngine::ConvertScanFlags(uint32_t flags, cProtectionSettings& ps) {
  BE_TRACE1("BaseEngine: scan flags " << flags);
  ps.m_protectionOption1 = 1;
  ps.m_protectionOption3 = 0xFFFF;
  ps.m_protectionOption4 = 0;
  ps.m_protectionOption5 = 0;
  ps.m_protectionOption7 = 0;
  ps.m_protectionOption9 = 1;
  ps.m_protectionOption10 = 1;
  ps.m_protectionOption12 = 1;
  ps.m_protectionOption13 = 0;
  ps.m_protectionOption25 = 0;
  // With flags 0x30, m_scanOption3 keeps its default, options 2, 4, 5, 6 and 7 become 0, and the
  // heuristics below are switched on.
  if (!(flags & 0x20)) ps.m_scanOption3 = 0;
  if (!(flags & 0x40)) {
    ps.m_scanOption2 = 0;
    ps.m_scanOption7 = 0;
  }
  if (!(flags & 0x80)) ps.m_scanOption4 = 0;
  if (!(flags & 0x100)) ps.m_scanOption5 = 0;
  if (!(flags & 0x200)) ps.m_scanOption6 = 0;
  if (flags & 0x10) {
    // ORed in, so other bits already in the mask survive. Without flag 0x10 the heuristic fields
    // keep the record's defaults.
    ps.m_heuristicMask |= 6;
    ps.m_heuristicPrimaryOn = 1;
    ps.m_heuristicSecondaryOn = 1;
  }
}

vx::rc_t BaseEngine::IOCreate(vx::hOBJ enumerator, vx::hOBJ* out, const char* dir, const char* name, uint32_t access,
                              uint32_t openMode) {
  // This early answer leaves *out untouched, so the caller's handle has to be null beforehand.
  if (!dir || !name) return vx::RC_OPEN_FAILED;
  vx::hOBJ io = nullptr;
  vx::rc_t r = vx::CreateChild(enumerator, &io, vx::IID_IO, vx::PID_NATIVE_FILES, 0);
  if (vx::failed(r)) io = nullptr;
  // Each step runs only if the one before it succeeded, so r holds the first failure. The
  // properties come before CompleteChild, which finishes the object with them.
  if (vx::succeeded(r)) r = vx::SetStringProperty(io, nullptr, vx::PROP_PATH, dir, TextSize(dir), vx::CP_SYSTEM);
  if (vx::succeeded(r)) r = vx::SetStringProperty(io, nullptr, vx::PROP_NAME, name, TextSize(name), vx::CP_SYSTEM);
  if (vx::succeeded(r)) r = vx::SetDwordProperty(io, vx::PROP_OPEN_MODE, openMode);
  if (vx::succeeded(r)) r = vx::SetDwordProperty(io, vx::PROP_ACCESS_MODE, access);
  if (vx::succeeded(r)) r = vx::CompleteChild(io);
  if (vx::failed(r)) CloseHandle(io);
  // On success the caller now owns the object; on failure it receives null, since CloseHandle has
  // just cleared io. Without an out pointer the object is closed here.
  if (out) *out = io;
  else CloseHandle(io);
  return r;
}

// The state of one object scan, undone on every way out of it: the current
// protection settings are a record on the scanning function's stack, and the
// detection bookkeeping belongs to that object alone.
class BaseEngine::ObjectScope {
 public:
  ObjectScope(BaseEngine& engine, const cProtectionSettings& protection) : m_engine(engine) {
    m_engine.m_currentProtection = &protection;
  }
  // The detections are dropped when a scan ends, also by an exception, so the next object does not
  // inherit a verdict.
  ~ObjectScope() {
    m_engine.m_previousDetectValid = false;
    m_engine.m_worstDetectValid = false;
    m_engine.m_currentProtection = nullptr;
  }
  ObjectScope(const ObjectScope&) = delete;
  ObjectScope& operator=(const ObjectScope&) = delete;

 private:
  BaseEngine& m_engine;
};

// Called before the arguments are even checked, so a cancel or an exception left from the previous
// object cannot stop this one.
void BaseEngine::BeginObject() {
  m_canceled = false;
  m_pendingError = nullptr;
}

void BaseEngine::RethrowPending() {
  if (!m_pendingError) return;
  std::exception_ptr e = m_pendingError;
  // Cleared before the throw; otherwise MsgReceive would go on answering RC_STOP to every message
  // after it.
  m_pendingError = nullptr;
  std::rethrow_exception(e);
}

// The owner is asked about the file before the engine sees it, and only the answer 0 starts a
// scan. OnScanFinished follows a successful scan and also a refusal, but not a failed engine call
// or a callback that threw.
vx::rc_t BaseEngine::ProcessFile(const char* name, unsigned long flags, const ScanSettings& settings) {
  BeginObject();
  if (!name || !m_engine) return vx::RC_OPEN_FAILED;
  if (!m_session) return vx::RC_NOT_READY;  // no bases were ever loaded
  ScopedHandle enumerator;
  vx::rc_t r = vx::CreateChild(m_engine, enumerator.out(), vx::IID_OBJPTR, vx::PID_NATIVE_FILES, 0);
  if (vx::failed(r)) enumerator.drop();
  std::string dir, base;
  PathUtils::SplitFileName(name, dir, base);
  // A bare name such as "a.txt" has no directory part; "." makes the lookup start in the working
  // directory.
  if (dir.empty()) dir.push_back('.');  // appended: see SplitFileName
  if (vx::failed(r)) return r;

  r = vx::SetStringProperty(enumerator.get(), nullptr, vx::PROP_PATH, dir.c_str(), TextSize(dir.c_str()),
                            vx::CP_SYSTEM);
  if (vx::succeeded(r)) r = vx::CompleteChild(enumerator.get());
  // Declared after the enumerator it is created from, and therefore closed before it.
  ScopedHandle io;
  if (vx::succeeded(r)) r = IOCreate(enumerator.get(), io.out(), dir.c_str(), base.c_str(), 1, 1);
  if (vx::failed(r)) return r;

  cProtectionSettings protection;
  // Declared after protection and so destroyed first: m_currentProtection does not outlive the
  // record it points to.
  ObjectScope scope(*this, protection);
  ConvertScanFlags(static_cast<uint32_t>(flags), protection);
  // The caller's levels count only where the heuristic is on; otherwise the record's default level
  // stays. ScanMemIO sets both without this test.
  if (protection.m_heuristicPrimaryOn) protection.m_heuristicPrimaryLevel = settings.heuristicPrimary;
  if (protection.m_heuristicSecondaryOn) protection.m_heuristicSecondaryLevel = settings.heuristicSecondary;
  protection.m_maxNestingLevel = settings.maxNestingLevel;

  cObjectInfo object;
  StringFunctions::Store(object.m_objectName, name);
  ObjectInfoExt ext{&object, static_cast<uint32_t>(settings.objectSize)};
  vx::rc_t answer = OnAvsObjectBegin(&ext);

  cDetectObjectInfo detect;
  cScanProcessInfo process;
  bool finished = true;
  if (answer == 0) {
    r = Method<ProcessObjectFn>(m_session, vx::avs_session::PROCESS_OBJECT)(m_session, io.get(), &process, &protection,
                                                                            &detect);
    if (process.m_processStatus & vx::PROCESS_DELETED) io.drop();  // the engine has taken the object away
    if (vx::failed(r)) finished = false;
  } else {
    // A refused object is no error: the result is RC_OK. RC_SKIP_OBJECT also zeroes the process
    // status, while any other answer reports the record as constructed.
    if (answer == vx::RC_SKIP_OBJECT) process.m_processStatus = 0;
    r = vx::RC_OK;
  }
  // The engine has returned, so an exception stored by MsgReceive can now leave through our own
  // frames, where the scoped handles and settings are undone.
  RethrowPending();
  // The verdict may be a reference into m_worstDetect or m_previousDetect. Both hold until
  // ObjectScope ends, which is after this call.
  if (finished) OnScanFinished(name, process, ResolveDetectVerdict(detect));
  return r;
}

// The caller keeps io and closes it. Unlike ProcessFile, this hands on the detection record as the
// engine filled it, without ResolveDetectVerdict, and leaves the record's default nesting limit.
vx::rc_t BaseEngine::ScanMemIO(vx::hOBJ io, const char* name, uint32_t flags, const ScanSettings& settings) {
  cProtectionSettings protection;
  ObjectScope scope(*this, protection);
  ConvertScanFlags(flags, protection);
  protection.m_heuristicPrimaryLevel = settings.heuristicPrimary;
  protection.m_heuristicSecondaryLevel = settings.heuristicSecondary;
  cScanProcessInfo process;
  cDetectObjectInfo detect;
  vx::rc_t r = Method<ProcessObjectFn>(m_session, vx::avs_session::PROCESS_OBJECT)(m_session, io, &process, &protection,
                                                                                   &detect);
  RethrowPending();
  if (vx::succeeded(r)) OnScanFinished(name, process, detect);
  return r;
}

// Walks the memory space for entries whose name equals the given one exactly, then walks the
// content of each match until an item can be opened.
vx::rc_t BaseEngine::ProcessMem(const char* name, unsigned long flags, const ScanSettings& settings) {
  BeginObject();
  if (!name || !m_session) return vx::RC_OPEN_FAILED;
  ScopedHandle space;
  vx::rc_t r = vx::CreateReadyChild(m_session, space.out(), vx::IID_OBJECT_SPACE, vx::PID_MEMSPACE, 0);
  if (vx::failed(r)) {
    space.drop();
    return r;
  }
  ScopedHandle entries;
  r = vx::objspace::OpenEnumerator(space.get(), entries.out(), nullptr);
  if (vx::failed(r) || !entries.get()) return vx::failed(r) ? r : vx::RC_OPEN_FAILED;
  // The answer when no entry matches. A matching entry that cannot be opened replaces it with its
  // own failure code.
  vx::rc_t lastFailure = vx::RC_OPEN_FAILED;
  std::vector<char> entryName(4096);
  while (vx::succeeded(vx::objptr::Next(entries.get()))) {
    // Refilled for each entry, so no tail of a longer earlier name remains behind a shorter one.
    std::fill(entryName.begin(), entryName.end(), 0);
    uint32_t got = 0;
    if (vx::failed(vx::GetStringProperty(entries.get(), &got, vx::PROP_NAME, entryName.data(),
                                         static_cast<uint32_t>(entryName.size()), vx::CP_SYSTEM)))
      continue;
    entryName.back() = 0;  // a name that does not fit never matches
    if (std::strcmp(entryName.data(), name) != 0) continue;
    // content is declared before items, so the enumerator is closed before the space it walks.
    ScopedHandle content;
    ScopedHandle items;
    r = vx::CreateReadyChild(entries.get(), content.out(), vx::IID_OBJECT_SPACE, vx::PID_MEMCONTENT, 0);
    if (vx::failed(r)) content.drop();
    if (vx::succeeded(r)) r = vx::objspace::OpenEnumerator(content.get(), items.out(), nullptr);
    if (vx::failed(r) || !items.get()) {
      if (vx::failed(r)) lastFailure = r;
      continue;
    }
    while (vx::succeeded(vx::objptr::Next(items.get()))) {
      ScopedHandle io;
      r = vx::objptr::IOCreate(items.get(), io.out(), nullptr, 1, 1);
      if (vx::failed(r) || !io.get()) {
        if (vx::failed(r)) lastFailure = r;
        continue;
      }
      // The first item that opens decides the result. Even if its scan fails, no further item is
      // tried.
      return ScanMemIO(io.get(), name, static_cast<uint32_t>(flags), settings);
    }
  }
  return lastFailure;
}

// Does not call BeginObject, so a cancel already made for the current object stops the streams
// too. The answer is the code that ended the loop: when the enumerator runs out, that is the code
// of its last Next.
vx::rc_t BaseEngine::ProcessNTFSStream(vx::hOBJ object, cScanProcessInfo& process, cProtectionSettings& protection) {
  if (!object) return vx::RC_BAD_ARGUMENT;
  if (!m_session) return vx::RC_NOT_READY;  // no bases were ever loaded
  ScopedHandle streams;
  vx::rc_t r = vx::CreateChild(object, streams.out(), vx::IID_OBJPTR, vx::PID_NTFSSTREAMS, 0);
  if (vx::failed(r)) {
    streams.drop();
    return r;
  }
  r = vx::CompleteChild(streams.get());
  if (vx::failed(r)) return r;

  // The engine's messages about the streams see the caller's settings.
  const cProtectionSettings* outer = m_currentProtection;
  m_currentProtection = &protection;
  // Puts the outer settings back, not null, because the call may come from within another scan. It
  // also runs when RethrowPending throws.
  ScopeExit restore([&] { m_currentProtection = outer; });
  std::vector<wchar_t> name;
  while (!m_canceled && vx::succeeded(r)) {
    r = vx::objptr::Next(streams.get());
    if (vx::failed(r)) break;
    // A bare handle, because a scanned stream is not ours to close afterwards; only our own
    // stream, which never reaches the engine, is closed in this loop.
    vx::hOBJ io = nullptr;
    r = vx::objptr::IOCreate(streams.get(), &io, nullptr, 1, 1);
    if (vx::succeeded(r) && !io) r = vx::RC_OPEN_FAILED;
    if (vx::failed(r)) break;
    cStringObj streamName;
    // A stream whose name cannot be read counts as foreign, so it is scanned and not skipped.
    if (vx::failed(StreamName(io, name, streamName))) streamName.deallocate();
    if (StringFunctions::Equals(streamName, kOwnStream) >= 0) {
      // Our own stream is marked and left alone.
      vx::SetBoolProperty(io, vx::PROP_FLAG_1000, 1);
      vx::CloseObject(io);
      continue;
    }
    // The stream passes to the engine; it goes with the enumerator.
    r = Method<ProcessObjectFn>(m_session, vx::avs_session::PROCESS_OBJECT)(m_session, io, &process, &protection,
                                                                            nullptr);
    // A callback has thrown during this stream. The loop ends here and the exception leaves below,
    // after the enumerator is closed.
    if (m_pendingError) break;
  }
  // Closed by hand, so the enumerator and the streams that go with it are gone before a stored
  // exception is thrown.
  streams.close();
  RethrowPending();
  return r;
}

// Reads the stream's PROP_NAME as wide text, however long (within bounds).
vx::rc_t BaseEngine::StreamName(vx::hOBJ io, std::vector<wchar_t>& buffer, cStringObj& out) {
  // The first call, without a buffer, only asks for the size in bytes; the second one fetches the
  // text. The bound limits the allocation that a reported size can cause.
  constexpr uint32_t kMaxNameBytes = 64 * 1024;
  uint32_t need = 0;
  vx::rc_t r = vx::GetStringProperty(io, &need, vx::PROP_NAME, nullptr, 0, vx::CP_WIDE);
  if (vx::failed(r)) return r;
  if (need > kMaxNameBytes) return vx::RC_CORRUPT_DATA;
  // One element more than needed, and that last one is not offered to the kernel. With a 4-byte
  // wchar_t, 16 bytes give 5 elements, of which 16 bytes are offered, so the text ends in a zero
  // in any case.
  buffer.assign(need / sizeof(wchar_t) + 1, 0);
  uint32_t got = 0;
  r = vx::GetStringProperty(io, &got, vx::PROP_NAME, buffer.data(),
                            static_cast<uint32_t>((buffer.size() - 1) * sizeof(wchar_t)), vx::CP_WIDE);
  if (vx::failed(r)) return r;
  buffer.back() = 0;
  size_t length = 0;
  while (length + 1 < buffer.size() && buffer[length]) ++length;
  return out.set(buffer.data(), length);
}

// ------------------------------------------------------- message dispatch
vx::rc_t BaseEngine::MsgReceiveFn(vx::hOBJ receiver, uint32_t msgClass, uint32_t msgId, vx::hOBJ sender, vx::hOBJ ctx,
                                  vx::hOBJ receivePoint, void* buffer, uint32_t* size) {
  if (!receiver) return vx::RC_OK;
  // Initialize stored a BaseEngine pointer as void*, so it must be cast back to exactly that type.
  // A receiver without a context has its message answered with RC_OK.
  auto* self = static_cast<BaseEngine*>(vx::GetPointerProperty(receiver, vx::PROP_RECEIVE_CTX));
  if (!self) return vx::RC_OK;
  return self->MsgReceive(msgClass, msgId, sender, ctx, receivePoint, buffer, size);
}

vx::rc_t BaseEngine::MsgReceive(uint32_t msgClass, uint32_t msgId, vx::hOBJ, vx::hOBJ ctx, vx::hOBJ, void* buffer,
                                uint32_t* size) {
  // Once an owner's callback has thrown, the engine is only asked to stop:
  // the exception waits for the engine call to return (see ProcessFile).
  if (m_pendingError) return vx::RC_STOP;
  vx::rc_t answer = vx::RC_OK;
  try {
    answer = Dispatch(msgClass, msgId, ctx, buffer, size);
  } catch (...) {
    // Never through the kernel and the engine, which are not ours to unwind.
    m_pendingError = std::current_exception();
    return vx::RC_STOP;
  }
  // A cancel overrides the callback's answer, including one made during that very callback.
  return m_canceled ? vx::RC_STOP : answer;
}

vx::rc_t BaseEngine::Dispatch(uint32_t msgClass, uint32_t msgId, vx::hOBJ ctx, void* buffer, uint32_t* size) {
  vx::rc_t answer = vx::RC_OK;
  switch (msgClass) {
    case vx::MSG_CLASS_ASK_ACTION:
      // m_currentProtection is null outside an object scan, so OnAskObjectAction has to cope with
      // null settings.
      if (buffer) answer = OnAskObjectAction(msgId, static_cast<cSerializable*>(buffer), m_currentProtection);
      break;
    case vx::MSG_CLASS_STATUS_A:
    case vx::MSG_CLASS_STATUS_B:
    case vx::MSG_CLASS_STATUS_C:
      if (buffer) {
        EventInfo info;
        // A missing size pointer counts as 0 bytes, so such a message is traced and ignored with
        // RC_OK.
        if (!Fill(info, static_cast<const CObjectContext*>(buffer), size ? *size : 0)) {
          BE_TRACE1("BaseEngine: object status of " << (size ? *size : 0) << " bytes ignored");
          break;
        }
        // Recorded before the owner sees the event, so the verdict does not depend on what OnEvent
        // answers.
        KeepDetection(info.info);
        answer = OnEvent(info);
      }
      break;
    case vx::MSG_CLASS_PROGRESS:
      // The buffer is not tested here as in the other cases, so OnProcessingYield may receive
      // null.
      if (msgId == vx::MSG_PROGRESS_TICK) answer = OnProcessingYield(static_cast<const cObjectInfo*>(buffer));
      break;
    case vx::MSG_CLASS_OBJECT_BEGIN:
      if (buffer) {
        uint64_t objectSize = 0;
        // Without an IO object, or when it cannot tell its size, the owner is told 0.
        if (!ctx || vx::failed(vx::io::GetSize(ctx, &objectSize, 0))) objectSize = 0;
        ObjectInfoExt ext{static_cast<const cObjectInfo*>(buffer), static_cast<uint32_t>(objectSize)};
        answer = OnAvsObjectBegin(&ext);
      }
      break;
    default:
      BE_TRACE1("BaseEngine: received event msg_cls " << IntToHexString(msgClass));
      break;
  }
  return answer;
}

bool BaseEngine::Fill(EventInfo& info, const CObjectContext* context, uint32_t size) {
  // The context is read only when the message says it holds one whole.
  if (!context || size < sizeof(CObjectContext)) return false;
  info.info = context->info;
  info.nestingLevel = context->nestingLevel;
  // Outside an object scan there are no current settings: no limit.
  info.maxNestingLevel = m_currentProtection ? m_currentProtection->m_maxNestingLevel : 0xFFFFFFFFu;
  return true;
}

// Keeps two detections, where a lower m_detectDanger ranks as worse. Dangers 5, 3, 4 give worst 5;
// then worst 3 and previous 5; then 4 replaces nothing, but the worst, 3, is copied into previous
// as well.
void BaseEngine::KeepDetection(const cDetectObjectInfo& e) {
  uint32_t status = e.m_objectStatus;
  if (status == vx::OBJSTATUS_INFECTED || status == vx::OBJSTATUS_SUSPICION) {
    if (m_worstDetectValid) {
      if (!m_previousDetectValid ||
          static_cast<int32_t>(m_previousDetect.m_detectDanger) >= static_cast<int32_t>(m_worstDetect.m_detectDanger)) {
        m_previousDetect = m_worstDetect;
        m_previousDetectValid = true;
      }
      // Written as "not greater", so among equal dangers the newest detection wins. The values are
      // compared as signed numbers.
      if (!(static_cast<int32_t>(e.m_detectDanger) > static_cast<int32_t>(m_worstDetect.m_detectDanger)))
        m_worstDetect = e;
    } else {
      m_worstDetect = e;
      m_worstDetectValid = true;
    }
  } else if (status == vx::OBJSTATUS_DISINFECTED || status == vx::OBJSTATUS_CURED) {
    // Only the worst is withdrawn. After dangers 5 and 3 and a cure, the previous 5 remains and
    // becomes the verdict; after a single 5 and a cure nothing is left.
    m_worstDetectValid = false;
  }
}

// Chooses the lower danger of the two kept detections, or the previous one if the worst was
// withdrawn. With no previous detection, as after a single hit, the engine's own record is the
// answer. The result is a reference, to be used before ObjectScope ends.
const cDetectObjectInfo& BaseEngine::ResolveDetectVerdict(const cDetectObjectInfo& filled) const {
  if (m_worstDetectValid && m_previousDetectValid) {
    return static_cast<int32_t>(m_worstDetect.m_detectDanger) > static_cast<int32_t>(m_previousDetect.m_detectDanger)
               ? m_previousDetect
               : m_worstDetect;
  }
  if (!m_worstDetectValid && m_previousDetectValid) return m_previousDetect;
  return filled;
}

// ------------------------------------------------------- working directory
bool CurrentDirStorage::SaveCurrentDir() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      m_dir = buf.data();
      return true;
    }
    // ERANGE is how getcwd reports a buffer that is too small. The buffer doubles from 4096 up to
    // 16777216 bytes before giving up; another error ends the loop at once. m_dir is emptied, so
    // no earlier path remains.
    if (errno != ERANGE || buf.size() >= (1u << 24)) {
      m_dir.clear();
      return false;
    }
    buf.resize(buf.size() * 2);
  }
}

namespace PathUtils {

// The directory keeps its closing slash, and slashes at the end of the path are ignored:
// "/tmp/sub//" gives "/tmp/" and "sub", "a.txt" gives "" and "a.txt", and "///" gives "" and "/".
void SplitFileName(const std::string& path, std::string& dir, std::string& name) {
  dir.clear();
  name.clear();
  if (path.empty()) return;
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) {
    // Appended, not assigned from a literal: GCC 12 at -O3 misreads the
    // literal's copy into the cleared string as an overlap (-Wrestrict).
    name.push_back('/');
    return;
  }
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) {
    name.assign(path, 0, end + 1);
    return;
  }
  dir.assign(path, 0, slash + 1);
  name.assign(path, slash + 1, end - slash);
}

// Linux refuses a path that does not fit in PATH_MAX bytes, so a longer one is walked in pieces
// cut at slashes, each relative to the one before. The process may therefore have moved partway
// when a piece fails.
bool ChangeDir(const std::string& dir) {
  size_t pos = 0;
  const size_t n = dir.size();
  if (n == 0) {
    // chdir refuses an empty path, so an empty string, which SaveCurrentDir leaves on failure,
    // ends in "/" with false.
    if (::chdir("") != 0) {
      if (::chdir("/") != 0) {
      }
      return false;
    }
    return true;
  }
  while (pos < n) {
    size_t lastSlash = std::string::npos;
    size_t i = pos;
    size_t end = n;
    for (; i < n; ++i) {
      // A slash at the very start counts as position 1, so the first piece is at least "/" and the
      // path stays absolute.
      if (dir[i] == '/') lastSlash = (i == pos) ? pos + 1 : i;
      // With PATH_MAX 4096 and 5000 characters whose last slash among the first 4096 is at 3000,
      // the pieces are 0 to 2999 and 3001 to 4999.
      if (i - pos + 1 >= PATH_MAX && lastSlash != std::string::npos) {
        end = lastSlash;
        break;
      }
    }
    std::string piece = dir.substr(pos, end - pos);
    pos = end;
    while (pos < n && dir[pos] == '/') ++pos;
    if (::chdir(piece.c_str()) != 0) {
      // After a failure the root is a known place to stand, instead of some directory partway
      // along the path. The empty branch only takes up the result.
      if (::chdir("/") != 0) {
      }
      return false;
    }
  }
  return true;
}

}  // namespace PathUtils

}  // namespace Server
}  // namespace AvEngine
