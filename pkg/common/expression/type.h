#pragma once

#include <memory>
#include <string>
#include <vector>

namespace zembrant::expression {

enum class TypeKind { kAny, kNil, kBool, kInt, kFloat, kString, kArray, kMap, kFunc };

class Type;
using TypeRef = std::shared_ptr<const Type>;

// A static type, as the checker finds it. Immutable and shared.
//
// Names in messages: "bool", "int", "float", "string", "nil" (the type of
// the literal nil), "any" (known only at run time), "[]T" for arrays of T,
// "map[string]T" for maps from text to T, "func(P...) R" for methods.
class Type {
 public:
  static TypeRef Any();
  static TypeRef Nil();
  static TypeRef Bool();
  static TypeRef Int();
  static TypeRef Float();
  static TypeRef String();
  static TypeRef ArrayOf(TypeRef element);
  static TypeRef MapOf(TypeRef element);
  static TypeRef Func(std::vector<TypeRef> params, TypeRef result);

  TypeKind kind() const { return kind_; }
  // Element type of arrays and maps.
  const TypeRef& element() const { return element_; }
  const std::vector<TypeRef>& params() const { return params_; }
  const TypeRef& result() const { return result_; }

  std::string Name() const;

  Type(TypeKind kind, TypeRef element, std::vector<TypeRef> params, TypeRef result)
      : kind_(kind), element_(std::move(element)), params_(std::move(params)), result_(std::move(result)) {}

 private:
  TypeKind kind_;
  TypeRef element_;
  std::vector<TypeRef> params_;
  TypeRef result_;
};

// The name of a kind alone: "bool", "int", "string", ...
std::string KindName(TypeKind kind);

bool SameType(const Type& a, const Type& b);

}  // namespace zembrant::expression
