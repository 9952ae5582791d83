// Parameter tree: a set maps names to values; a value is a string, a list of
// values or a nested set.  The INI reader builds one tree per configuration.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace QXPARAM {

// The tree's one exception: a code and nothing else.
//   0  a value whose kind is not string, list or set
//   1  list index at or past the end
//   2  name not in the set
//   3  name already in the set
class Error {
 public:
  explicit Error(int32_t code) : code_(code) {}
  int32_t GetCode() const { return code_; }
  int32_t code_;
};

enum ValueKind : int32_t { kString = 0, kArray = 2, kParams = 3 };

class Value {
 public:
  virtual ~Value() = default;
  // A deep copy of the same kind, owned by the caller.
  virtual Value* NewVal() const = 0;
  int32_t GetType() const { return type_; }

 protected:
  explicit Value(int32_t type) : type_(type) {}
  Value(const Value&) = default;
  Value& operator=(const Value&) = default;
  int32_t type_;
};

class StringValue : public Value {
 public:
  StringValue();
  StringValue(const char* text);         // NOLINT: implicit by design
  StringValue(const std::string& text);  // NOLINT
  StringValue(const StringValue& other);
  Value* NewVal() const override;

  const char* GetValue() const { return value_.c_str(); }
  void SetValue(const char* text);
  StringValue& operator=(const char* text);
  StringValue& operator=(const StringValue& other);

 private:
  std::string value_;  // never holds a NUL byte
};

class Params;

class ArrayValue : public Value {
 public:
  ArrayValue();
  ArrayValue(const ArrayValue& other);
  ArrayValue& operator=(const ArrayValue&) = delete;
  Value* NewVal() const override;

  unsigned GetSize() const { return static_cast<unsigned>(items_.size()); }
  // The element at index (null for a slot that SetSize added and nothing
  // filled); Error 1 when index >= size.
  Value* GetAt(unsigned index) const;
  Value* operator[](unsigned index) const { return GetAt(index); }
  void AddValue(const Value& value);
  void SetAt(unsigned index, const Value& value);
  void SetSize(unsigned n);

 private:
  std::vector<std::unique_ptr<Value>> items_;
};

class Params {
 public:
  Params();
  Params(const Params& other);
  Params& operator=(const Params&) = delete;
  virtual ~Params();

  // Stores a deep copy under name.  A present name: Error 3 with flag set,
  // otherwise the stored value stays.
  void AddParam(const std::string& name, const Value& value, bool flag);
  // Borrowed pointer, or null (flag clear) / Error 2 (flag set) when absent.
  Value* GetParam(const std::string& name, bool flag) const;
  void DelParam(const std::string& name, bool flag);
  bool DoesExist(const std::string& name) const;
  // Appends the names in map order behind what names already holds.
  void GetParamsNames(std::vector<std::string>& names) const;
  // Merges other into this set; other is not changed.
  void Split(const Params& other);
  void split_(const Params& source, Params& target);

  size_t Size() const { return values_.size(); }
  // The entries whose values are nested sets, in name order, so that walks
  // over sections and groups need not pass every key.
  const std::map<std::string, Params*>& NestedSets() const { return nested_; }

 private:
  void store(const std::string& name, std::unique_ptr<Value> value);

  // std::string compares as unsigned bytes, a proper prefix first.
  std::map<std::string, std::unique_ptr<Value>> values_;
  std::map<std::string, Params*> nested_;
};

class ParamsValue : public Value {
 public:
  ParamsValue();
  ParamsValue(const ParamsValue& other);
  ParamsValue& operator=(const ParamsValue&) = delete;
  Value* NewVal() const override;
  Params& GetValue() { return params_; }
  const Params& GetValue() const { return params_; }

 private:
  Params params_;
};

// A deep copy of value chosen by its kind code; Error 0 when the code is none
// of 0, 2, 3 or the object is not of the class its code names.
std::unique_ptr<Value> CopyValue(const Value& value);

}  // namespace QXPARAM
