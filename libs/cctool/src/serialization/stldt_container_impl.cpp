/*
 * Encodes, decodes and gives access to the nodes of the value tree. A container body is a 64-bit
 * count followed by id, type id and body of each entry; an array body is a count followed by type
 * id and body of each element. Decoding recurses from a container or array through ReadTypedValue
 * into the nested node, and a failure at any level makes the whole result empty. The handle
 * classes at the end store new nodes through SetValue and fetch them through Find, which turns a
 * missing or mistyped value into an access error.
 */
#include "cctool/serialization/stldt_container_impl.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "cctool/text/strconv.h"
#include "common_files/util/byte_order.h"

namespace cctool {
namespace Serialization {

namespace {
// Contexts keep only the pointer to this text, so it needs static storage.
const char kSource[] = "cctool/src/serialization/stldt_container_impl";

// Serves both access errors, whose enums use the same numbers; 3 takes the default branch.
const char* ReasonText(int reason) {
  switch (reason) {
    case 1:
      return "not found";
    case 2:
      return "has invalid type";
    default:
      return "contains invalid data";
  }
}

// Tag 7 named "size" with reason 1 gives "container element not found, tag-id=7, tag-name=size".
// The name is converted in the current locale, and if that fails the plain Error from conv_to_char
// is raised in place of the access error being built.
std::string ContainerDescription(const Tag& tag, int reason) {
  std::string d = "container element ";
  d += ReasonText(reason);
  d += ", tag-id=";
  d += std::to_string(tag.id);
  d += ", tag-name=";
  d += text::detail::conv_to_char(tag.name);
  return d;
}

std::string ArrayDescription(unsigned int index, int reason) {
  std::string d = "array element ";
  d += ReasonText(reason);
  d += ", index=";
  d += std::to_string(index);
  return d;
}
}  // namespace

// ---- errors ----

InvalidDataError::InvalidDataError(const std::string& description, const char* file, unsigned long line,
                                   const Error* cause)
    : Error("InvalidDataError", 0, 0, description, file, line, cause) {}

InvalidDataError::InvalidDataError(const char* name, const std::string& description, const char* file,
                                   unsigned long line, const Error* cause)
    : Error(name, 0, 0, description, file, line, cause) {}

InvalidDataError::~InvalidDataError() = default;

ContainerElementAccessError::ContainerElementAccessError(const Tag& tag, ReasonEnum reason, const char* file,
                                                         unsigned long line, const Error* cause)
    : InvalidDataError("ContainerElementAccessError", ContainerDescription(tag, reason), file, line, cause),
      m_tagId(tag.id),
      m_tagName(tag.name),
      m_reason(reason) {}

ContainerElementAccessError::~ContainerElementAccessError() = default;

ArrayElementAccessError::ArrayElementAccessError(unsigned int index, ReasonEnum reason, const char* file,
                                                 unsigned long line, const Error* cause)
    : InvalidDataError("ArrayElementAccessError", ArrayDescription(index, reason), file, line, cause),
      m_index(index),
      m_reason(reason) {}

ArrayElementAccessError::~ArrayElementAccessError() = default;

Container::~Container() = default;
void Container::GetFieldNames(std::vector<std::wstring>&) const {}
Array::~Array() = default;

namespace StlDTree {
namespace detail {

// ---- writer and reader ----

void BinaryWriter::WriteU16(uint16_t v) {
  unsigned char b[2];
  CommonFiles::Util::put_be16(b, v);
  m_out.insert(m_out.end(), b, b + 2);
}

void BinaryWriter::WriteU32(uint32_t v) {
  unsigned char b[4];
  // The field is laid out in a small buffer first, high byte first: 258 becomes 00 00 01 02.
  CommonFiles::Util::put_be32(b, v);
  m_out.insert(m_out.end(), b, b + 4);
}

void BinaryWriter::WriteU64(uint64_t v) {
  unsigned char b[8];
  CommonFiles::Util::put_be64(b, v);
  m_out.insert(m_out.end(), b, b + 8);
}

// Writes no length of its own; the string and byte nodes put their count in front.
void BinaryWriter::WriteBytes(const void* data, size_t size) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  m_out.insert(m_out.end(), p, p + size);
}

bool BinaryReader::ReadU8(uint8_t& v) {
  // The check comes before both the access and the move, so a failed read leaves the position and
  // `v` as they were.
  if (Remaining() < 1) return false;
  v = m_data[m_pos++];
  return true;
}

bool BinaryReader::ReadU16(uint16_t& v) {
  if (Remaining() < 2) return false;
  v = CommonFiles::Util::get_be16(m_data + m_pos);
  m_pos += 2;
  return true;
}

bool BinaryReader::ReadU32(uint32_t& v) {
  if (Remaining() < 4) return false;
  v = CommonFiles::Util::get_be32(m_data + m_pos);
  m_pos += 4;
  return true;
}

bool BinaryReader::ReadU64(uint64_t& v) {
  if (Remaining() < 8) return false;
  v = CommonFiles::Util::get_be64(m_data + m_pos);
  m_pos += 8;
  return true;
}

// Nothing is copied: `p` points into the caller's bytes and is good only as long as they are. A
// size of 0 succeeds and does not move.
bool BinaryReader::ReadBytes(const unsigned char*& p, uint32_t size) {
  if (Remaining() < size) return false;
  p = m_data + m_pos;
  m_pos += size;
  return true;
}

namespace {

// Holds one level of nesting while an array or container is read.
class DepthGuard {
 public:
  explicit DepthGuard(BinaryReader& r) : m_reader(r), m_ok(r.Enter()) {}
  // Runs for a refused level too, because Enter has counted it, and on each early return of the
  // reading function.
  ~DepthGuard() { m_reader.Leave(); }
  bool ok() const { return m_ok; }

 private:
  BinaryReader& m_reader;
  bool m_ok;
};

// Reads a type id and a value of that kind.
std::shared_ptr<Value> ReadTypedValue(BinaryReader& r) {
  uint32_t type = 0;
  if (!r.ReadU32(type)) return nullptr;
  std::shared_ptr<Value> v = ValueFactory::Create(static_cast<TypeIdEnum>(type));
  // For arrays and containers this call leads back here. The DepthGuard in their Deserialize
  // bounds that recursion.
  if (!v || !v->Deserialize(r)) return nullptr;
  return v;
}

// Smallest encoded sizes, by which announced counts are bounded before
// anything is reserved.
constexpr uint64_t kMinArrayElement = 4 + 1;
// Tag id, type id and a body of at least one byte, as for a char or bool. An array element has no
// tag id and needs 5.
constexpr uint64_t kMinContainerEntry = 4 + 4 + 1;

}  // namespace

Value::~Value() = default;

// ---- scalars ----

template <typename T>
bool SimpleValueImpl<T>::Serialize(BinaryWriter& w) const {
  // bool is tested first because it is also one byte wide and would otherwise fall into the next
  // branch.
  if constexpr (std::is_same_v<T, bool>) {
    w.WriteU8(m_value ? 1 : 0);
  } else if constexpr (sizeof(T) == 1) {
    w.WriteU8(static_cast<uint8_t>(m_value));
  } else if constexpr (sizeof(T) == 2) {
    w.WriteU16(static_cast<uint16_t>(m_value));
  } else if constexpr (sizeof(T) == 4) {
    w.WriteU32(static_cast<uint32_t>(m_value));
  } else {
    static_assert(sizeof(T) == 8);
    w.WriteU64(static_cast<uint64_t>(m_value));
  }
  return true;
}

// Signed values return through the unsigned field of the same width: short -2 is written as FF FE,
// read as 65534 and cast back to -2. m_value is assigned only after the read has succeeded.
template <typename T>
bool SimpleValueImpl<T>::Deserialize(BinaryReader& r) {
  if constexpr (std::is_same_v<T, bool>) {
    uint8_t b = 0;
    if (!r.ReadU8(b)) return false;
    // Any non-zero byte counts as true, and encoding writes it back as 1, so the bytes may differ
    // from the input while the value does not.
    m_value = b != 0;
  } else if constexpr (sizeof(T) == 1) {
    uint8_t b = 0;
    if (!r.ReadU8(b)) return false;
    m_value = static_cast<T>(b);
  } else if constexpr (sizeof(T) == 2) {
    uint16_t b = 0;
    if (!r.ReadU16(b)) return false;
    m_value = static_cast<T>(b);
  } else if constexpr (sizeof(T) == 4) {
    uint32_t b = 0;
    if (!r.ReadU32(b)) return false;
    m_value = static_cast<T>(b);
  } else {
    uint64_t b = 0;
    if (!r.ReadU64(b)) return false;
    m_value = static_cast<T>(b);
  }
  return true;
}

// The member templates are defined only in this file, so each type used elsewhere has to be
// instantiated here.
template class SimpleValueImpl<char>;
template class SimpleValueImpl<unsigned char>;
template class SimpleValueImpl<short>;
template class SimpleValueImpl<unsigned short>;
template class SimpleValueImpl<int>;
template class SimpleValueImpl<unsigned int>;
template class SimpleValueImpl<long long>;
template class SimpleValueImpl<unsigned long long>;
template class SimpleValueImpl<bool>;

// ---- strings ----

template <typename C>
uint32_t StringValueImpl<C>::GetBinarySize() const {
  // Count field plus characters: "ab" takes 8 + 2 = 10 bytes, L"ab" takes 8 + 4 * 2 = 16.
  return static_cast<uint32_t>(8 + (sizeof(C) == 1 ? 1 : 4) * m_value.size());
}

template <typename C>
bool StringValueImpl<C>::Serialize(BinaryWriter& w) const {
  // The count is in characters, not bytes, for wide text as well.
  w.WriteU64(m_value.size());
  if constexpr (sizeof(C) == 1) {
    w.WriteBytes(m_value.data(), m_value.size());
  } else {
    // Each wide character takes four bytes in the encoding, whatever the width of wchar_t.
    for (C c : m_value) w.WriteU32(static_cast<uint32_t>(c));
  }
  return true;
}

template <typename C>
bool StringValueImpl<C>::Deserialize(BinaryReader& r) {
  uint64_t n = 0;
  if (!r.ReadU64(n)) return false;
  if constexpr (sizeof(C) == 1) {
    // Compared in 64 bits before the count is narrowed; a count above 32 bits would otherwise lose
    // its high part and could pass.
    if (n > r.Remaining()) return false;
    const unsigned char* p = nullptr;
    // Cannot fail after the check above, so the result is not looked at.
    r.ReadBytes(p, static_cast<uint32_t>(n));
    m_value.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  } else {
    // Dividing the remaining bytes avoids the overflow that n * 4 could have. With 10 bytes left,
    // at most 2 characters are accepted. The check also makes the reserve proportional to the
    // input and lets the loop read without testing each result.
    if (n > r.Remaining() / 4) return false;
    std::basic_string<C> s;
    s.reserve(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i) {
      uint32_t c = 0;
      r.ReadU32(c);
      s.push_back(static_cast<C>(c));
    }
    m_value.swap(s);
  }
  return true;
}

template class StringValueImpl<char>;
template class StringValueImpl<wchar_t>;

// ---- byte vector ----

BinaryValue::~BinaryValue() = default;

uint32_t BinaryValue::GetBinarySize() const { return static_cast<uint32_t>(8 + m_value.size()); }

bool BinaryValue::Serialize(BinaryWriter& w) const {
  w.WriteU64(m_value.size());
  w.WriteBytes(m_value.data(), m_value.size());
  return true;
}

bool BinaryValue::Deserialize(BinaryReader& r) {
  uint64_t n = 0;
  if (!r.ReadU64(n)) return false;
  // Only the low 32 bits count as the length.
  const uint32_t len = static_cast<uint32_t>(n);
  const unsigned char* p = nullptr;
  // ReadBytes makes the length check here, before the vector allocates anything.
  if (!r.ReadBytes(p, len)) return false;
  m_value.assign(p, p + len);
  return true;
}

// ---- array ----

ArrayValue::~ArrayValue() = default;

namespace {
// Shared by the measuring and the writing pass; the index in the text tells which slot has to be
// filled.
[[noreturn]] void RaiseEmptySlot(size_t index) {
  throw InvalidDataError("array element holds no value, index=" + std::to_string(index), kSource, __LINE__, nullptr);
}
}  // namespace

uint32_t ArrayValue::GetBinarySize() const {
  uint32_t size = 8;
  for (size_t i = 0; i < m_slots.size(); ++i) {
    if (!m_slots[i]) RaiseEmptySlot(i);
    // Four bytes for the type id in front of each body. Two unsigned shorts thus give 8 + 2 * (4 +
    // 2) = 20.
    size += 4 + m_slots[i]->GetBinarySize();
  }
  return size;
}

bool ArrayValue::Serialize(BinaryWriter& w) const {
  w.WriteU64(m_slots.size());
  for (size_t i = 0; i < m_slots.size(); ++i) {
    // Tested again here because Serialize does not depend on GetBinarySize having run before it.
    if (!m_slots[i]) RaiseEmptySlot(i);
    w.WriteU32(m_slots[i]->GetType());
    if (!m_slots[i]->Serialize(w)) return false;
  }
  return true;
}

// Reads into a local vector and swaps it in at the end, so a failure halfway leaves the slots as
// they were.
bool ArrayValue::Deserialize(BinaryReader& r) {
  DepthGuard depth(r);
  // The root container is level 1, so up to 255 further levels fit below it.
  if (!depth.ok()) return false;
  uint64_t n = 0;
  if (!r.ReadU64(n)) return false;
  // Bounds the count by what the input could hold, before memory is reserved for it. With 12 bytes
  // left, 12 / 5 = 2, so a count of 3 is refused at once.
  if (n > r.Remaining() / kMinArrayElement) return false;
  std::vector<std::shared_ptr<Value>> slots;
  slots.reserve(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) {
    std::shared_ptr<Value> v = ReadTypedValue(r);
    if (!v) return false;
    slots.push_back(std::move(v));
  }
  m_slots.swap(slots);
  return true;
}

// ---- container ----

ContainerValue::~ContainerValue() = default;

uint32_t ContainerValue::GetBinarySize() const {
  uint32_t size = 8;
  for (const auto& [id, v] : m_entries) {
    if (!v)
      throw InvalidDataError("container element holds no value, tag-id=" + std::to_string(id), kSource, __LINE__,
                             nullptr);
    // Eight bytes for tag id and type id in front of each body. A container with a single unsigned
    // char takes 8 + 8 + 1 = 17 bytes.
    size += 8 + v->GetBinarySize();
  }
  return size;
}

// Walks the map, so entries come out by ascending id and each id appears once, even if the decoded
// input repeated it or had another order.
bool ContainerValue::Serialize(BinaryWriter& w) const {
  w.WriteU64(m_entries.size());
  for (const auto& [id, v] : m_entries) {
    if (!v)
      throw InvalidDataError("container element holds no value, tag-id=" + std::to_string(id), kSource, __LINE__,
                             nullptr);
    w.WriteU32(id);
    w.WriteU32(v->GetType());
    if (!v->Serialize(w)) return false;
  }
  return true;
}

bool ContainerValue::Deserialize(BinaryReader& r) {
  DepthGuard depth(r);
  if (!depth.ok()) return false;
  uint64_t n = 0;
  if (!r.ReadU64(n)) return false;
  // The 17 bytes of a container with one unsigned char leave 9 after the count, and 9 / 9 = 1 lets
  // exactly that entry pass.
  if (n > r.Remaining() / kMinContainerEntry) return false;
  // Filled apart from m_entries, so a malformed entry does not leave the node half replaced.
  Map entries;
  for (uint64_t i = 0; i < n; ++i) {
    uint32_t id = 0;
    if (!r.ReadU32(id)) return false;
    std::shared_ptr<Value> v = ReadTypedValue(r);
    if (!v) return false;
    entries[id] = std::move(v);  // a later entry with the same id wins
  }
  m_entries.swap(entries);
  return true;
}

// ---- factory ----

std::shared_ptr<Value> ValueFactory::Create(TypeIdEnum type) {
  // Each id must produce the node class whose GetType returns the same id. Find casts without a
  // further check on the strength of that match.
  switch (type) {
    case TypeChar:
      return std::make_shared<SimpleValueImpl<char>>();
    case TypeUChar:
      return std::make_shared<SimpleValueImpl<unsigned char>>();
    case TypeShort:
      return std::make_shared<SimpleValueImpl<short>>();
    case TypeUShort:
      return std::make_shared<SimpleValueImpl<unsigned short>>();
    case TypeInt:
      return std::make_shared<SimpleValueImpl<int>>();
    case TypeUInt:
      return std::make_shared<SimpleValueImpl<unsigned int>>();
    case TypeLongLong:
      return std::make_shared<SimpleValueImpl<long long>>();
    case TypeULongLong:
      return std::make_shared<SimpleValueImpl<unsigned long long>>();
    case TypeString:
      return std::make_shared<StringValueImpl<char>>();
    case TypeWString:
      return std::make_shared<StringValueImpl<wchar_t>>();
    case TypeBool:
      return std::make_shared<SimpleValueImpl<bool>>();
    case TypeBinary:
      return std::make_shared<BinaryValue>();
    case TypeArray:
      return std::make_shared<ArrayValue>();
    case TypeContainer:
      return std::make_shared<ContainerValue>();
    // Takes id 0 and unknown ids from the input; ReadTypedValue turns the null into a failed
    // decode.
    default:
      return nullptr;
  }
}

}  // namespace detail

using namespace detail;

// ---- container handle ----

ContainerImpl::ContainerImpl() : m_value(std::make_shared<ContainerValue>()) {}
ContainerImpl::ContainerImpl(const std::shared_ptr<ContainerValue>& value) : m_value(value) {}
ContainerImpl::~ContainerImpl() = default;

bool ContainerImpl::Exists(const Tag& tag) const { return m_value->Entries().count(tag.id) != 0; }

template <typename Node, typename T>
void ContainerImpl::SetValue(const Tag& tag, const T& v) {
  // Stores a new node instead of changing the old one, so the kind of an entry may change. The
  // right side is evaluated first in C++17, so a failed allocation does not leave a null entry
  // behind.
  m_value->Entries()[tag.id] = std::make_shared<Node>(v);
}

template <typename Node>
std::shared_ptr<Node> ContainerImpl::Find(const Tag& tag, TypeIdEnum type) const {
  auto it = m_value->Entries().find(tag.id);
  // A null entry is treated like an absent one, so the type test below can rely on a node.
  if (it == m_value->Entries().end() || !it->second) {
    throw ContainerElementAccessError(tag, ContainerElementAccessError::NotFound, kSource, __LINE__, nullptr);
  }
  if (it->second->GetType() != type) {
    throw ContainerElementAccessError(tag, ContainerElementAccessError::InvalidType, kSource, __LINE__, nullptr);
  }
  // The static cast is justified by the type test above: each id belongs to one node class.
  return std::static_pointer_cast<Node>(it->second);
}

template <typename Node, typename T>
void ContainerImpl::GetValue(const Tag& tag, T& v) const {
  // A default-made Node is asked for its id, so the expected type cannot drift from the node
  // class. If Find raises, `v` is left unchanged.
  auto node = Find<Node>(tag, Node().GetType());
  v = node->Get();
}

// The value types that a container and an array hold, each with the node
// that stores it: one list for both accessors below.
#define VX_VALUE_TYPES(X)                                    \
  X(unsigned char, SimpleValueImpl<unsigned char>)           \
  X(char, SimpleValueImpl<char>)                             \
  X(short, SimpleValueImpl<short>)                           \
  X(unsigned short, SimpleValueImpl<unsigned short>)         \
  X(int, SimpleValueImpl<int>)                               \
  X(unsigned int, SimpleValueImpl<unsigned int>)             \
  X(long long, SimpleValueImpl<long long>)                   \
  X(unsigned long long, SimpleValueImpl<unsigned long long>) \
  X(const std::string&, StringValueImpl<char>)               \
  X(const std::wstring&, StringValueImpl<wchar_t>)           \
  X(bool, SimpleValueImpl<bool>)                             \
  X(const std::vector<unsigned char>&, BinaryValue)

// Set takes T as listed, while Get needs a plain, writable reference. The reference is removed
// before the const, because remove_const does nothing to a reference type: const std::string&
// becomes std::string, then std::string&.
#define VX_CONTAINER_PAIR(T, NODE)                                                                    \
  void ContainerImpl::Set(const Tag& tag, T v) { SetValue<NODE>(tag, v); }                            \
  void ContainerImpl::Get(const Tag& tag, std::remove_const_t<std::remove_reference_t<T>>& v) const { \
    GetValue<NODE>(tag, v);                                                                           \
  }

// Expands to one Set and one Get for each row of the list. version_t is not in it, since it has no
// node of its own, and follows by hand.
VX_VALUE_TYPES(VX_CONTAINER_PAIR)
#undef VX_CONTAINER_PAIR

void ContainerImpl::Set(const Tag& tag, const version_t& v) {
  // The cast picks the unsigned short overload, so each element is stored as TypeUShort, the kind
  // Get asks for. Version 1.2 takes 20 bytes as an array body.
  std::shared_ptr<Array> a = CreateArray(tag, 2);
  a->Set(0, static_cast<unsigned short>(v.major));
  a->Set(1, static_cast<unsigned short>(v.minor));
}

void ContainerImpl::Get(const Tag& tag, version_t& v) const {
  std::shared_ptr<const Array> a = GetArray(tag);
  // Both parts are read into locals first, so `v` stays as it was if either is missing or of
  // another kind. Elements after the second are ignored.
  unsigned short major = 0, minor = 0;
  a->Get(0, major);
  a->Get(1, minor);
  v.major = major;
  v.minor = minor;
}

std::shared_ptr<Array> ContainerImpl::CreateArray(const Tag& tag, uint32_t size) {
  auto node = std::make_shared<ArrayValue>(size);
  // Replaces a former entry. Handles already given out for the old node keep it alive, but it is
  // no longer part of the tree.
  m_value->Entries()[tag.id] = node;
  return std::make_shared<ArrayImpl>(node);
}

std::shared_ptr<const Array> ContainerImpl::GetArray(const Tag& tag) const {
  // The const result shares the node instead of copying it, so later changes made through other
  // handles are visible in it.
  return std::make_shared<ArrayImpl>(Find<ArrayValue>(tag, TypeArray));
}

std::shared_ptr<Array> ContainerImpl::GetArray(const Tag& tag) {
  return std::make_shared<ArrayImpl>(Find<ArrayValue>(tag, TypeArray));
}

std::shared_ptr<Container> ContainerImpl::CreateContainer(const Tag& tag) {
  auto node = std::make_shared<ContainerValue>();
  m_value->Entries()[tag.id] = node;
  return std::make_shared<ContainerImpl>(node);
}

std::shared_ptr<const Container> ContainerImpl::GetContainer(const Tag& tag) const {
  return std::make_shared<ContainerImpl>(Find<ContainerValue>(tag, TypeContainer));
}

std::shared_ptr<Container> ContainerImpl::GetContainer(const Tag& tag) {
  return std::make_shared<ContainerImpl>(Find<ContainerValue>(tag, TypeContainer));
}

bool ContainerImpl::GetBinary(std::vector<unsigned char>& out, bool append) const {
  // Measuring first also finds empty slots before anything is written.
  const uint32_t size = m_value->GetBinarySize();
  // Encodes into a separate vector and swaps, so an exception leaves the former content of `out`
  // in place.
  if (!append) {
    std::vector<unsigned char> fresh;
    fresh.reserve(size);
    BinaryWriter w(fresh);
    bool ok = m_value->Serialize(w);
    out.swap(fresh);
    return ok;
  }
  // The measured size serves only to reserve room once; the writer itself goes on behind the
  // existing bytes.
  out.reserve(out.size() + size);
  BinaryWriter w(out);
  return m_value->Serialize(w);
}

// ---- array handle ----

ArrayImpl::ArrayImpl(const std::shared_ptr<ArrayValue>& value) : m_value(value) {}
ArrayImpl::~ArrayImpl() = default;

uint32_t ArrayImpl::Size() const { return static_cast<uint32_t>(m_value->Slots().size()); }

std::shared_ptr<Value>& ArrayImpl::Slot(uint32_t index) const {
  // The last valid index is the size minus one, so an array of size 0 refuses index 0.
  if (index >= m_value->Slots().size()) {
    throw ArrayElementAccessError(index, ArrayElementAccessError::NotFound, kSource, __LINE__, nullptr);
  }
  return m_value->Slots()[index];
}

template <typename Node, typename T>
void ArrayImpl::SetValue(uint32_t index, const T& v) {
  // Overwrites the slot whatever it held. An index out of range raises NotFound from Slot and
  // changes nothing.
  Slot(index) = std::make_shared<Node>(v);
}

template <typename Node>
std::shared_ptr<Node> ArrayImpl::Find(uint32_t index, TypeIdEnum type) const {
  const std::shared_ptr<Value>& slot = Slot(index);
  // Reports an unfilled slot with the same reason as an index past the end, so callers cannot tell
  // the two apart by Reason().
  if (!slot) throw ArrayElementAccessError(index, ArrayElementAccessError::NotFound, kSource, __LINE__, nullptr);
  if (slot->GetType() != type) {
    throw ArrayElementAccessError(index, ArrayElementAccessError::InvalidType, kSource, __LINE__, nullptr);
  }
  return std::static_pointer_cast<Node>(slot);
}

template <typename Node, typename T>
void ArrayImpl::GetValue(uint32_t index, T& v) const {
  auto node = Find<Node>(index, Node().GetType());
  v = node->Get();
}

// Same scheme as the container pair, with an index instead of a tag.
#define VX_ARRAY_PAIR(T, NODE)                                                                    \
  void ArrayImpl::Set(uint32_t index, T v) { SetValue<NODE>(index, v); }                          \
  void ArrayImpl::Get(uint32_t index, std::remove_const_t<std::remove_reference_t<T>>& v) const { \
    GetValue<NODE>(index, v);                                                                     \
  }

VX_VALUE_TYPES(VX_ARRAY_PAIR)
#undef VX_ARRAY_PAIR
#undef VX_VALUE_TYPES

std::shared_ptr<Array> ArrayImpl::CreateArray(uint32_t index, uint32_t size) {
  // Fetched first so that a bad index raises before `size` slots are allocated. The reference
  // stays valid, since nothing below resizes this array.
  std::shared_ptr<Value>& slot = Slot(index);
  auto node = std::make_shared<ArrayValue>(size);
  slot = node;
  return std::make_shared<ArrayImpl>(node);
}

std::shared_ptr<const Array> ArrayImpl::GetArray(uint32_t index) const {
  return std::make_shared<ArrayImpl>(Find<ArrayValue>(index, TypeArray));
}

std::shared_ptr<Array> ArrayImpl::GetArray(uint32_t index) {
  return std::make_shared<ArrayImpl>(Find<ArrayValue>(index, TypeArray));
}

std::shared_ptr<Container> ArrayImpl::CreateContainer(uint32_t index) {
  std::shared_ptr<Value>& slot = Slot(index);
  auto node = std::make_shared<ContainerValue>();
  slot = node;
  // The returned handle shares the node just stored, so filling it fills the element.
  return std::make_shared<ContainerImpl>(node);
}

std::shared_ptr<const Container> ArrayImpl::GetContainer(uint32_t index) const {
  return std::make_shared<ContainerImpl>(Find<ContainerValue>(index, TypeContainer));
}

std::shared_ptr<Container> ArrayImpl::GetContainer(uint32_t index) {
  return std::make_shared<ContainerImpl>(Find<ContainerValue>(index, TypeContainer));
}

// ---- entry points ----

std::shared_ptr<Container> CreateContainer() { return std::make_shared<ContainerImpl>(); }

// Expects a body without a type id, as GetBinary writes it. Eight zero bytes decode to an empty
// container, fewer than eight bytes or null data give an empty result, and bytes after the body
// are ignored.
std::shared_ptr<Container> CreateContainer(const void* data, unsigned int size) {
  try {
    auto root = std::make_shared<ContainerValue>();
    BinaryReader r(data, size);
    if (!root->Deserialize(r)) return nullptr;
    return std::make_shared<ContainerImpl>(root);
  } catch (const std::bad_alloc&) {
    // The Deserialize functions report malformed data by returning false; what they can raise
    // comes from allocating strings, vectors and nodes, and it is turned into the same empty
    // result.
    return nullptr;
  } catch (const std::length_error&) {
    return nullptr;
  }
}

}  // namespace StlDTree
}  // namespace Serialization
}  // namespace cctool
