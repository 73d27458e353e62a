/*
 * Builds the expression language's static types, spells their names and compares them. Scalar
 * types are shared singletons, while each array, map or func type is a fresh allocation, so two
 * equal types may live at different addresses. Name and SameType therefore recurse through the
 * element, parameter and result references down to the scalars.
 */
#include "pkg/common/expression/type.h"

namespace zembrant::expression {

namespace {
TypeRef make(TypeKind kind) { return std::make_shared<const Type>(kind, nullptr, std::vector<TypeRef>{}, nullptr); }
}  // namespace

// Built on the first call and then shared; C++ makes this initialisation thread-safe. Repeated
// calls return the same object, which lets SameType stop at its address test.
TypeRef Type::Any() { static const TypeRef t = make(TypeKind::kAny); return t; }
TypeRef Type::Nil() { static const TypeRef t = make(TypeKind::kNil); return t; }
TypeRef Type::Bool() { static const TypeRef t = make(TypeKind::kBool); return t; }
TypeRef Type::Int() { static const TypeRef t = make(TypeKind::kInt); return t; }
TypeRef Type::Float() { static const TypeRef t = make(TypeKind::kFloat); return t; }
TypeRef Type::String() { static const TypeRef t = make(TypeKind::kString); return t; }

// The element must not be null: Name and SameType dereference it unchecked.
TypeRef Type::ArrayOf(TypeRef element) {
  return std::make_shared<const Type>(TypeKind::kArray, std::move(element), std::vector<TypeRef>{}, nullptr);
}
TypeRef Type::MapOf(TypeRef element) {
  return std::make_shared<const Type>(TypeKind::kMap, std::move(element), std::vector<TypeRef>{}, nullptr);
}
TypeRef Type::Func(std::vector<TypeRef> params, TypeRef result) {
  return std::make_shared<const Type>(TypeKind::kFunc, nullptr, std::move(params), std::move(result));
}

std::string KindName(TypeKind kind) {
  switch (kind) {
    case TypeKind::kAny: return "any";
    case TypeKind::kNil: return "nil";
    case TypeKind::kBool: return "bool";
    case TypeKind::kInt: return "int";
    case TypeKind::kFloat: return "float";
    case TypeKind::kString: return "string";
    case TypeKind::kArray: return "array";
    case TypeKind::kMap: return "map";
    case TypeKind::kFunc: return "func";
  }
  return "?";
}

std::string Type::Name() const {
  switch (kind_) {
    case TypeKind::kArray: return "[]" + element_->Name();
    case TypeKind::kMap: return "map[string]" + element_->Name();
    case TypeKind::kFunc: {
      std::string s = "func(";
      for (size_t i = 0; i < params_.size(); ++i) {
        if (i) s += ", ";
        s += params_[i]->Name();
      }
      s += ")";
      // A null result means the func returns nothing, and the name then ends at the bracket:
      // "func(int, []string)" as against "func(int, []string) bool".
      if (result_) s += " " + result_->Name();
      return s;
    }
    default:
      return KindName(kind_);
  }
}

// Structural identity, not assignability: any matches any and nothing else, and int differs from
// float.
bool SameType(const Type& a, const Type& b) {
  if (&a == &b) return true;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case TypeKind::kArray:
    case TypeKind::kMap:
      return SameType(*a.element(), *b.element());
    case TypeKind::kFunc:
      if (a.params().size() != b.params().size()) return false;
      for (size_t i = 0; i < a.params().size(); ++i) {
        if (!SameType(*a.params()[i], *b.params()[i])) return false;
      }
      // Two absent results match; one absent and one present do not, and the null tests come
      // before the dereference.
      return (!a.result() && !b.result()) ||
             (a.result() && b.result() && SameType(*a.result(), *b.result()));
    default:
      return true;
  }
}

}  // namespace zembrant::expression
