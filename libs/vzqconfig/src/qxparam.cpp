/*
 * Holds configuration data as a tree of values: strings, arrays of values, and named sets that may
 * contain further sets. Containers own what they hold: a value put in is deep-copied through
 * CopyValue, and a copied container copies its elements through their NewVal. Lookups hand out
 * plain pointers into the container, which last only until that entry is deleted or replaced.
 * Params also keeps pointers to its nested sets, and store and DelParam keep them in step with the
 * values. Split merges one set into another.
 */
#include "vzqconfig/qxparam.h"

#include <cstring>

namespace QXPARAM {

// ---- StringValue ---------------------------------------------------------

StringValue::StringValue() : Value(kString) {}

StringValue::StringValue(const char* text) : Value(kString), value_(text ? text : "") {}

// A standard string may hold NUL bytes: the value keeps only what comes
// before the first one.
StringValue::StringValue(const std::string& text) : Value(kString), value_(text.c_str()) {}

StringValue::StringValue(const StringValue& other) : Value(kString), value_(other.value_) {}

Value* StringValue::NewVal() const { return new StringValue(*this); }

void StringValue::SetValue(const char* text) {
  value_ = text ? text : "";
  // CopyValue picks the class by this code, so a string object under any other code would be
  // refused with Error(0).
  type_ = kString;
}

StringValue& StringValue::operator=(const char* text) {
  value_ = text ? text : "";
  return *this;
}

StringValue& StringValue::operator=(const StringValue& other) {
  if (this != &other) value_ = other.value_;
  type_ = kString;
  return *this;
}

// ---- copying by kind -----------------------------------------------------

std::unique_ptr<Value> CopyValue(const Value& value) {
  // The kind code chooses the class; an object that is not of the class its
  // code names is refused like an unknown code instead of being misread.
  switch (value.GetType()) {
    case kString:
      if (auto* s = dynamic_cast<const StringValue*>(&value)) return std::make_unique<StringValue>(*s);
      break;
    case kArray:
      if (auto* a = dynamic_cast<const ArrayValue*>(&value)) return std::make_unique<ArrayValue>(*a);
      break;
    case kParams:
      if (auto* p = dynamic_cast<const ParamsValue*>(&value)) return std::make_unique<ParamsValue>(*p);
      break;
    default:
      break;
  }
  throw Error(0);
}

// ---- ArrayValue ----------------------------------------------------------

ArrayValue::ArrayValue() : Value(kArray) {}

ArrayValue::ArrayValue(const ArrayValue& other) : Value(kArray) {
  // With the room reserved, emplace_back cannot reallocate and throw while the raw pointer from
  // NewVal has no owner yet.
  items_.reserve(other.items_.size());
  for (const auto& item : other.items_) {
    // An empty slot stays empty in the copy.
    items_.emplace_back(item ? item->NewVal() : nullptr);
  }
}

Value* ArrayValue::NewVal() const { return new ArrayValue(*this); }

Value* ArrayValue::GetAt(unsigned index) const {
  if (index >= items_.size()) throw Error(1);
  return items_[index].get();
}

void ArrayValue::AddValue(const Value& value) { items_.push_back(CopyValue(value)); }

void ArrayValue::SetAt(unsigned index, const Value& value) {
  if (index >= items_.size()) throw Error(1);
  items_[index] = CopyValue(value);
}

// Growing adds empty slots, for which GetAt returns null; shrinking destroys the values past n.
void ArrayValue::SetSize(unsigned n) { items_.resize(n); }

// ---- ParamsValue ---------------------------------------------------------

ParamsValue::ParamsValue() : Value(kParams) {}

ParamsValue::ParamsValue(const ParamsValue& other) : Value(kParams), params_(other.params_) {}

Value* ParamsValue::NewVal() const { return new ParamsValue(*this); }

// ---- Params --------------------------------------------------------------

Params::Params() = default;

Params::Params(const Params& other) {
  // Going through store rebuilds nested_ with pointers into the new copies; pointers taken over
  // from other would still lead into other's values.
  for (const auto& [name, value] : other.values_) store(name, std::unique_ptr<Value>(value->NewVal()));
}

// The name must not be in use yet: emplace would then drop the new value while raw still points at
// it. AddParam looks first, and the copy constructor reads names that are already unique.
void Params::store(const std::string& name, std::unique_ptr<Value> value) {
  Value* raw = value.get();
  values_.emplace(name, std::move(value));
  if (raw->GetType() == kParams) nested_[name] = &static_cast<ParamsValue*>(raw)->GetValue();
}

Params::~Params() = default;

// Never overwrites: if the name is taken it throws Error(3) when flag is set, and otherwise keeps
// the old value and ignores the new one.
void Params::AddParam(const std::string& name, const Value& value, bool flag) {
  auto it = values_.find(name);
  if (it != values_.end()) {
    if (flag) throw Error(3);
    return;
  }
  store(name, CopyValue(value));
}

Value* Params::GetParam(const std::string& name, bool flag) const {
  auto it = values_.find(name);
  if (it == values_.end()) {
    if (flag) throw Error(2);
    return nullptr;
  }
  return it->second.get();
}

void Params::DelParam(const std::string& name, bool flag) {
  auto it = values_.find(name);
  if (it == values_.end()) {
    if (flag) throw Error(2);
    return;
  }
  // The pointer in nested_ leads into the value, so it goes before the value is destroyed.
  nested_.erase(name);
  values_.erase(it);
}

bool Params::DoesExist(const std::string& name) const { return values_.count(name) != 0; }

void Params::GetParamsNames(std::vector<std::string>& names) const {
  names.reserve(names.size() + values_.size());
  for (const auto& entry : values_) names.push_back(entry.first);
}

void Params::Split(const Params& other) { split_(other, *this); }

namespace {

// A value from source replaces the one of the same name in target, but two sets are merged name by
// name. Merging {s:{a:2}} into {s:{a:1,b:1}} gives {s:{a:2,b:1}}.
void merge_into(const Params& source, Params& target) {
  std::vector<std::string> names;
  source.GetParamsNames(names);
  for (const auto& name : names) {
    const Value* s = source.GetParam(name, true);
    Value* t = target.GetParam(name, false);
    if (t && s->GetType() == kParams && t->GetType() == kParams) {
      merge_into(static_cast<const ParamsValue*>(s)->GetValue(), static_cast<ParamsValue*>(t)->GetValue());
      continue;
    }
    auto copy = CopyValue(*s);  // made before anything changes
    if (t) target.DelParam(name, true);
    target.AddParam(name, *copy, true);
  }
}

}  // namespace

void Params::split_(const Params& source, Params& target) {
  // The source may be the target itself or lie inside it; merging from a
  // private copy keeps every value it reads alive while the target changes.
  Params snapshot(source);
  merge_into(snapshot, target);
}

}  // namespace QXPARAM
