// Identifiers shared by the framework kernel, the engine binding and every
// plug-in: result codes, interface ids, plug-in ids, property ids, message
// classes and ids.
#pragma once

#include <cstdint>

namespace vx {

using rc_t = int32_t;

constexpr rc_t rc(uint32_t v) { return static_cast<rc_t>(v); }
constexpr bool failed(rc_t r) { return r < 0; }
constexpr bool succeeded(rc_t r) { return r >= 0; }

// ---------------------------------------------------------------- results
constexpr rc_t RC_OK = 0;
constexpr rc_t RC_END_OF_DATA = 65;
constexpr rc_t RC_FAILURE = rc(0x80000040);
constexpr rc_t RC_NO_MEMORY = rc(0x80000041);
constexpr rc_t RC_REFUSED = rc(0x80000042);
constexpr rc_t RC_NO_METHOD = rc(0x80000043);
constexpr rc_t RC_SMALL_BUFFER = rc(0x80000044);
constexpr rc_t RC_MODE_FORBIDS = rc(0x80000045);
constexpr rc_t RC_BAD_ARGUMENT = rc(0x80000046);
constexpr rc_t RC_OUTSIDE_OBJECT = rc(0x80000049);
constexpr rc_t RC_CORRUPT_DATA = rc(0x8000004B);
constexpr rc_t RC_NO_MATCH = rc(0x8000004C);
constexpr rc_t RC_BEFORE_START = rc(0x8000004E);
constexpr rc_t RC_STOP = rc(0x80000051);
constexpr rc_t RC_END_OF_LIST = rc(0x80000056);
constexpr rc_t RC_RECORD_MISMATCH = rc(0x8000005D);
constexpr rc_t RC_PARTLY_COPIED = rc(0x800000C0);
constexpr rc_t RC_WRITE_REFUSED = rc(0x800000C1);
constexpr rc_t RC_NOT_READY = rc(0x800000C2);
constexpr rc_t RC_HELPER_FAILED = rc(0x800000C3);
constexpr rc_t RC_OPEN_FAILED = rc(0x800000C5);
constexpr rc_t RC_NOT_OPEN = rc(0x800000C6);
constexpr rc_t RC_HASH_FAILED = rc(0x800000C7);  // digester: context not usable until Reset
constexpr rc_t RC_NO_PASSWORD = rc(0x800000C8);
constexpr rc_t RC_FORMAT_ERROR = rc(0x800000CA);
constexpr rc_t RC_WRITE_FAILED = rc(0x800000CB);
constexpr rc_t RC_MAP_OUTSIDE = rc(0x800000CC);  // pageview: offset outside the mapping
constexpr rc_t RC_UNKNOWN_METHOD = rc(0x800000D0);
constexpr rc_t RC_LOCKED = rc(0x800000D5);
constexpr rc_t RC_UNSUPPORTED = rc(0x800000D8);
constexpr rc_t RC_NOT_THIS_FORMAT = rc(0x80000103);
constexpr rc_t RC_PROP_UNAVAILABLE = rc(0x80000180);
constexpr rc_t RC_PROP_LOCKED = rc(0x80000181);
constexpr rc_t RC_PROP_READ_ONLY = rc(0x80000184);
constexpr rc_t RC_BUFFER_HALF_SET = rc(0x80000187);  // buffer: pointer without size or size without pointer
constexpr rc_t RC_PROP_UNKNOWN = rc(0x80000188);
constexpr rc_t RC_LOADER_FAILED = rc(0x800001C1);
constexpr rc_t RC_LOADER_NO_ENTRY = rc(0x800001C4);
constexpr rc_t RC_BAD_CODEPAGE = rc(0x80000201);

// ---------------------------------------------------------- interface ids
constexpr uint32_t IID_ANY = 0;
constexpr uint32_t IID_BUFFER = 1;
constexpr uint32_t IID_PROPERTY_NAMES = 2;
constexpr uint32_t IID_MESSAGE_SINK = 9;
constexpr uint32_t IID_IO = 10;
constexpr uint32_t IID_OBJPTR = 11;
constexpr uint32_t IID_OBJECT_SPACE = 12;
constexpr uint32_t IID_REGISTRY = 13;
constexpr uint32_t IID_AVS = 34;
constexpr uint32_t IID_STRING = 100;
constexpr uint32_t IID_BASECENSUS = 38011;
constexpr uint32_t IID_TRANSFORMER = 49001;
constexpr uint32_t IID_HASH = 58004;
constexpr uint32_t IID_MINIARCHIVER = 63003;
constexpr uint32_t IID_TALLYBOX = 63010;
constexpr uint32_t IID_SEQIO = 64000;
constexpr uint32_t IID_COMPARE = 64001;
constexpr uint32_t IID_TREE = 64002;
constexpr uint32_t IID_HEAP = 64003;
constexpr uint32_t IID_LIST = 64012;
constexpr uint32_t IID_CHANGE_LIST = 64020;  // the engine's change list handed to MiniArchiver::Rebuild

// ------------------------------------------------------------- plug-in ids
// Kernel components and modules.
constexpr uint32_t PID_ANY = 0;
constexpr uint32_t PID_KERNEL = 1;
constexpr uint32_t PID_GENERIC = 2;
constexpr uint32_t PID_NATIVE_FILES = 3;
constexpr uint32_t PID_NTFSSTREAMS = 4;
constexpr uint32_t PID_SYSLIB = 5;
constexpr uint32_t PID_AVS = 15;
constexpr uint32_t PID_STRING = 38;
constexpr uint32_t PID_MEMCONTENT = 61001;
constexpr uint32_t PID_MEMSPACE = 61004;
constexpr uint32_t PID_TEMPFILE = 63002;
constexpr uint32_t PID_LZX = 63027;
constexpr uint32_t PID_TREE = 64007;
constexpr uint32_t PID_HEAP = 64003;   // the kernel's heap object
constexpr uint32_t PID_KSTRING = 100;  // the kernel's string object
constexpr uint32_t PID_LIST = 64012;   // the kernel's list object
constexpr uint32_t PID_CHANGE_LIST = 64020;
constexpr uint32_t PID_PRODUCED = 64021;  // the kernel's stream made as it is read (framework/producer.h)
constexpr uint32_t PID_CONSUMED = 64022;  // the kernel's writer whose bytes a consumer takes (framework/producer.h)
// The plug-ins.
constexpr uint32_t PID_BUFFER = 20;
constexpr uint32_t PID_KEYMIRROR = 36;
constexpr uint32_t PID_BASECENSUS = 38017;
constexpr uint32_t PID_DRIVELIST = 40687;
constexpr uint32_t PID_PAGEVIEW = 43001;
constexpr uint32_t PID_CDIRCRATE = 46001;
constexpr uint32_t PID_MASKPIPE = 46004;
constexpr uint32_t PID_QUANTUM = 47006;
constexpr uint32_t PID_LZHCRATE = 47008;
constexpr uint32_t PID_OVERSEER = 49002;
constexpr uint32_t PID_RANKER = 58003;
constexpr uint32_t PID_DIGESTER = 58004;
constexpr uint32_t PID_BAREDISK = 58900;
constexpr uint32_t PID_EXEPROBE = 58901;
constexpr uint32_t PID_VICAR = 61017;
constexpr uint32_t PID_SLICER = 63004;
constexpr uint32_t PID_LOCKVIEW = 63008;
constexpr uint32_t PID_CAB = 63015;
constexpr uint32_t PID_TALLYBOX = 63024;
constexpr uint32_t PID_PATCHWORK = 63025;
constexpr uint32_t PID_BOXRANKER = 63026;
constexpr uint32_t PID_EXPLODE = 63028;
constexpr uint32_t PID_FOLLOWSET = 63029;
constexpr uint32_t PID_REGROW = 63030;
constexpr uint32_t PID_PASSTHRU = 63031;
constexpr uint32_t PID_DEFLATE = 63032;
constexpr uint32_t PID_STORED = 63033;
constexpr uint32_t PID_INFLATE = 63034;
constexpr uint32_t PID_SPLITCRATE = 63035;
constexpr uint32_t PID_HUFWINDER = 63036;
constexpr uint32_t PID_LZHPRESS = 63037;
constexpr uint32_t PID_TAPEFLOW = 64000;

// ------------------------------------------------------------ property ids
// id = kind << 28 | type << 20 | number.
constexpr uint32_t prop_kind(uint32_t id) { return id >> 28; }
constexpr uint32_t prop_type(uint32_t id) { return (id >> 20) & 0x7F; }

constexpr uint32_t PT_BYTE = 0x02;
constexpr uint32_t PT_WORD = 0x03;
constexpr uint32_t PT_DWORD = 0x04;
constexpr uint32_t PT_QWORD = 0x05;
constexpr uint32_t PT_BOOL = 0x06;
constexpr uint32_t PT_STRING = 0x09;
constexpr uint32_t PT_POINTER = 0x0C;
constexpr uint32_t PT_VERSION = 0x1A;
constexpr uint32_t PT_CODEPAGE = 0x1B;
constexpr uint32_t PT_PROC = 0x1F;
constexpr uint32_t PT_OBJECT = 0x32;

// Common properties.
constexpr uint32_t PROP_COMMON_0011 = 0x20000011;
constexpr uint32_t PROP_NAME = 0x20900040;
constexpr uint32_t PROP_FULL_NAME = 0x20900041;
constexpr uint32_t PROP_PATH = 0x20900044;
constexpr uint32_t PROP_NAME_CODEPAGE = 0x21B00040;
constexpr uint32_t PROP_FULL_NAME_CODEPAGE = 0x21B00041;
constexpr uint32_t PROP_PATH_CODEPAGE = 0x21B00044;
constexpr uint32_t PROP_SIZE = 0x20500045;
constexpr uint32_t PROP_ENTRY_HEAD = 0x23000046;
constexpr uint32_t PROP_IO_TAG = 0x21600048;
constexpr uint32_t PROP_OPEN_MODE = 0x2040004A;
constexpr uint32_t PROP_CODEPAGE_004C = 0x21B0004C;
constexpr uint32_t PROP_ACCESS_MODE = 0x2040004E;
constexpr uint32_t PROP_ENTRY_PACKED_SIZE = 0x20400050;
constexpr uint32_t PROP_IO_FLAGS = 0x20400052;
constexpr uint32_t PROP_BASE_IO = 0x23200053;
constexpr uint32_t PROP_ENTRY_ATTRIBUTES = 0x20400054;
constexpr uint32_t PROP_ARCHIVE_FINGERPRINT = 0x20500055;
constexpr uint32_t PROP_IO_0056 = 0x23000056;
constexpr uint32_t PROP_IFACE_VERSION = 0x21A00082;
constexpr uint32_t PROP_DESCRIPTION = 0x20900083;
constexpr uint32_t PROP_COMPATIBLE_IID = 0x21400087;
constexpr uint32_t PROP_OBJECT_IID = 0x214000BF;  // answered by the kernel for every object
constexpr uint32_t PROP_OBJECT_PID = 0x215000C0;  // answered by the kernel for every object
// Answered by the kernel for the stream that its detection offers to the
// DetectHooks, while it offers it: a DetectRound (framework/kernel.h).
constexpr uint32_t PROP_DETECT_ROUND = 0x204000C1;
// Per-interface common properties (numbers from 0x1000).
constexpr uint32_t PROP_FLAG_1000 = 0x20601000;
constexpr uint32_t PROP_AMOUNT = 0x20501002;
constexpr uint32_t PROP_SOURCE = 0x23201003;
constexpr uint32_t PROP_DESTINATION = 0x23201004;
constexpr uint32_t PROP_IO_FLAG_1004 = 0x20201004;
constexpr uint32_t PROP_LOCK_COUNT = 0x20401005;
constexpr uint32_t PROP_IN_BUFFER = 0x20C01005;
constexpr uint32_t PROP_IN_BUFFER_SIZE = 0x20401006;
constexpr uint32_t PROP_OUT_BUFFER = 0x20C01007;
constexpr uint32_t PROP_OUT_BUFFER_SIZE = 0x20401008;
constexpr uint32_t PROP_WINDOW = 0x20C01009;
constexpr uint32_t PROP_WINDOW_SIZE = 0x2040100A;
constexpr uint32_t PROP_READ_FILTER = 0x21F0100B;
constexpr uint32_t PROP_WRITE_FILTER = 0x21F0100C;
constexpr uint32_t PROP_FILTER_CTX = 0x20C0100D;
constexpr uint32_t PROP_INPUT_LIMIT = 0x2050100E;
constexpr uint32_t PROP_TRANSFORMER_FLAG = 0x2060100F;
constexpr uint32_t PROP_IO_1005 = 0x21E01005;
constexpr uint32_t PROP_IO_1006 = 0x21E01006;
constexpr uint32_t PROP_IO_1007 = 0x21E01007;
constexpr uint32_t PROP_TRACE_PROC = 0x21F01000;  // root: receives the kernel's own trace texts
constexpr uint32_t PROP_RECEIVE_PROC = 0x21F01000;
constexpr uint32_t PROP_RECEIVE_CTX = 0x20C01001;
constexpr uint32_t PROP_HEAP_BLOCK = 0x20401000;      // heap object: growth granule (a hint)
constexpr uint32_t PROP_TREE_NODE_HINT = 0x20401001;  // tree container: node size hint
constexpr uint32_t PROP_PRODUCER = 0x20C01002;        // produced stream: its vx::Producer*
constexpr uint32_t PROP_CONSUMER = 0x20C01003;        // consumed writer: its vx::Consumer*
// Archive readers (MiniArchiver).
constexpr uint32_t PROP_ARCHIVE_DAMAGED = 0x20601010;
constexpr uint32_t PROP_CURRENT_ENTRY = 0x20501012;
constexpr uint32_t PROP_OPEN_VOLUME_SET = 0x20601013;
constexpr uint32_t PROP_ENTRY_VOLUME_NAME = 0x20901014;
constexpr uint32_t PROP_ENTRY_METHOD = 0x20401015;
constexpr uint32_t PROP_ENTRY_ENCRYPTED = 0x20601016;
// Who owns which bytes of an archive's stream: a member's content is the
// bytes a decoder hands out as they stand, and only those; everything else
// that a reader claims for an entry (a compressed entry's packed size, a
// block's declared size past where its stream ended) is only its claim, and
// another archive that lies there is read as one of its own.
//
// PROP_ENTRY_PACKED_RANGE: the stretches of the reader's own stream that
// hold the current entry's content, as pairs of 64-bit numbers (offset and
// length) in the order of their bytes, at most kMaxEntryContentSpans of
// them: of an LZH, ARJ or ZIP entry its data where they are stored (-lh0-
// and -lz4-, ARJ method 0 not garbled, ZIP method 0 not encrypted); of a
// cabinet entry the data blocks that hold its bytes, headers included, an
// MSZIP block up to where its stream ended (or broke off), a stored, LZX or
// Quantum block whole.  None (RC_PROP_UNAVAILABLE) for a compressed entry,
// and for one whose bytes lie in another volume.
constexpr uint32_t PROP_ENTRY_PACKED_RANGE = 0x23001017;
constexpr uint32_t kMaxEntryContentSpans = 65536;
// Written (only) by the kernel on the reader of an archive found behind
// another (FID_DETECT_BEHIND), before any entry is opened: the stretches of
// the stream that hold the front archive's members' content, as pairs of
// 64-bit numbers (offset and length), sorted and apart.  The reader leaves
// out its entries that start there (a ZIP entry whose local header lies
// there): they are that member's content, read once through the member.
constexpr uint32_t PROP_MEMBER_SPANS = 0x23001018;
// Plug-in own properties (kind 3) used by more than one plug-in.
constexpr uint32_t PROP_CODEC_PARAM = 0x30402000;
// Window streams (kind 4).
constexpr uint32_t PROP_RANGE_OFFSET = 0x40502001;
constexpr uint32_t PROP_RANGE_SIZE = 0x40502002;
constexpr uint32_t PROP_RANGE_BASE = 0x43202003;
constexpr uint32_t PROP_RANGE_NAME_SOURCE = 0x43202004;
// patchwork.
constexpr uint32_t PROP_SEGMENT_OFFSET = 0x30502001;
constexpr uint32_t PROP_SEGMENT_SIZE = 0x30402002;
constexpr uint32_t PROP_SEGMENT_BASE = 0x33202003;
constexpr uint32_t PROP_SEGMENT_NAME_SOURCE = 0x33202004;
constexpr uint32_t PROP_SEGMENTS_CLEAR = 0x30602005;
// maskpipe.
constexpr uint32_t PROP_MASK_BYTE = 0x30202000;
constexpr uint32_t PROP_MASK_BASE = 0x33202001;
constexpr uint32_t PROP_MASK_KEY = 0x33002002;
constexpr uint32_t PROP_MASK_KEY_LENGTH = 0x30402003;
// lockview: the password, and the CRC-32, date, time and flags of the entry
// whose header the key check reads; PROP_LOCK_BAD_PASSWORD answers 0 or the
// code of a password that was not accepted.
constexpr uint32_t PROP_LOCK_PASSWORD = 0x40C02005;
constexpr uint32_t PROP_LOCK_CRC = 0x40402006;
constexpr uint32_t PROP_LOCK_DATE = 0x40302007;
constexpr uint32_t PROP_LOCK_TIME = 0x40302008;
constexpr uint32_t PROP_LOCK_BAD_PASSWORD = 0x40402009;
constexpr uint32_t PROP_LOCK_FLAGS = 0x4030200A;
// overseer.
constexpr uint32_t PROP_OVERSEER_DECODER = 0x33202000;
constexpr uint32_t PROP_OVERSEER_ENCODER = 0x33202001;
constexpr uint32_t PROP_OVERSEER_STEP = 0x30402002;
// The size and CRC-32 that the decoded data must have; writing the CRC turns
// the check on (a stream that fails it ends with RC_CORRUPT_DATA).
constexpr uint32_t PROP_OVERSEER_CHECK_SIZE = 0x30502003;
constexpr uint32_t PROP_OVERSEER_CHECK_CRC = 0x30402004;
// tapeflow.
constexpr uint32_t PROP_BYTE_ORDER = 0x20F02001;
constexpr uint32_t PROP_READ_DIRECTION = 0x20F02002;
constexpr uint32_t PROP_BUFFER_SIZE = 0x20402003;
// buffer.
constexpr uint32_t PROP_BUFFER_CONTENT = 0x30C02000;
constexpr uint32_t PROP_BUFFER_CONTENT_SIZE = 0x30402001;
// digester.
constexpr uint32_t PROP_HASH_1000 = 0x23001000;
constexpr uint32_t PROP_HASH_BITS = 0x20401001;
// pageview.
constexpr uint32_t PROP_MAPPING_MODE = 0x30402000;

// ----------------------------------------------------------------- codepages
constexpr int32_t CP_ANSI = -11;    // 8-bit text
constexpr int32_t CP_SYSTEM = -12;  // 8-bit text of the system code page
constexpr int32_t CP_WIDE = 1200;   // 32-bit characters (wchar_t)

// ------------------------------------------------------------------ messages
constexpr uint32_t MSG_CLASS_PROGRESS = 0xA6F839DA;
constexpr uint32_t MSG_PROGRESS_TICK = 0x62C12165;
constexpr uint32_t MSG_CLASS_ARCHIVE_SETUP = 0x1000;
constexpr uint32_t MSG_ARCHIVE_QUERY = 0x1000;
constexpr uint32_t MSG_ARCHIVE_QUERIES_DONE = 0x1001;
constexpr uint32_t MSG_CLASS_RANGE_REQUEST = 0x4100;
constexpr uint32_t MSG_RANGE_OPEN_MODE = 0x4002;
constexpr uint32_t MSG_RANGE_ACCESS_MODE = 0x4003;
constexpr uint32_t MSG_RANGE_RESIZE = 0x4101;
constexpr uint32_t MSG_CLASS_PASSWORD = 0x52E986B3;
constexpr uint32_t MSG_PASSWORD_WANTED = 3;
constexpr uint32_t MSG_CLASS_ENTRY_READING = 0x52E986B4;
constexpr uint32_t MSG_ENTRY_READ_IN_ORDER = 1;
constexpr uint32_t MSG_ENTRY_BUDGET = 2;
constexpr uint32_t MSG_ENTRY_STAGED = 3;
constexpr uint32_t MSG_CLASS_REPLACEMENT = 0xDA000002;
constexpr uint32_t MSG_REPLACEMENT_SAVE = 0x2000;
constexpr uint32_t MSG_REPLACEMENT_ATTACH = 0x2001;
constexpr uint32_t MSG_REPLACEMENT_BY_NAME = 0x2002;

// --------------------------------------------------- kernel function ids
// Imported with ResolveImport / ResolveImportTable by (exporter, function id).
constexpr uint32_t FID_KERNEL_TRACE = 0x5EC5256C;         // PID_KERNEL
constexpr uint32_t FID_DATETIME_MAKE = 0x0E262B4F;        // PID_KERNEL
constexpr uint32_t FID_DATETIME_SPLIT = 0x150920E3;       // PID_KERNEL
constexpr uint32_t FID_DATETIME_COMPARE = 0xDDB4C62E;     // PID_KERNEL
constexpr uint32_t FID_DATETIME_COPY = 0x5B041296;        // PID_KERNEL
constexpr uint32_t FID_DETECT_OBJECT = 0xD37EC7ED;        // PID_KERNEL
constexpr uint32_t FID_DETECT_BEHIND = 0xD37EB41D;        // PID_KERNEL
constexpr uint32_t FID_NOW = 0xA941EA2F;                  // PID_SYSLIB
constexpr uint32_t FID_REPLACE_BUFF_IN_POS = 0x0A02700B;  // PID_STRING
constexpr uint32_t FID_COMPARE_BUFF = 0xCB15477B;         // PID_STRING
constexpr uint32_t FID_FIND_BUFF = 0x7CA05251;            // PID_STRING

// Trace levels.
constexpr uint32_t TRACE_REGISTRATION = 200;
constexpr uint32_t TRACE_ERROR = 300;
constexpr uint32_t TRACE_WARNING = 400;
constexpr uint32_t TRACE_INFO = 500;

}  // namespace vx
