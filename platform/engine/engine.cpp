// The scanning-engine stand-in: a plug-in module of our kernel that provides
// the AVS component (settings, statistics, bases update, scan sessions), its
// scan session (object processing by byte signatures from the bases, archives
// opened through the readers, with the engine's messages; scan.cpp), the
// message receiver the binding listens through, the memory space of named
// memory objects and a table of system-library and string functions.
// README.md describes what it does.
#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "avs_qxava/string_functions.h"
#include "census_core.h"
#include "engine_limits.h"
#include "framework/avs.h"
#include "framework/interfaces.h"
#include "framework/miniarchiver.h"
#include "framework/records.h"
#include "scan.h"
#include "script.h"
#include "vx/civil_date.h"
#include "vx/regular_file.h"
#include "vxbases/bases.h"
#include "vxm/describe.h"
#include "vxm/glue.h"

using vx::hOBJ;
using vx::rc_t;

namespace {

// ------------------------------------------------------------------ bases
struct LoadedBases {
  vxengine::Signatures signatures;
  uint32_t records = 0;
  int64_t date = 0;  // seconds since 1970 of the newest base, read as a Moscow wall-clock time
};

// The kernel's reader detection, imported at load; 0 when the kernel has none
// (archives are then scanned as they stand).
vx::DetectObjectFn g_detect = nullptr;
vx::DetectBehindFn g_detect_behind = nullptr;

// Reads a file whole when it is a regular file of at most `limit` bytes;
// `tooBig` says why a file that exists was not read.  Nothing waits: a FIFO
// is refused rather than waited for, and neither it nor a directory or a
// device is read (vx/regular_file.h).
bool ReadWholeFile(const std::string& path, uint64_t limit, std::vector<uint8_t>& out, bool& tooBig) {
  const vx::FileRead read = vx::read_regular_file(path.c_str(), limit, out);
  tooBig = read == vx::FileRead::kTooBig;
  return read == vx::FileRead::kRead;
}

// Loads the bases of a directory: the census of its list gives their date and
// record count, each base file its detection records.  A base that is named
// but missing, unreadable or no regular file adds nothing; one that is there
// but damaged (cut short, no base file, a date that is none, a table or block
// outside the file, too large) fails the whole load, as do more detection
// records than the engine keeps.
rc_t LoadBasesFrom(const std::string& dir, LoadedBases& out) {
  if (dir.empty()) return vx::RC_OPEN_FAILED;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return vx::RC_OPEN_FAILED;
  std::vector<uint8_t> list;
  bool tooBig = false;
  if (!ReadWholeFile(basecensus::JoinPath(dir, basecensus::kListName), basecensus::kMaxListSize, list, tooBig))
    return vx::RC_OPEN_FAILED;

  LoadedBases loaded;
  rc_t damaged = vx::RC_OK;
  const basecensus::Census census = basecensus::CensusList(
      dir, std::string_view(reinterpret_cast<const char*>(list.data()), list.size()),
      [&](const std::string& path, uint32_t& count, basecensus::Date& date) -> int32_t {
        if (vx::failed(damaged)) return damaged;  // the load has failed: read no more
        std::vector<uint8_t> file;
        if (!ReadWholeFile(path, vxengine::kMaxBaseFileSize, file, tooBig)) {
          if (tooBig) damaged = vx::RC_BASES_DAMAGED;
          return vx::RC_OPEN_FAILED;
        }
        vxbases::LoadedBase base;
        try {
          base = vxbases::LoadBase(file);
        } catch (const std::exception&) {
          damaged = vx::RC_BASES_DAMAGED;
          return damaged;
        }
        for (vxbases::Detection& d : base.detections) {
          if (d.pattern.empty()) continue;  // an empty pattern would match everything
          if (loaded.signatures.list.size() >= vxengine::kMaxSignatures) {
            damaged = vx::RC_BASES_DAMAGED;
            return damaged;
          }
          loaded.signatures.longest = std::max(loaded.signatures.longest, d.pattern.size());
          loaded.signatures.list.push_back(vxengine::Signature{std::move(d.name), std::move(d.pattern)});
        }
        count = base.records;
        date = base.date;
        return vx::RC_OK;
      });
  if (vx::failed(damaged)) return damaged;
  if (census.bases == 0) return vx::RC_OPEN_FAILED;
  const basecensus::Date& d = census.date;
  loaded.records = census.count;
  loaded.date = vx::days_from_civil(d.year, d.month, d.day) * 86400 + d.hour * 3600 + d.minute * 60 + d.second;
  out = std::move(loaded);
  return vx::RC_OK;
}

// ------------------------------------------------------------ object data
template <class T>
T*& ImplOf(hOBJ h) {
  return *static_cast<T**>(h->data);
}

struct EngineImpl {
  std::string basesFolder;
  std::string tempFolder;
  std::string loadedFolder;
  bool loaded = false;
  LoadedBases bases;
  // What the script of the bases folder (script.h) says; empty without one.
  vxengine::script::LoadDirectives directives;
};

struct SessionImpl {
  hOBJ engine = nullptr;
  hOBJ receiver = nullptr;
  uint32_t state = 0;
  // While an object is scanned: the bytes of entries its scan still takes,
  // which the scan lowers as it charges them.
  bool scanning = false;
  uint64_t budget = 0;
};

struct SinkData {
  void* proc;
  void* ctx;
};

struct EnumImpl {
  std::vector<std::string> names;
  size_t current = 0;  // index + 1; 0 before the first entry
};

struct ContentImpl {
  std::string name;
  // How often a reader of the content wanted other objects beside it: asked
  // for one by its name, or told that its volume set is incomplete.
  uint64_t othersAsked = 0;
};

template <class T>
rc_t InitImpl(hOBJ h) {
  ImplOf<T>(h) = new (std::nothrow) T();
  return ImplOf<T>(h) ? vx::RC_OK : vx::RC_NO_MEMORY;
}
template <class T>
rc_t FreeImpl(hOBJ h) {
  delete ImplOf<T>(h);
  ImplOf<T>(h) = nullptr;
  return vx::RC_OK;
}

// ------------------------------------------------------------- AVS engine
rc_t AvsSetSettings(hOBJ h, const cAVSSettings* s) {
  if (!s) return vx::RC_BAD_ARGUMENT;
  EngineImpl* e = ImplOf<EngineImpl>(h);
  const std::string folder = s->m_basesFolder.narrow();
  vxengine::script::LoadDirectives directives;
  // A script that does not parse fails the settings: its directives are
  // meant for the tests that run with it.
  std::string error;
  if (!vxengine::script::ReadBasesScript(folder, &directives, &error)) {
    const std::string text =
        "engine\t" + basecensus::JoinPath(folder, vxengine::script::kBasesScriptName) + ": " + error;
    vxm::PluginTrace(h, vx::TRACE_ERROR, "%s", text.c_str());
    return vx::RC_FORMAT_ERROR;
  }
  if (directives.failSetSettings) return static_cast<rc_t>(directives.setSettingsCode);
  e->basesFolder = folder;
  e->tempFolder = s->m_tempFolder1.narrow();
  e->directives = directives;
  return vx::RC_OK;
}

rc_t AvsGetStatistics(hOBJ h, cAVSStatistics* out) {
  if (!out) return vx::RC_BAD_ARGUMENT;
  EngineImpl* e = ImplOf<EngineImpl>(h);
  if (!e->loaded) return vx::RC_NOT_READY;
  out->setBasesDate(static_cast<uint64_t>(e->bases.date));
  out->recordCount() = e->bases.records;
  out->virusCount() = static_cast<uint32_t>(e->bases.signatures.list.size());
  return vx::RC_OK;
}

rc_t Reload(EngineImpl* e) {
  LoadedBases fresh;
  rc_t r = LoadBasesFrom(e->basesFolder, fresh);
  if (vx::failed(r)) return r;  // the bases loaded before stay in use
  e->bases = std::move(fresh);
  e->loaded = true;
  e->loadedFolder = e->basesFolder;
  return vx::RC_OK;
}

rc_t AvsUpdate(hOBJ h, const cAVSUpdateInfo* info) {
  if (!info) return vx::RC_BAD_ARGUMENT;
  EngineImpl* e = ImplOf<EngineImpl>(h);
  switch (info->m_updateType) {
    case vx::avs::UPDATE_SIGNATURES:
      if (e->directives.failUpdate4) return static_cast<rc_t>(e->directives.update4Code);
      return Reload(e);
    case vx::avs::UPDATE_EMULATOR:
      if (e->directives.failUpdate8) return static_cast<rc_t>(e->directives.update8Code);
      return e->loaded ? vx::RC_OK : vx::RC_NOT_READY;
    default:
      return vx::RC_BAD_ARGUMENT;
  }
}

rc_t AvsCreateSession(hOBJ h, hOBJ* out, hOBJ receiver, uint32_t, uint32_t) {
  if (!out) return vx::RC_BAD_ARGUMENT;
  *out = nullptr;
  EngineImpl* e = ImplOf<EngineImpl>(h);
  if (e->directives.failCreateSession) return static_cast<rc_t>(e->directives.createSessionCode);
  if (!e->loaded || e->loadedFolder != e->basesFolder) {
    rc_t r = Reload(e);
    if (vx::failed(r)) return r;
  }
  hOBJ s = nullptr;
  rc_t r = vx::CreateReadyChild(h, &s, vx::IID_AVS_SESSION, vx::PID_AVS, 0);
  if (vx::failed(r)) return r;
  SessionImpl* si = ImplOf<SessionImpl>(s);
  si->engine = h;
  si->receiver = receiver;
  *out = s;
  return vx::RC_OK;
}

// ------------------------------------------------------------ scan session
rc_t SessionSetState(hOBJ h, uint32_t request) {
  if (request != vx::avs_session::TASK_REQUEST_RUN && request != vx::avs_session::TASK_REQUEST_STOP)
    return vx::RC_BAD_ARGUMENT;
  SessionImpl* s = ImplOf<SessionImpl>(h);
  const vxengine::script::LoadDirectives& d = ImplOf<EngineImpl>(s->engine)->directives;
  if (request == vx::avs_session::TASK_REQUEST_RUN && d.failSetState) return static_cast<rc_t>(d.setStateCode);
  s->state = request;
  return vx::RC_OK;
}

std::string ObjectName(hOBJ io) {
  std::vector<char> buf(4096, 0);
  uint32_t got = 0;
  if (vx::failed(vx::GetStringProperty(io, &got, vx::PROP_FULL_NAME, buf.data(), static_cast<uint32_t>(buf.size()),
                                       vx::CP_SYSTEM)))
    return std::string();
  buf.back() = 0;
  return std::string(buf.data());
}

uint64_t OtherObjectsAsked(hOBJ io);  // with the memory space below

rc_t SessionProcessObject(hOBJ h, hOBJ io, cScanProcessInfo* process, cProtectionSettings* protection,
                          cDetectObjectInfo* detect) {
  if (!io || !process) return vx::RC_BAD_ARGUMENT;
  SessionImpl* s = ImplOf<SessionImpl>(h);
  if (s->state != vx::avs_session::TASK_REQUEST_RUN) return vx::RC_NOT_READY;
  const EngineImpl* e = ImplOf<EngineImpl>(s->engine);
  const vxengine::script::LoadDirectives& d = e->directives;

  vxengine::ScanContext ctx;
  ctx.session = h;
  ctx.receiver = s->receiver;
  ctx.detect = g_detect;
  ctx.detectBehind = g_detect_behind;
  ctx.signatures = &e->bases.signatures;
  ctx.otherObjectsAsked = &OtherObjectsAsked;
  uint32_t depth = protection ? protection->m_maxNestingLevel : 0;
  if (d.depth) depth = d.depth;
  if (depth == 0) depth = vxengine::kDefaultMaxNesting;
  ctx.limits.maxLevel = std::min(depth, vxengine::kMaxNesting);
  // A script's depth replaces the level of the protection settings, which
  // the binding reads to tell the nesting limit from the engine's others.
  if (d.depth && protection) protection->m_maxNestingLevel = ctx.limits.maxLevel;
  ctx.limits.totalBytes = d.total ? d.total : vxengine::kMaxUnpackedTotal;
  ctx.limits.maxObjects = d.objects ? d.objects : vxengine::kMaxObjects;
  ctx.budget = &s->budget;
  s->scanning = true;
  const rc_t r = vxengine::ScanObject(ctx, io, ObjectName(io), process, detect);
  s->scanning = false;
  return r;
}

// The session is the requester of the entries its scans unpack.  It answers
// a reader's question how much of an entry it takes with what is left of the
// running scan's budget (vx::archiver::entry_budget), and charges to it the
// bytes a reader tells it it staged beside an entry's stream
// (vx::archiver::charge_staged); every other question of the class goes on
// up, as though the session did not hear it.
rc_t SessionInit(hOBJ h) {
  rc_t r = InitImpl<SessionImpl>(h);
  if (vx::failed(r)) return r;
  return vx::RegisterMsgHandler(h, vx::MSG_CLASS_ENTRY_READING);
}

rc_t SessionMessage(hOBJ self, uint32_t cls, uint32_t id, hOBJ ctx, hOBJ, hOBJ, void* data, uint32_t* size) {
  SessionImpl* s = ImplOf<SessionImpl>(self);
  if (cls == vx::MSG_CLASS_ENTRY_READING && id == vx::MSG_ENTRY_BUDGET && s->scanning && data && size &&
      *size >= sizeof s->budget) {
    std::memcpy(data, &s->budget, sizeof s->budget);
    *size = sizeof s->budget;
    return vx::archiver::BUDGET_GIVEN;
  }
  if (cls == vx::MSG_CLASS_ENTRY_READING && id == vx::MSG_ENTRY_STAGED && s->scanning && data && size &&
      *size == sizeof(uint64_t)) {
    uint64_t staged = 0;
    std::memcpy(&staged, data, sizeof staged);
    s->budget -= std::min(staged, s->budget);
    return vx::RC_OK;
  }
  return s->engine ? vx::SendMessage(s->engine, cls, id, ctx, data, size) : vx::RC_NO_METHOD;
}

// ------------------------------------------------------------- receiver
rc_t SinkInit(hOBJ self) {
  auto* d = static_cast<SinkData*>(self->data);
  d->proc = nullptr;
  d->ctx = nullptr;
  return vx::RC_OK;
}

rc_t SinkMessage(hOBJ self, uint32_t cls, uint32_t id, hOBJ ctx, hOBJ sendPoint, hOBJ watched, void* data,
                 uint32_t* size) {
  auto* d = static_cast<SinkData*>(self->data);
  if (!d->proc) return vx::RC_OK;
  using ReceiveFn = rc_t (*)(hOBJ, uint32_t, uint32_t, hOBJ, hOBJ, hOBJ, void*, uint32_t*);
  return reinterpret_cast<ReceiveFn>(d->proc)(self, cls, id, sendPoint, ctx, watched, data, size);
}

// ----------------------------------------------------------- memory space
rc_t GetCurrentName(hOBJ h, uint32_t* outSize, uint32_t id, void* buffer, uint32_t size) {
  EnumImpl* e = ImplOf<EnumImpl>(h);
  if (!e->current) {
    vx::put_size(outSize, 0);
    return vx::RC_NOT_READY;
  }
  const std::string& n = e->names[e->current - 1];
  return vx::answer_prop_value(outSize, buffer, size, n.c_str(), static_cast<uint32_t>(n.size() + 1));
}

rc_t SpaceEntriesInit(hOBJ h) {
  rc_t r = InitImpl<EnumImpl>(h);
  if (vx::failed(r)) return r;
  EnumImpl* e = ImplOf<EnumImpl>(h);
  DIR* d = opendir(vxengine::kMemoryObjectDir);
  if (!d) return vx::RC_OK;
  while (dirent* ent = readdir(d)) {
    std::string n = ent->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    if (::stat((std::string(vxengine::kMemoryObjectDir) + "/" + n).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    e->names.push_back(n);
    if (e->names.size() >= vxengine::kMaxMemoryObjects) break;
  }
  closedir(d);
  std::sort(e->names.begin(), e->names.end());
  return vx::RC_OK;
}

rc_t EnumNext(hOBJ h) {
  EnumImpl* e = ImplOf<EnumImpl>(h);
  if (e->current >= e->names.size()) {
    e->current = e->names.size();
    return vx::RC_END_OF_LIST;
  }
  ++e->current;
  return vx::RC_OK;
}

// OpenEnumerator of a space: a ready enumerator of plug-in `Pid`, a child of
// the space.
template <uint32_t Pid>
rc_t OpenEnumerator(hOBJ h, hOBJ* out, hOBJ) {
  if (!out) return vx::RC_BAD_ARGUMENT;
  return vx::CreateReadyChild(h, out, vx::IID_OBJPTR, Pid, 0);
}

// The parent of `h` when it is an object of `iid` and `pid`, else null.
hOBJ ParentOfKind(hOBJ h, uint32_t iid, uint32_t pid) {
  hOBJ parent = vx::FindAncestor(h, 0);
  return parent && vx::GetObjectIid(parent) == iid && vx::GetObjectPid(parent) == pid ? parent : nullptr;
}

// A content space belongs to the entry its parent enumerator stands on.  It
// hears the set-up messages of the archive readers below it (their
// IID_OBJECT_SPACE ancestor): a reader of a volume set tells it there when
// it found the set incomplete.
rc_t ContentInit(hOBJ h) {
  rc_t r = InitImpl<ContentImpl>(h);
  if (vx::failed(r)) return r;
  hOBJ parent = ParentOfKind(h, vx::IID_OBJPTR, vx::PID_MEMSPACE);
  if (!parent) return vx::RC_BAD_ARGUMENT;
  EnumImpl* e = ImplOf<EnumImpl>(parent);
  if (!e->current) return vx::RC_NOT_READY;
  ImplOf<ContentImpl>(h)->name = e->names[e->current - 1];
  return vx::RegisterMsgHandler(h, vx::MSG_CLASS_ARCHIVE_SETUP);
}

rc_t ContentMessage(hOBJ self, uint32_t cls, uint32_t id, hOBJ, hOBJ, hOBJ, void*, uint32_t*) {
  if (cls == vx::MSG_CLASS_ARCHIVE_SETUP && id == vx::MSG_ARCHIVE_QUERIES_DONE)
    ++ImplOf<ContentImpl>(self)->othersAsked;
  return vx::RC_OK;  // what nobody's answer would be
}

rc_t ContentItemsInit(hOBJ h) {
  rc_t r = InitImpl<EnumImpl>(h);
  if (vx::failed(r)) return r;
  hOBJ parent = ParentOfKind(h, vx::IID_OBJECT_SPACE, vx::PID_MEMCONTENT);
  if (!parent) return vx::RC_BAD_ARGUMENT;
  ImplOf<EnumImpl>(h)->names.push_back(ImplOf<ContentImpl>(parent)->name);
  return vx::RC_OK;
}

rc_t ContentIOCreate(hOBJ h, hOBJ* out, hOBJ name, uint32_t access, uint32_t openMode) {
  if (!out) return vx::RC_BAD_ARGUMENT;
  *out = nullptr;
  EnumImpl* e = ImplOf<EnumImpl>(h);
  if (name) {
    // Another object asked for by its name, as a reader asks for another
    // volume of a set: the content holds nothing else.
    if (hOBJ space = ParentOfKind(h, vx::IID_OBJECT_SPACE, vx::PID_MEMCONTENT))
      ++ImplOf<ContentImpl>(space)->othersAsked;
    return vx::RC_NOT_READY;
  }
  if (!e->current) return vx::RC_NOT_READY;
  const std::string& n = e->names[e->current - 1];
  hOBJ io = nullptr;
  rc_t r = vx::CreateChild(h, &io, vx::IID_IO, vx::PID_NATIVE_FILES, 0);
  if (vx::failed(r)) return r;
  std::string dir = std::string(vxengine::kMemoryObjectDir) + "/";
  r = vx::SetStringProperty(io, nullptr, vx::PROP_PATH, dir.c_str(), static_cast<uint32_t>(dir.size() + 1),
                            vx::CP_SYSTEM);
  if (vx::succeeded(r))
    r = vx::SetStringProperty(io, nullptr, vx::PROP_NAME, n.c_str(), static_cast<uint32_t>(n.size() + 1),
                              vx::CP_SYSTEM);
  if (vx::succeeded(r)) r = vx::SetDwordProperty(io, vx::PROP_ACCESS_MODE, vx::io::ACCESS_READ);
  if (vx::succeeded(r)) r = vx::SetDwordProperty(io, vx::PROP_OPEN_MODE, vx::io::OPEN_EXISTING_READ);
  if (vx::succeeded(r)) r = vx::CompleteChild(io);
  if (vx::failed(r)) {
    vx::CloseObject(io);
    return r;
  }
  *out = io;
  return vx::RC_OK;
}

// ScanContext::otherObjectsAsked: `io` is a memory object's stream when it
// was opened by an item enumerator of a memory content space.
uint64_t OtherObjectsAsked(hOBJ io) {
  hOBJ items = ParentOfKind(io, vx::IID_OBJPTR, vx::PID_MEMCONTENT);
  hOBJ space = items ? ParentOfKind(items, vx::IID_OBJECT_SPACE, vx::PID_MEMCONTENT) : nullptr;
  return space ? ImplOf<ContentImpl>(space)->othersAsked : 0;
}

// ------------------------------------------------- system-library functions
rc_t SysUnsupported() { return vx::RC_UNSUPPORTED; }
uint32_t SysProcessId() { return static_cast<uint32_t>(::getpid()); }
uint32_t SysThreadId() { return static_cast<uint32_t>(::pthread_self()); }
uint32_t SysTickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}
int32_t SysIncrement(int32_t* p) { return p ? __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST) : 0; }
int32_t SysDecrement(int32_t* p) { return p ? __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST) : 0; }
int32_t SysExchange(int32_t* p, int32_t v) { return p ? __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST) : 0; }
int32_t SysExchangeAdd(int32_t* p, int32_t v) { return p ? __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST) : 0; }
int32_t SysCompareExchange(int32_t* p, int32_t v, int32_t cmp) {
  if (!p) return 0;
  __atomic_compare_exchange_n(p, &cmp, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return cmp;
}

vx::AnyFn SysFunction(uint32_t row) {
  switch (row) {
    case 13:
      return reinterpret_cast<vx::AnyFn>(&SysThreadId);
    case 14:
      return reinterpret_cast<vx::AnyFn>(&SysProcessId);
    case 22:
      return reinterpret_cast<vx::AnyFn>(&SysTickCount);
    case 29:
      return reinterpret_cast<vx::AnyFn>(&SysIncrement);
    case 30:
      return reinterpret_cast<vx::AnyFn>(&SysDecrement);
    case 31:
      return reinterpret_cast<vx::AnyFn>(&SysExchange);
    case 32:
      return reinterpret_cast<vx::AnyFn>(&SysExchangeAdd);
    case 33:
      return reinterpret_cast<vx::AnyFn>(&SysCompareExchange);
    default:
      return reinterpret_cast<vx::AnyFn>(&SysUnsupported);
  }
}

// --------------------------------------------------------------- register
template <class F>
vx::AnyFn Fn(F f) {
  return reinterpret_cast<vx::AnyFn>(f);
}

// The interfaces of the module, each described once.  Method tables list
// the functions in slot order; the static_asserts pin the slots the engine
// fills.  Every object keeps a pointer to its implementation as its data,
// but the message sink, whose data is its own record.
static_assert(vx::avs::SET_SETTINGS == 0 && vx::avs::GET_STATISTICS == 4 && vx::avs::UPDATE == 5 &&
              vx::avs::CREATE_SESSION == 6 && vx::avs::METHOD_COUNT == 7);
using AvsMethods =
    vxm::methods<&AvsSetSettings, nullptr, nullptr, nullptr, &AvsGetStatistics, &AvsUpdate, &AvsCreateSession>;
static_assert(vx::avs_session::PROCESS_OBJECT == 1 && vx::avs_session::SET_STATE == 3 &&
              vx::avs_session::METHOD_COUNT == 4);
using SessionMethods = vxm::methods<nullptr, &SessionProcessObject, nullptr, &SessionSetState>;
static_assert(vx::objspace::OPEN_ENUMERATOR == 0);
using SpaceMethods = vxm::methods<&OpenEnumerator<vx::PID_MEMSPACE>>;
using ContentMethods = vxm::methods<&OpenEnumerator<vx::PID_MEMCONTENT>>;
static_assert(vx::objptr::IO_CREATE == 0 && vx::objptr::NEXT == 6 && vx::objptr::METHOD_COUNT == 10);
using SpaceEntryMethods =
    vxm::methods<nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &EnumNext, nullptr, nullptr, nullptr>;
using ContentItemMethods =
    vxm::methods<&ContentIOCreate, nullptr, nullptr, nullptr, nullptr, nullptr, &EnumNext, nullptr, nullptr, nullptr>;
constexpr uint32_t kImplPointer = sizeof(void*);

// One interface of the module; all are at version 1.
vxm::Description Interface(uint32_t iid, uint32_t pid, const vx::HookTable* hooks, vxm::Table<vx::AnyFn> methods,
                           vxm::Table<vx::PropEntry> props = {}, uint32_t dataSize = kImplPointer) {
  return {
      .iid = iid, .pid = pid, .version = 1, .hooks = hooks, .methods = methods, .props = props, .data_size = dataSize};
}

rc_t RegisterAll(hOBJ root) {
  static const vx::HookTable engineHooks{.init = &InitImpl<EngineImpl>, .free = &FreeImpl<EngineImpl>};
  static const vx::HookTable sessionHooks{
      .init = &SessionInit, .free = &FreeImpl<SessionImpl>, .message = &SessionMessage};
  static const vx::HookTable sinkHooks{.init = &SinkInit, .message = &SinkMessage};
  static const vx::HookTable spaceHooks{};
  static const vx::HookTable spaceEntryHooks{.init = &SpaceEntriesInit, .free = &FreeImpl<EnumImpl>};
  static const vx::HookTable contentHooks{
      .init = &ContentInit, .free = &FreeImpl<ContentImpl>, .message = &ContentMessage};
  static const vx::HookTable contentItemHooks{.init = &ContentItemsInit, .free = &FreeImpl<EnumImpl>};
  static const vx::PropEntry sinkProps[] = {
      vx::prop_field(vx::PROP_RECEIVE_PROC, offsetof(SinkData, proc), sizeof(void*)),
      vx::prop_field(vx::PROP_RECEIVE_CTX, offsetof(SinkData, ctx), sizeof(void*)),
  };
  static const vx::PropEntry nameProps[] = {vx::prop_fn(vx::PROP_NAME, &GetCurrentName, nullptr)};
  // In registration order.
  const vxm::Description interfaces[] = {
      Interface(vx::IID_AVS, vx::PID_AVS, &engineHooks, AvsMethods::table()),
      Interface(vx::IID_AVS_SESSION, vx::PID_AVS, &sessionHooks, SessionMethods::table()),
      Interface(vx::IID_MESSAGE_SINK, vx::PID_AVS, &sinkHooks, {}, vxm::rows(sinkProps), vxm::data_size<SinkData>()),
      Interface(vx::IID_OBJECT_SPACE, vx::PID_MEMSPACE, &spaceHooks, SpaceMethods::table()),
      Interface(vx::IID_OBJPTR, vx::PID_MEMSPACE, &spaceEntryHooks, SpaceEntryMethods::table(), vxm::rows(nameProps)),
      Interface(vx::IID_OBJECT_SPACE, vx::PID_MEMCONTENT, &contentHooks, ContentMethods::table()),
      Interface(vx::IID_OBJPTR, vx::PID_MEMCONTENT, &contentItemHooks, ContentItemMethods::table(),
                vxm::rows(nameProps)),
  };
  rc_t r;
  for (const auto& d : interfaces) {
    r = vxm::register_interface(root, d);
    if (vx::failed(r)) return r;
  }
  {
    static std::vector<vx::ExportRow> rows;
    rows.clear();
    for (uint32_t row = 1; row <= vx::SYSLIB_FUNCTION_COUNT; ++row) {
      if (vx::syslib_fid(row) == vx::FID_NOW) continue;  // the kernel's own
      rows.push_back(vx::ExportRow{SysFunction(row), vx::PID_SYSLIB, vx::syslib_fid(row)});
    }
    rows.push_back(vx::ExportRow{Fn(&vxrec::ReplaceBuffInPos), vx::PID_STRING, vx::FID_REPLACE_BUFF_IN_POS});
    rows.push_back(vx::ExportRow{Fn(&vxrec::CompareBuff), vx::PID_STRING, vx::FID_COMPARE_BUFF});
    rows.push_back(vx::ExportRow{nullptr, 0, 0});
    uint32_t count = 0;
    r = vx::RegisterExportTable(root, &count, rows.data(), vx::PID_AVS);
    if (vx::failed(r)) return r;
  }
  return vx::RC_OK;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t DllMain(hOBJ root, uint32_t reason, int32_t* result) {
  if (reason == 100) {
    g_root = root;
    vxm::set_module_root(root);  // for the trace lines
    rc_t r = root ? RegisterAll(root) : vx::RC_BAD_ARGUMENT;
    if (vx::succeeded(r)) {
      void* fn = nullptr;
      if (vx::succeeded(vx::ResolveImport(root, &fn, vx::PID_KERNEL, vx::FID_DETECT_OBJECT, vx::PID_AVS)))
        g_detect = reinterpret_cast<vx::DetectObjectFn>(fn);
      if (vx::succeeded(vx::ResolveImport(root, &fn, vx::PID_KERNEL, vx::FID_DETECT_BEHIND, vx::PID_AVS)))
        g_detect_behind = reinterpret_cast<vx::DetectBehindFn>(fn);
    }
    if (result) *result = r;
    return vx::failed(r) ? 0 : 1;
  }
  if (reason == 101) {
    g_root = nullptr;
    vxm::set_module_root(nullptr);
    g_detect = nullptr;
    g_detect_behind = nullptr;
  }
  return 1;
}
