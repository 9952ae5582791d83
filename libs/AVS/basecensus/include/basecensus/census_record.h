// The records that Basecensus::GetBaseFileInfo and Basecensus::GetBasesInfo
// fill, for callers that do not carry the plug-ins' class binding.  The
// layout is that of the framework's serializable records: the table of
// virtual functions (twelve entries in the base's order), a 32-bit header
// word, then the record count and the kernel's 64-bit date-time.
#pragma once

#include <cstdint>

namespace basecensus {

inline constexpr uint32_t kFileInfoId = 0x94810100;   // one base file
inline constexpr uint32_t kBasesInfoId = 0x94810200;  // a whole set of bases
inline constexpr uint32_t kAnyRecordId = 0xFFFFFFFF;

// Method slots of the Basecensus interface.
enum : unsigned { kGetBaseFileInfo = 0, kGetBasesInfo = 1, kMethodCount = 2 };

class InfoRecord {
 public:
  explicit InfoRecord(uint32_t id) : id_(id) {}
  virtual ~InfoRecord() = default;
  virtual uint32_t getIID() const { return id_; }
  virtual bool isBasedOn(uint32_t id) const { return id == id_ || id == kAnyRecordId; }
  virtual int32_t assign(const InfoRecord&, bool, bool) { return static_cast<int32_t>(0x8000005Du); }
  virtual int32_t copy(InfoRecord&, bool) const { return static_cast<int32_t>(0x8000005Du); }
  virtual uint32_t sizeOfStr() const { return 20; }
  virtual int32_t validate() { return 0; }
  virtual void clear() {}
  virtual void clearEx() {}
  virtual void finalizeStreamDeser(long, unsigned int, const void*) {}
  virtual void finalizeRegDeser(long, unsigned int, const void*) {}

  uint32_t header_word = 1;
  uint32_t count = 0;
  int64_t datetime = 0;  // the kernel's date-time value

 private:
  uint32_t id_;  // after the shared fields, so their offsets stay those of the record
};

}  // namespace basecensus
