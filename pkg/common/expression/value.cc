/*
 * Builds, prints and compares run-time values. The makers of owned values first put storage on the
 * heap, then form a borrowing value over it and attach the owner, so copies share one allocation.
 * Printing and equality recurse through arrays and maps, and reach map entries only through the
 * map interface.
 */
#include "pkg/common/expression/value.h"

#include <cmath>

#include <fmt/format.h>

#include "pkg/common/base/text.h"

namespace zembrant::expression {

Value Value::String(std::string s) {
  auto owned = std::make_shared<const std::string>(std::move(s));
  // The view points into the heap string, which stays put when the shared pointer itself is moved
  // on the next line.
  Value v = StringRef(*owned);
  v.hold_ = std::move(owned);
  return v;
}

Value Value::MakeArray(Array elements) {
  auto owned = std::make_shared<const Array>(std::move(elements));
  Value v = ArrayRef(*owned);
  v.hold_ = std::move(owned);
  return v;
}

Value Value::MakeMap(std::shared_ptr<const MapView> map) {
  // The raw pointer has to be taken first: the move below leaves `map` null.
  Value v = MapRef(map.get());
  v.hold_ = std::move(map);
  return v;
}

Value Value::MapRef(const MapView* map) {
  Value v(Kind::kMap);
  // The length is unused for maps, whose size comes from the view.
  v.u_.ref = {map, 0};
  return v;
}

std::string Value::DebugString() const {
  switch (kind_) {
    case Kind::kNil: return "nil";
    case Kind::kBool: return u_.b ? "true" : "false";
    case Kind::kInt: return std::to_string(u_.i);
    case Kind::kFloat: return fmt::format("{}", u_.f);
    case Kind::kString: return base::Quote(AsString());
    case Kind::kFunc: return "func";
    case Kind::kArray: {
      std::string s = "[";
      bool first = true;
      for (const Value& e : AsArray()) {
        if (!first) s += ", ";
        first = false;
        s += e.DebugString();
      }
      return s + "]";
    }
    case Kind::kMap: {
      std::string s = "{";
      bool first = true;
      AsMap().ForEach([&](std::string_view k, const Value& v) {
        if (!first) s += ", ";
        first = false;
        s += base::Quote(k) + ": " + v.DebugString();
        return true;
      });
      return s + "}";
    }
  }
  return "?";
}

bool ValueMap::Find(std::string_view key, Value& out) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  out = it->second;
  return true;
}

void ValueMap::ForEach(const std::function<bool(std::string_view, const Value&)>& visit) const {
  for (const auto& [k, v] : entries_) {
    if (!visit(k, v)) return;
  }
}

// Converting the integer to double could round it: 9007199254740993 would equal
// 9007199254740992.0. Here the float is truncated to an integer instead, so that pair gives 1.
int CompareIntFloat(int64_t i, double f, bool& unordered) {
  unordered = std::isnan(f);
  if (unordered) return 0;
  constexpr double kTwo63 = 9223372036854775808.0;
  // Both range tests must precede the cast, which is undefined outside int64_t. -2^63 itself fits,
  // hence the strict test below.
  if (f >= kTwo63) return -1;
  if (f < -kTwo63) return 1;
  double whole = std::trunc(f);
  auto t = static_cast<int64_t>(whole);
  if (i != t) return i < t ? -1 : 1;
  // With equal whole parts the fraction decides: -2 against -2.5 leaves -0.5 and returns 1.
  double frac = f - whole;
  return frac > 0 ? -1 : frac < 0 ? 1 : 0;
}

bool Equal(const Value& a, const Value& b) {
  if (a.IsNumber() && b.IsNumber()) {
    if (a.kind() == Kind::kInt && b.kind() == Kind::kInt) return a.AsInt() == b.AsInt();
    if (a.kind() == Kind::kFloat && b.kind() == Kind::kFloat) return a.AsFloat() == b.AsFloat();
    bool unordered;
    int c = a.kind() == Kind::kInt ? CompareIntFloat(a.AsInt(), b.AsFloat(), unordered)
                                   : CompareIntFloat(b.AsInt(), a.AsFloat(), unordered);
    // The sign may be reversed when `a` is the float, but only zero matters here. NaN equals
    // nothing.
    return !unordered && c == 0;
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNil: return true;
    case Kind::kBool: return a.AsBool() == b.AsBool();
    case Kind::kString: return a.AsString() == b.AsString();
    case Kind::kFunc: return a.AsFunc() == b.AsFunc();
    case Kind::kArray: {
      std::span<const Value> x = a.AsArray();
      std::span<const Value> y = b.AsArray();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!Equal(x[i], y[i])) return false;
      }
      return true;
    }
    case Kind::kMap: {
      const MapView& x = a.AsMap();
      const MapView& y = b.AsMap();
      if (x.Size() != y.Size()) return false;
      bool same = true;
      // Sizes already match and keys are unique, so looking up x's keys in y is enough. Returning
      // `same` stops at the first difference.
      x.ForEach([&](std::string_view k, const Value& v) {
        Value w;
        same = y.Find(k, w) && Equal(v, w);
        return same;
      });
      return same;
    }
    default:
      return false;
  }
}

}  // namespace zembrant::expression
