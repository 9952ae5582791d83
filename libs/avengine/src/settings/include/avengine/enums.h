#pragma once
// Enumerations that travel in the IPC records as 32-bit ints.  A record passes
// any value through unchanged.
#include <cstdint>

namespace AvEngine {

namespace HeuristicLevel {
enum Type : int32_t { Recommended = 0, Light = 1, Medium = 2, Deep = 3 };
}

namespace LoadBasesFailedReason {
enum Type : int32_t {
  UnknownError = 0,
  NetworkError = 1,
  FileNotFound = 2,
  DirectoryNotFound = 3,
  AvBasesNotFound = 4,
  CorruptedAvBases = 5,
};
}

namespace ObjectProcessedReason {
enum Type : int32_t { Clean = 3 };
}

namespace ObjectNotProcessedReason {
enum Type : int32_t {
  NotProcessed = 0,
  Encrypted = 1,
  PasswordProtected = 2,
  Canceled = 3,
  CanceledByTimeout = 4,
  NestingLimit = 5,
};
}

namespace ObjectProcessingErrorReason {
enum Type : int32_t {
  Unknown = 0,
  GeneralFailure = 1,
  Corrupted = 2,
  AccessDenied = 3,
  WriteRefused = 4,
  SessionEnded = 5,
  SessionProtocolError = 6,
  BasesNotLoaded = 7,
  CannotDelete = 8,
};
}

namespace ThreatType {
enum Type : int32_t { Unknown = 0 };  // 1..8: the engine binding's threat kinds
}

namespace DangerLevel {
enum Type : int32_t { Unknown = 0 };  // 1..4: the engine's danger classes
}

namespace DetectCertainty {
enum Type : int32_t { None = 0, Sure = 1, Suspicion = 2, Heuristic = 3 };
}

namespace PackedType {
enum Type : int32_t { Packed = 1, Archive = 2 };
}

namespace ScanPriority {
enum Type : int32_t { Default = 0, Low = 1, Normal = 2, High = 3 };
}

namespace Events::Flags {
// Bits of a scan request's event mask, one per event command 1..8 of the
// scanner-to-client channel.
enum Type : uint32_t {
  ThreatDetected = 0x1,
  PackedDetected = 0x2,
  ObjectProcessBegin = 0x4,
  ObjectProcessed = 0x8,
  ObjectNotProcessed = 0x10,
  ObjectProcessingError = 0x20,
  ObjectDisinfected = 0x40,
  ObjectDeleted = 0x80,
};
}  // namespace Events::Flags

// Scan actions: the answer to a detected threat; other bits are not read.
inline constexpr uint64_t ScanActionSkip = 0x1;
inline constexpr uint64_t ScanActionDisinfect = 0x2;
inline constexpr uint64_t ScanActionDelete = 0x4;

// Process actions: the answer to the start of an object; exactly 1 skips it.
inline constexpr uint64_t ProcessActionSkip = 1;
inline constexpr bool SkipsObject(uint64_t process_actions) { return process_actions == ProcessActionSkip; }

}  // namespace AvEngine
