/*
 * Defines the abstract interface through which callers build, read and encode a tree of tagged
 * values, together with its error classes. A caller starts from a root Container, puts values
 * under tags with Set, adds nested nodes with CreateContainer and CreateArray, and fills the
 * handles these return. Get reads a value back into a variable of the type it was set with, and a
 * missing or different value is reported by an exception. GetBinary turns the finished tree into
 * bytes; it needs a value in each array slot, so arrays have to be filled before it is called.
 */
#pragma once
// The tagged value tree: containers of values under numeric tags, arrays of
// values, and the errors raised when a value is missing or of another kind.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cctool/error.h"

namespace cctool {
namespace Serialization {

// Names an entry of a container.  Only the id selects the entry; the name
// (never null, not owned) serves error texts.
struct Tag {
  // A null name becomes an empty string here, because ContainerElementAccessError copies the name
  // into a std::wstring, which must not be given null.
  Tag(uint32_t tagId, const wchar_t* tagName) : id(tagId), name(tagName ? tagName : L"") {}
  uint32_t id;
  const wchar_t* name;
};

// Stored as an array of two unsigned 16-bit values.
struct version_t {
  // major goes to index 0 of the array and minor to index 1, so version 1.2 is stored as the
  // elements 1, 2.
  uint16_t major;
  uint16_t minor;
};

// Base of the two access errors below, so a handler for InvalidDataError catches them as well. It
// is also raised itself when a tree with an empty array slot is encoded.
class InvalidDataError : public Error {
 public:
  InvalidDataError(const std::string& description, const char* file, unsigned long line, const Error* cause);
  ~InvalidDataError() override;

 protected:
  // Lets a derived class put its own name at the start of the description; the public constructor
  // uses "InvalidDataError".
  InvalidDataError(const char* name, const std::string& description, const char* file, unsigned long line,
                   const Error* cause);
};

class ContainerElementAccessError : public InvalidDataError {
 public:
  // The numbers reach the text lookup for the description as plain int, so they must stay equal to
  // those in ArrayElementAccessError.
  enum ReasonEnum { NotFound = 1, InvalidType = 2, InvalidData = 3 };

  ContainerElementAccessError(const Tag& tag, ReasonEnum reason, const char* file, unsigned long line,
                              const Error* cause);
  ~ContainerElementAccessError() override;

  uint32_t TagId() const { return m_tagId; }
  const std::wstring& TagName() const { return m_tagName; }
  ReasonEnum Reason() const { return m_reason; }

 private:
  uint32_t m_tagId;
  // A copy, since Tag only points at its name and the error may outlive that text.
  std::wstring m_tagName;
  ReasonEnum m_reason;
};

class ArrayElementAccessError : public InvalidDataError {
 public:
  enum ReasonEnum { NotFound = 1, InvalidType = 2, InvalidData = 3 };

  ArrayElementAccessError(unsigned int index, ReasonEnum reason, const char* file, unsigned long line,
                          const Error* cause);
  ~ArrayElementAccessError() override;

  uint32_t Index() const { return m_index; }
  ReasonEnum Reason() const { return m_reason; }

 private:
  uint32_t m_index;
  ReasonEnum m_reason;
};

// Declared ahead because Container and Array return handles to each other.
class Array;

// Setting a value or creating a node under a tag already in use replaces the former entry,
// whatever its kind was. Nothing is converted on reading: a value set as int raises InvalidType
// when read as unsigned int.
class Container {
 public:
  virtual ~Container();

  // Looks only at the id, so true does not promise that a Get of a given type succeeds.
  virtual bool Exists(const Tag& tag) const = 0;
  // Tag names are not stored: leaves `names` as it is.
  virtual void GetFieldNames(std::vector<std::wstring>& names) const;

  virtual void Set(const Tag& tag, const version_t& v) = 0;
  virtual void Get(const Tag& tag, version_t& v) const = 0;
  virtual void Set(const Tag& tag, unsigned char v) = 0;
  virtual void Get(const Tag& tag, unsigned char& v) const = 0;
  virtual void Set(const Tag& tag, char v) = 0;
  virtual void Get(const Tag& tag, char& v) const = 0;
  virtual void Set(const Tag& tag, short v) = 0;
  virtual void Get(const Tag& tag, short& v) const = 0;
  virtual void Set(const Tag& tag, unsigned short v) = 0;
  virtual void Get(const Tag& tag, unsigned short& v) const = 0;
  virtual void Set(const Tag& tag, int v) = 0;
  virtual void Get(const Tag& tag, int& v) const = 0;
  virtual void Set(const Tag& tag, unsigned int v) = 0;
  virtual void Get(const Tag& tag, unsigned int& v) const = 0;
  virtual void Set(const Tag& tag, long long v) = 0;
  virtual void Get(const Tag& tag, long long& v) const = 0;
  virtual void Set(const Tag& tag, unsigned long long v) = 0;
  virtual void Get(const Tag& tag, unsigned long long& v) const = 0;
  virtual void Set(const Tag& tag, const std::string& v) = 0;
  virtual void Get(const Tag& tag, std::string& v) const = 0;
  virtual void Set(const Tag& tag, const std::wstring& v) = 0;
  virtual void Get(const Tag& tag, std::wstring& v) const = 0;
  virtual void Set(const Tag& tag, bool v) = 0;
  virtual void Get(const Tag& tag, bool& v) const = 0;
  virtual void Set(const Tag& tag, const std::vector<unsigned char>& v) = 0;
  virtual void Get(const Tag& tag, std::vector<unsigned char>& v) const = 0;
  // A string literal is a string, not a bool.
  void Set(const Tag& tag, const char* v) { Set(tag, std::string(v ? v : "")); }
  // Without this overload a wide literal would turn into a bool, since the built-in pointer
  // conversion ranks above the one to std::wstring. Null is stored as an empty string.
  void Set(const Tag& tag, const wchar_t* v) { Set(tag, std::wstring(v ? v : L"")); }

  // The new array has `size` slots that hold nothing yet; each needs a Set or Create call before
  // GetBinary.
  virtual std::shared_ptr<Array> CreateArray(const Tag& tag, uint32_t size) = 0;
  virtual std::shared_ptr<const Array> GetArray(const Tag& tag) const = 0;
  // The handle refers to the node inside the tree, so a Set through it changes what this container
  // holds.
  virtual std::shared_ptr<Array> GetArray(const Tag& tag) = 0;
  virtual std::shared_ptr<Container> CreateContainer(const Tag& tag) = 0;
  virtual std::shared_ptr<const Container> GetContainer(const Tag& tag) const = 0;
  virtual std::shared_ptr<Container> GetContainer(const Tag& tag) = 0;

  // Writes the encoding of this container as a root: `out` holds exactly the
  // encoding, or with `append` the encoding follows its former content.
  virtual bool GetBinary(std::vector<unsigned char>& out, bool append) const = 0;
};

// The length is fixed at creation: Set fills an existing slot and never adds one, and an index of
// Size() or more raises NotFound. Elements may differ in kind, since each slot carries its own
// type.
class Array {
 public:
  virtual ~Array();

  virtual uint32_t Size() const = 0;

  virtual void Set(uint32_t index, unsigned char v) = 0;
  // Reading a slot that was never filled raises NotFound, just as an index past the end does.
  virtual void Get(uint32_t index, unsigned char& v) const = 0;
  virtual void Set(uint32_t index, char v) = 0;
  virtual void Get(uint32_t index, char& v) const = 0;
  virtual void Set(uint32_t index, short v) = 0;
  virtual void Get(uint32_t index, short& v) const = 0;
  virtual void Set(uint32_t index, unsigned short v) = 0;
  virtual void Get(uint32_t index, unsigned short& v) const = 0;
  virtual void Set(uint32_t index, int v) = 0;
  virtual void Get(uint32_t index, int& v) const = 0;
  virtual void Set(uint32_t index, unsigned int v) = 0;
  virtual void Get(uint32_t index, unsigned int& v) const = 0;
  virtual void Set(uint32_t index, long long v) = 0;
  virtual void Get(uint32_t index, long long& v) const = 0;
  virtual void Set(uint32_t index, unsigned long long v) = 0;
  virtual void Get(uint32_t index, unsigned long long& v) const = 0;
  virtual void Set(uint32_t index, const std::string& v) = 0;
  virtual void Get(uint32_t index, std::string& v) const = 0;
  virtual void Set(uint32_t index, const std::wstring& v) = 0;
  virtual void Get(uint32_t index, std::wstring& v) const = 0;
  virtual void Set(uint32_t index, bool v) = 0;
  virtual void Get(uint32_t index, bool& v) const = 0;
  virtual void Set(uint32_t index, const std::vector<unsigned char>& v) = 0;
  virtual void Get(uint32_t index, std::vector<unsigned char>& v) const = 0;
  // A string literal is a string, not a bool.
  void Set(uint32_t index, const char* v) { Set(index, std::string(v ? v : "")); }
  void Set(uint32_t index, const wchar_t* v) { Set(index, std::wstring(v ? v : L"")); }

  virtual std::shared_ptr<Array> CreateArray(uint32_t index, uint32_t size) = 0;
  virtual std::shared_ptr<const Array> GetArray(uint32_t index) const = 0;
  virtual std::shared_ptr<Array> GetArray(uint32_t index) = 0;
  virtual std::shared_ptr<Container> CreateContainer(uint32_t index) = 0;
  virtual std::shared_ptr<const Container> GetContainer(uint32_t index) const = 0;
  virtual std::shared_ptr<Container> GetContainer(uint32_t index) = 0;
};

}  // namespace Serialization
}  // namespace cctool
