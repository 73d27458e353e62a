/*
 * Builds the name table that expressions are checked against, with fields and methods in one map
 * so that a name can be only one of them.
 */
#include "pkg/common/expression/environment.h"

namespace zembrant::expression {

void Shape::AddField(std::string name, TypeRef type) {
  // Leaving before the counter moves keeps the numbers free of gaps.
  if (entries_.contains(name)) return;
  entries_.emplace(std::move(name), Entry{false, fields_++, std::move(type)});
}

void Shape::AddMethod(std::string name, std::vector<TypeRef> params, TypeRef result) {
  if (entries_.contains(name)) return;
  entries_.emplace(std::move(name), Entry{true, methods_++, Type::Func(std::move(params), std::move(result))});
}

const Shape::Entry* Shape::Find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace zembrant::expression
