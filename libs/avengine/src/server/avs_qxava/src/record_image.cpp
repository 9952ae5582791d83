/*
 * Turns records into byte images with a fixed field layout, built from 32-bit words. Addresses are
 * written as zero, and strings and vectors appear only by their sizes, so the image shows the
 * shape of a record but cannot be used to restore it. Each image starts with the base part of the
 * record and goes on to the derived fields. Its length therefore depends on the type and not on
 * the contents. The order of the calls is the layout, so moving one shifts the fields after it.
 */
#include "avs_qxava/record_image.h"

namespace vxrec {
namespace {

class Writer {
 public:
  // Writes the low byte first whatever the byte order of the host: 0x12345678 becomes 78 56 34 12.
  void word(uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  // v must hold at least n values; the counts given by the callers have to match the array sizes
  // in the records.
  void words(const uint32_t* v, size_t n) {
    for (size_t i = 0; i < n; ++i) word(v[i]);
  }
  void header(const cSerializable& r) {
    word(0);
    word(r.m_headerWord);
  }
  // Takes 12 bytes and leaves out the text. A string of 3 characters in a buffer for 15 gives 0,
  // 3, 15, so equal texts with different capacities give different images.
  void string(const cStringObj& s) {
    word(0);
    word(s.length);
    word(s.capacity);
  }
  // layoutSize is the size of one element in the image layout, passed in because it need not equal
  // sizeof(T). Two elements of 12 bytes with room for four give 0, 24, 48.
  template <class T>
  void vector(const cVector<T>& v, uint32_t layoutSize) {
    word(0);
    word(v.count() * layoutSize);
    word(v.capacity() * layoutSize);
  }
  void pointer() { word(0); }
  std::vector<uint8_t> out;
};

// The header takes 8 bytes and the fields 32, so derived settings go on at offset 40.
void Policy(Writer& w, const cPolicySettings& r) {
  w.header(r);
  w.words(r.m_policyField, 8);
}
void Task(Writer& w, const cTaskSettings& r) {
  Policy(w, r);
  // Only the place of the pointer is kept; its value would differ between runs.
  w.pointer();
  w.word(r.m_taskField);
}
void TaskHeader(Writer& w, const cTaskHeader& r) {
  w.header(r);
  w.words(r.m_headerValue, 5);
  w.string(r.m_headerText1);
  w.string(r.m_headerText2);
}
// The task header part takes 52 bytes and the fields here 32, which makes 84.
// Image(cDetectObjectInfo) continues from that offset.
void ObjectInfo(Writer& w, const cObjectInfo& r) {
  TaskHeader(w, r);
  w.word(r.m_objectValue1);
  w.word(r.m_objectValue2);
  w.word(r.m_objectStatus);
  w.word(r.m_objectValue4);
  w.string(r.m_objectName);
  w.word(r.m_objectValue5);
}

}  // namespace

// The three arrays follow the order of the descriptor chain from cTaskStatistics through
// cAVSPerformance to cAVSStatistics. With the header this makes 22 words after the first zero
// word, 92 bytes in all.
std::vector<uint8_t> Image(const cAVSStatistics& r) {
  Writer w;
  w.header(r);
  w.words(r.m_taskStat, 4);
  w.words(r.m_performance, 4);
  w.words(r.m_stat, 13);
  return w.out;
}

std::vector<uint8_t> Image(const cScanProcessInfo& r) {
  Writer w;
  w.header(r);
  w.word(r.m_processStatus);
  w.words(r.m_processValue, 15);
  return w.out;
}

std::vector<uint8_t> Image(const cObjectInfo& r) {
  Writer w;
  ObjectInfo(w, r);
  return w.out;
}

// Adds 108 bytes to the 84 of the object part, for an image of 192 bytes.
std::vector<uint8_t> Image(const cDetectObjectInfo& r) {
  Writer w;
  ObjectInfo(w, r);
  w.string(r.m_detectName);
  w.word(r.m_detectType);
  w.word(r.m_detectCertainty);
  w.word(r.m_detectDanger);
  w.word(r.m_detectValue4);
  w.word(r.m_statusReason);
  w.string(r.m_detectText2);
  w.string(r.m_detectText3);
  w.words(r.m_detectValue, 10);
  w.string(r.m_detectText4);
  return w.out;
}

std::vector<uint8_t> Image(const cProtectionSettings& r) {
  Writer w;
  Task(w, r);
  const cScanSettingsBase& b = r;
  // The options are separate members, so they are gathered into an array first; stepping a pointer
  // from one member to the next is not valid C++.
  const uint32_t scan[] = {b.m_scanOption1, b.m_scanOption2, b.m_scanOption3, b.m_scanOption4, b.m_scanOption5,
                           b.m_scanOption6, b.m_scanOption7, b.m_scanOption8, b.m_scanOption9};
  w.words(scan, 9);
  const uint32_t opts[] = {
      r.m_protectionOption1,  r.m_protectionOption2,  r.m_protectionOption3,  r.m_protectionOption4,
      r.m_protectionOption5,  r.m_protectionOption6,  r.m_protectionOption7,  r.m_protectionOption8,
      r.m_protectionOption9,  r.m_protectionOption10, r.m_protectionOption11, r.m_protectionOption12,
      r.m_protectionOption13, r.m_protectionOption14, r.m_protectionOption15, r.m_protectionOption16,
      r.m_protectionOption17, r.m_protectionOption18, r.m_protectionOption19, r.m_protectionOption20};
  w.words(opts, 20);
  // The lists sit between single options in the layout, so these writes cannot be grouped by kind.
  w.vector(r.m_pathMaskList1, cObjectPathMask::kSize);
  w.word(r.m_protectionOption21);
  w.vector(r.m_pathMaskList2, cObjectPathMask::kSize);
  w.word(r.m_protectionOption22);
  w.vector(r.m_enabledItemList, cEnabledStrItem::kSize);
  w.word(r.m_protectionOption23);
  w.word(r.m_protectionOption24);
  w.word(r.m_protectionOption25);
  w.pointer();
  w.word(r.m_protectionOption26);
  const uint32_t tail[] = {r.m_heuristicPrimaryOn,   r.m_heuristicPrimaryLevel,   r.m_heuristicMask,
                           r.m_heuristicSecondaryOn, r.m_heuristicSecondaryLevel, r.m_protectionOption27,
                           r.m_maxNestingLevel,      r.m_protectionOption28,      r.m_protectionOption29};
  // These nine words and the text after them bring the image to 276 bytes.
  w.words(tail, 9);
  w.string(r.m_protectionText);
  return w.out;
}

std::vector<uint8_t> Image(const cAVSSettings& r) {
  Writer w;
  Task(w, r);
  // Loops over addresses because a list of strings would copy each one. A copy gets a buffer of
  // exactly its length, so the image would show the capacity of the copy and not that of the
  // record.
  for (const cStringObj* s : {&r.m_basesFolder, &r.m_tempFolder1, &r.m_tempFolder2, &r.m_tempFolder3, &r.m_avsText5,
                              &r.m_avsText6, &r.m_basesName, &r.m_avsText8, &r.m_avsText9})
    w.string(*s);
  const uint32_t opts[] = {r.m_avsOption1,  r.m_avsOption2,  r.m_avsOption3,  r.m_avsOption4,  r.m_avsOption5,
                           r.m_avsOption6,  r.m_avsOption7,  r.m_avsOption8,  r.m_avsOption9,  r.m_avsOption10,
                           r.m_avsOption11, r.m_avsOption12, r.m_avsOption13, r.m_avsOption14, r.m_avsOption15,
                           r.m_avsOption16, r.m_avsOption17, r.m_avsOption18, r.m_avsOption19, r.m_avsOption20};
  w.words(opts, 20);
  w.vector(r.m_excludeList, cDetectExclude::kSize);
  w.vector(r.m_baseSettingList, cAvsBaseSetting::kSize);
  w.word(r.m_avsOption21);
  w.word(r.m_avsOption22);
  w.word(r.m_avsOption23);
  w.word(r.m_avsOption24);
  return w.out;
}

std::vector<uint8_t> Image(const cAVSUpdateInfo& r) {
  Writer w;
  w.header(r);
  w.word(r.m_updateType);
  w.string(r.m_updateText);
  // The element size is given as a number here: three entries are written as 36 bytes in use.
  w.vector(r.m_updateList, 12);
  return w.out;
}

}  // namespace vxrec
