/*
 * Implements the value tree in two layers: node classes derived from detail::Value own the data,
 * and ContainerImpl and ArrayImpl are light handles that share a node through a shared_ptr. Set
 * wraps a value in a new node; Get finds the node, compares its type id and copies the value out.
 * For encoding, a parent writes the type id of a child and the child then writes its own body.
 * Decoding mirrors this: the parent reads the type id, ValueFactory makes an empty node, and that
 * node reads its body from the one BinaryReader that tracks position and depth for the whole tree.
 */
#pragma once
// The value tree built on an ordered map and vectors, and its big-endian
// binary encoding.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cctool/serialization/container.h"

namespace cctool {
namespace Serialization {
namespace StlDTree {

namespace detail {

// These numbers are written into the encoding in front of each nested value, so renumbering one
// makes existing data unreadable. The fixed uint32_t base lets the reader cast an unknown id to
// the enum and have the factory refuse it.
enum TypeIdEnum : uint32_t {
  TypeNone = 0,
  TypeChar = 1,
  TypeUChar = 2,
  TypeShort = 3,
  TypeUShort = 4,
  TypeInt = 5,
  TypeUInt = 6,
  TypeLongLong = 7,
  TypeULongLong = 8,
  TypeString = 9,
  TypeWString = 10,
  TypeBool = 11,
  TypeBinary = 12,
  TypeArray = 13,
  TypeContainer = 14,
};

// Arrays and containers nested deeper than this are refused by the reader.
constexpr uint32_t kMaxNestingDepth = 256;

// Appends big-endian fields to the output vector.
class BinaryWriter {
 public:
  // Keeps a reference, so the vector has to outlive the writer. New bytes go behind what the
  // vector already holds, which GetBinary relies on when it appends.
  explicit BinaryWriter(std::vector<unsigned char>& out) : m_out(out) {}
  void WriteU8(uint8_t v) { m_out.push_back(v); }
  void WriteU16(uint16_t v);
  void WriteU32(uint32_t v);
  void WriteU64(uint64_t v);
  void WriteBytes(const void* data, size_t size);

 private:
  std::vector<unsigned char>& m_out;
};

// Reads big-endian fields from the caller's bytes; every read checks the
// bytes that remain and fails without moving when too few are left.
class BinaryReader {
 public:
  // Null data counts as zero bytes, so the first read fails instead of following the pointer. The
  // bytes are not copied and must stay in place while the reader is in use.
  BinaryReader(const void* data, uint32_t size)
      : m_data(static_cast<const unsigned char*>(data)), m_size(data ? size : 0), m_pos(0), m_depth(0) {}

  // m_pos never passes m_size, because each read compares its length with this value before it
  // moves; the unsigned subtraction therefore cannot wrap.
  uint32_t Remaining() const { return m_size - m_pos; }
  uint32_t Position() const { return m_pos; }
  bool ReadU8(uint8_t& v);
  bool ReadU16(uint16_t& v);
  bool ReadU32(uint32_t& v);
  bool ReadU64(uint64_t& v);
  // Points `p` at the next `size` bytes and moves past them.
  bool ReadBytes(const unsigned char*& p, uint32_t size);

  // Nesting bookkeeping of arrays and containers.
  bool Enter() { return ++m_depth <= kMaxNestingDepth; }
  // Enter counts a level even when it refuses it, so each Enter needs exactly one Leave whatever
  // it returned.
  void Leave() { --m_depth; }

 private:
  const unsigned char* m_data;
  uint32_t m_size;
  uint32_t m_pos;
  uint32_t m_depth;
};

// A node of the tree. It knows its kind and the layout of its body, but not the tag or index it is
// stored under; that belongs to the parent.
class Value {
 public:
  virtual ~Value();
  virtual TypeIdEnum GetType() const = 0;
  // Bytes of the encoded body (without the type id).
  virtual uint32_t GetBinarySize() const = 0;
  // Writes the body only; the parent has already written the type id, and a root has none. The
  // node classes below return true and report an empty slot by raising InvalidDataError.
  virtual bool Serialize(BinaryWriter& w) const = 0;
  // Expects the type id to be consumed already. On false the node keeps its former value, but the
  // reader may have moved, so decoding cannot resume from there.
  virtual bool Deserialize(BinaryReader& r) = 0;
};

// Declared without a body, so a type that has no id of its own, such as long or signed char, fails
// to compile instead of being stored under a wrong one.
template <typename T>
struct SimpleTypeId;
template <>
struct SimpleTypeId<char> {
  static constexpr TypeIdEnum value = TypeChar;
};
template <>
struct SimpleTypeId<unsigned char> {
  static constexpr TypeIdEnum value = TypeUChar;
};
template <>
struct SimpleTypeId<short> {
  static constexpr TypeIdEnum value = TypeShort;
};
template <>
struct SimpleTypeId<unsigned short> {
  static constexpr TypeIdEnum value = TypeUShort;
};
template <>
struct SimpleTypeId<int> {
  static constexpr TypeIdEnum value = TypeInt;
};
template <>
struct SimpleTypeId<unsigned int> {
  static constexpr TypeIdEnum value = TypeUInt;
};
template <>
struct SimpleTypeId<long long> {
  static constexpr TypeIdEnum value = TypeLongLong;
};
template <>
struct SimpleTypeId<unsigned long long> {
  static constexpr TypeIdEnum value = TypeULongLong;
};
template <>
struct SimpleTypeId<bool> {
  static constexpr TypeIdEnum value = TypeBool;
};

// Holds one number or bool. The member templates are defined in the .cpp and instantiated there,
// so a further type needs a SimpleTypeId, an instantiation, a case in ValueFactory::Create and a
// row in VX_VALUE_TYPES.
template <typename T>
class SimpleValueImpl : public Value {
 public:
  // Starts at zero or false; the factory creates nodes this way before Deserialize fills them.
  SimpleValueImpl() : m_value() {}
  explicit SimpleValueImpl(T v) : m_value(v) {}
  ~SimpleValueImpl() override = default;
  TypeIdEnum GetType() const override { return SimpleTypeId<T>::value; }
  // Must equal the number of bytes Serialize writes: 1 for the char types and bool, then 2, 4 or 8
  // for the wider integers.
  uint32_t GetBinarySize() const override { return sizeof(T); }
  bool Serialize(BinaryWriter& w) const override;
  bool Deserialize(BinaryReader& r) override;
  const T& Get() const { return m_value; }

 private:
  T m_value;
};

// Holds narrow or wide text. The body is a 64-bit count of characters followed by the characters,
// without a terminator, so embedded zeros survive.
template <typename C>
class StringValueImpl : public Value {
 public:
  StringValueImpl() = default;
  explicit StringValueImpl(const std::basic_string<C>& v) : m_value(v) {}
  ~StringValueImpl() override = default;
  // The width of the character picks the id, which also decides whether the body has one or four
  // bytes per character.
  TypeIdEnum GetType() const override { return sizeof(C) == 1 ? TypeString : TypeWString; }
  uint32_t GetBinarySize() const override;
  bool Serialize(BinaryWriter& w) const override;
  bool Deserialize(BinaryReader& r) override;
  const std::basic_string<C>& Get() const { return m_value; }

 private:
  std::basic_string<C> m_value;
};

// Holds raw bytes. The body is laid out like that of a narrow string, but the id differs, so bytes
// stored here cannot be read back as a std::string.
class BinaryValue : public Value {
 public:
  BinaryValue() = default;
  explicit BinaryValue(const std::vector<unsigned char>& v) : m_value(v) {}
  ~BinaryValue() override;
  TypeIdEnum GetType() const override { return TypeBinary; }
  uint32_t GetBinarySize() const override;
  bool Serialize(BinaryWriter& w) const override;
  bool Deserialize(BinaryReader& r) override;
  const std::vector<unsigned char>& Get() const { return m_value; }

 private:
  std::vector<unsigned char> m_value;
};

// Holds a list of slots that may each point at a node of a different kind. A null slot is legal
// while the tree is being built, but not when it is encoded.
class ArrayValue : public Value {
 public:
  ArrayValue() = default;
  // Creates `size` null slots, not default values.
  explicit ArrayValue(uint32_t size) : m_slots(size) {}
  ~ArrayValue() override;
  TypeIdEnum GetType() const override { return TypeArray; }
  // Both raise InvalidDataError for a slot that holds no value.
  uint32_t GetBinarySize() const override;
  bool Serialize(BinaryWriter& w) const override;
  bool Deserialize(BinaryReader& r) override;
  std::vector<std::shared_ptr<Value>>& Slots() { return m_slots; }
  const std::vector<std::shared_ptr<Value>>& Slots() const { return m_slots; }

 private:
  std::vector<std::shared_ptr<Value>> m_slots;
};

// Holds entries keyed by tag id. The ordered map makes the encoding independent of the order in
// which values were set: ids are written in ascending order.
class ContainerValue : public Value {
 public:
  using Map = std::map<uint32_t, std::shared_ptr<Value>>;
  ContainerValue() = default;
  ~ContainerValue() override;
  TypeIdEnum GetType() const override { return TypeContainer; }
  uint32_t GetBinarySize() const override;
  bool Serialize(BinaryWriter& w) const override;
  bool Deserialize(BinaryReader& r) override;
  // Indexing this map with an absent id inserts a null entry, so look an id up with find or count
  // unless a node is assigned at once.
  Map& Entries() { return m_entries; }
  const Map& Entries() const { return m_entries; }

 private:
  Map m_entries;
};

class ValueFactory {
 public:
  // A new empty node of that kind; empty for id 0 and ids above 14.
  static std::shared_ptr<Value> Create(TypeIdEnum type);
};

}  // namespace detail

// A handle on a ContainerValue node. Two handles on the same node see each other's changes, and a
// handle keeps its node alive after the parent is gone or the entry has been replaced; by then its
// changes no longer reach the tree.
class ContainerImpl : public Container {
 public:
  ContainerImpl();
  // Shares the given node instead of copying it. The node must not be null, as the methods use it
  // unchecked.
  explicit ContainerImpl(const std::shared_ptr<detail::ContainerValue>& value);
  ~ContainerImpl() override;

  using Container::Set;

  bool Exists(const Tag& tag) const override;

  void Set(const Tag& tag, const version_t& v) override;
  void Get(const Tag& tag, version_t& v) const override;
  void Set(const Tag& tag, unsigned char v) override;
  void Get(const Tag& tag, unsigned char& v) const override;
  void Set(const Tag& tag, char v) override;
  void Get(const Tag& tag, char& v) const override;
  void Set(const Tag& tag, short v) override;
  void Get(const Tag& tag, short& v) const override;
  void Set(const Tag& tag, unsigned short v) override;
  void Get(const Tag& tag, unsigned short& v) const override;
  void Set(const Tag& tag, int v) override;
  void Get(const Tag& tag, int& v) const override;
  void Set(const Tag& tag, unsigned int v) override;
  void Get(const Tag& tag, unsigned int& v) const override;
  void Set(const Tag& tag, long long v) override;
  void Get(const Tag& tag, long long& v) const override;
  void Set(const Tag& tag, unsigned long long v) override;
  void Get(const Tag& tag, unsigned long long& v) const override;
  void Set(const Tag& tag, const std::string& v) override;
  void Get(const Tag& tag, std::string& v) const override;
  void Set(const Tag& tag, const std::wstring& v) override;
  void Get(const Tag& tag, std::wstring& v) const override;
  void Set(const Tag& tag, bool v) override;
  void Get(const Tag& tag, bool& v) const override;
  void Set(const Tag& tag, const std::vector<unsigned char>& v) override;
  void Get(const Tag& tag, std::vector<unsigned char>& v) const override;

  std::shared_ptr<Array> CreateArray(const Tag& tag, uint32_t size) override;
  std::shared_ptr<const Array> GetArray(const Tag& tag) const override;
  std::shared_ptr<Array> GetArray(const Tag& tag) override;
  std::shared_ptr<Container> CreateContainer(const Tag& tag) override;
  std::shared_ptr<const Container> GetContainer(const Tag& tag) const override;
  std::shared_ptr<Container> GetContainer(const Tag& tag) override;

  bool GetBinary(std::vector<unsigned char>& out, bool append) const override;

  const std::shared_ptr<detail::ContainerValue>& Node() const { return m_value; }

 private:
  template <typename Node, typename T>
  void SetValue(const Tag& tag, const T& v);
  template <typename Node, typename T>
  void GetValue(const Tag& tag, T& v) const;
  // Never returns null: a missing entry or another kind is raised as ContainerElementAccessError.
  template <typename Node>
  std::shared_ptr<Node> Find(const Tag& tag, detail::TypeIdEnum type) const;

  std::shared_ptr<detail::ContainerValue> m_value;
};

// A handle on an ArrayValue node, with the same sharing as ContainerImpl.
class ArrayImpl : public Array {
 public:
  explicit ArrayImpl(const std::shared_ptr<detail::ArrayValue>& value);
  ~ArrayImpl() override;

  using Array::Set;

  uint32_t Size() const override;

  void Set(uint32_t index, unsigned char v) override;
  void Get(uint32_t index, unsigned char& v) const override;
  void Set(uint32_t index, char v) override;
  void Get(uint32_t index, char& v) const override;
  void Set(uint32_t index, short v) override;
  void Get(uint32_t index, short& v) const override;
  void Set(uint32_t index, unsigned short v) override;
  void Get(uint32_t index, unsigned short& v) const override;
  void Set(uint32_t index, int v) override;
  void Get(uint32_t index, int& v) const override;
  void Set(uint32_t index, unsigned int v) override;
  void Get(uint32_t index, unsigned int& v) const override;
  void Set(uint32_t index, long long v) override;
  void Get(uint32_t index, long long& v) const override;
  void Set(uint32_t index, unsigned long long v) override;
  void Get(uint32_t index, unsigned long long& v) const override;
  void Set(uint32_t index, const std::string& v) override;
  void Get(uint32_t index, std::string& v) const override;
  void Set(uint32_t index, const std::wstring& v) override;
  void Get(uint32_t index, std::wstring& v) const override;
  void Set(uint32_t index, bool v) override;
  void Get(uint32_t index, bool& v) const override;
  void Set(uint32_t index, const std::vector<unsigned char>& v) override;
  void Get(uint32_t index, std::vector<unsigned char>& v) const override;

  std::shared_ptr<Array> CreateArray(uint32_t index, uint32_t size) override;
  std::shared_ptr<const Array> GetArray(uint32_t index) const override;
  std::shared_ptr<Array> GetArray(uint32_t index) override;
  std::shared_ptr<Container> CreateContainer(uint32_t index) override;
  std::shared_ptr<const Container> GetContainer(uint32_t index) const override;
  std::shared_ptr<Container> GetContainer(uint32_t index) override;

  const std::shared_ptr<detail::ArrayValue>& Node() const { return m_value; }

 private:
  // Gives write access although it is const, because the constness of the handle does not extend
  // to the node it points at. Both the reading and the writing methods go through this one bounds
  // check.
  std::shared_ptr<detail::Value>& Slot(uint32_t index) const;
  template <typename Node, typename T>
  void SetValue(uint32_t index, const T& v);
  template <typename Node, typename T>
  void GetValue(uint32_t index, T& v) const;
  template <typename Node>
  std::shared_ptr<Node> Find(uint32_t index, detail::TypeIdEnum type) const;

  std::shared_ptr<detail::ArrayValue> m_value;
};

// A new, empty tree.
std::shared_ptr<Container> CreateContainer();
// Decodes one root container body from the front of the bytes; an empty
// result for malformed input.  Never raises for any input.
std::shared_ptr<Container> CreateContainer(const void* data, unsigned int size);

}  // namespace StlDTree
}  // namespace Serialization
}  // namespace cctool
