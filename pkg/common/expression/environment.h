#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/base/result.h"
#include "pkg/common/expression/type.h"
#include "pkg/common/expression/value.h"

namespace zembrant::expression {

// The names an expression may use, with their static types: the shape of
// the environment, fixed before any expression is compiled against it.
class Shape {
 public:
  struct Entry {
    bool is_method = false;
    uint32_t index = 0;  // fields and methods are numbered separately, from 0
    TypeRef type;        // the field's type, or the method's func type
  };

  // Fields and methods are numbered in the order they are added. A name
  // given twice keeps its first entry.
  void AddField(std::string name, TypeRef type);
  void AddMethod(std::string name, std::vector<TypeRef> params, TypeRef result);

  // Exact, case-sensitive lookup; null when the name is not defined.
  const Entry* Find(std::string_view name) const;

 private:
  std::map<std::string, Entry, std::less<>> entries_;
  uint32_t fields_ = 0;
  uint32_t methods_ = 0;
};

// The environment value of one run: reads the fields and calls the methods
// of a Shape by their numbers. Texts, arrays and maps it returns may borrow
// from the environment's own storage, which must stay alive for the run
// and for as long as its result is used.
class Environment {
 public:
  virtual ~Environment() = default;
  virtual Value Field(uint32_t index) const = 0;
  // `args` already match the method's parameter kinds.
  virtual base::Result<Value> Call(uint32_t method, std::span<const Value> args) const = 0;
};

}  // namespace zembrant::expression
