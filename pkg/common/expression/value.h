#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zembrant::expression {

enum class Kind : uint8_t { kNil, kBool, kInt, kFloat, kString, kArray, kMap, kFunc };

class MapView;
class Value;
using Array = std::vector<Value>;

// A run-time value. Scalars are held inline. Texts, arrays and maps are
// either borrowed (the value points into storage that someone else keeps
// alive, such as the environment of a run or the compiled program) or
// shared (the value holds a reference to storage made during the run).
// Copying never copies the text or elements.
class Value {
 public:
  Value() : kind_(Kind::kNil) { u_.i = 0; }

  static Value Bool(bool b) { Value v(Kind::kBool); v.u_.b = b; return v; }
  static Value Int(int64_t i) { Value v(Kind::kInt); v.u_.i = i; return v; }
  static Value Float(double f) { Value v(Kind::kFloat); v.u_.f = f; return v; }
  static Value String(std::string s);
  // Borrows `s`: its storage must outlive every use of the value.
  static Value StringRef(std::string_view s) {
    Value v(Kind::kString);
    v.u_.ref = {s.data(), s.size()};
    return v;
  }
  static Value MakeArray(Array elements);
  // Borrows the elements, like StringRef.
  static Value ArrayRef(std::span<const Value> elements) {
    Value v(Kind::kArray);
    v.u_.ref = {elements.data(), elements.size()};
    return v;
  }
  static Value MakeMap(std::shared_ptr<const MapView> map);
  static Value MapRef(const MapView* map);
  static Value Func(uint32_t method) { Value v(Kind::kFunc); v.u_.i = method; return v; }

  Kind kind() const { return kind_; }
  bool IsNil() const { return kind_ == Kind::kNil; }
  bool IsNumber() const { return kind_ == Kind::kInt || kind_ == Kind::kFloat; }
  bool AsBool() const { return u_.b; }
  int64_t AsInt() const { return u_.i; }
  double AsFloat() const { return u_.f; }
  // An integer or a float, as a float.
  double AsNumber() const { return kind_ == Kind::kInt ? static_cast<double>(u_.i) : u_.f; }
  std::string_view AsString() const { return {static_cast<const char*>(u_.ref.p), u_.ref.n}; }
  std::span<const Value> AsArray() const { return {static_cast<const Value*>(u_.ref.p), u_.ref.n}; }
  const MapView& AsMap() const { return *static_cast<const MapView*>(u_.ref.p); }
  uint32_t AsFunc() const { return static_cast<uint32_t>(u_.i); }

  // Bytes or elements [from, to) of a text or an array, sharing its storage.
  Value Sub(size_t from, size_t to) const {
    Value v = *this;
    if (kind_ == Kind::kArray) {
      v.u_.ref.p = static_cast<const Value*>(u_.ref.p) + from;
    } else {
      v.u_.ref.p = static_cast<const char*>(u_.ref.p) + from;
    }
    v.u_.ref.n = to - from;
    return v;
  }
  // Drops the reference to shared storage: the value then borrows it, and
  // the original must outlive it.
  Value Borrowed() const {
    Value v;
    v.kind_ = kind_;
    v.u_ = u_;
    return v;
  }

  // A readable form for tests and debugging: 1, 2.5, "a", [1, "b"], {"k": 1}.
  std::string DebugString() const;

 private:
  explicit Value(Kind kind) : kind_(kind) { u_.i = 0; }

  Kind kind_;
  union {
    bool b;
    int64_t i;
    double f;
    struct {
      const void* p;
      size_t n;
    } ref;
  } u_;
  std::shared_ptr<const void> hold_;
};

// A map from texts to values as the language sees it. The environment hands
// its maps in through this interface, so nothing is copied per run.
class MapView {
 public:
  virtual ~MapView() = default;
  virtual size_t Size() const = 0;
  // Sets `out` and returns true when `key` is present.
  virtual bool Find(std::string_view key, Value& out) const = 0;
  // Find for keys the program holds as strings (literal keys, member
  // names); maps keyed by std::string can skip a copy of the key.
  virtual bool FindKey(const std::string& key, Value& out) const { return Find(key, out); }
  // What a missing key reads as: the zero value of the map's element type.
  virtual Value Missing() const { return Value(); }
  // Visits every entry in key order until `visit` returns false.
  virtual void ForEach(const std::function<bool(std::string_view, const Value&)>& visit) const = 0;
};

// A map made by a map literal during a run.
class ValueMap final : public MapView {
 public:
  // Keeps the first value given for a key.
  void Insert(std::string key, Value value) { entries_.emplace(std::move(key), std::move(value)); }
  size_t Size() const override { return entries_.size(); }
  bool Find(std::string_view key, Value& out) const override;
  void ForEach(const std::function<bool(std::string_view, const Value&)>& visit) const override;

 private:
  std::map<std::string, Value, std::less<>> entries_;
};

// Equality as `==` defines it: numbers by value across int and float, texts
// by bytes, arrays element by element, maps by keys and values; values of
// different kinds are unequal.
bool Equal(const Value& a, const Value& b);

// Compares an integer with a float exactly: negative, zero or positive;
// `unordered` is set when the float is NaN.
int CompareIntFloat(int64_t i, double f, bool& unordered);

}  // namespace zembrant::expression
