/*
 * Turns the JSON text of one instance list page into instances, their scopes and the next page
 * token, in a single pass over parser events. A key event records what the following value means,
 * a value event checks its type and stores it or opens a frame, and an end event closes the frame
 * and, for an instance, adds it to the page. Frames mirror the nesting of the open containers, so
 * each opened object or array must push exactly one. The first error stops the parser, and the
 * partly filled page is then dropped.
 */
#include "pkg/zembrant/cloud/google_page.h"

#include <optional>

#include "fmt/format.h"
#include "nlohmann/json.hpp"
#include "pkg/common/base/text.h"

namespace zembrant::cloud {
namespace {

using json = nlohmann::json;

// Compares a JSON member name with a lower-case name, ignoring ASCII case.
bool named(const std::string& key, std::string_view lower) {
  // Equal lengths keep lower[i] in range below. Only key is folded, so a capital letter in lower
  // could not match anything.
  if (key.size() != lower.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// What the next JSON value means.
enum class Slot {
  kPage,
  kNextPageToken,
  kItems,
  kScope,
  kInstances,
  kInstance,
  kName,
  kInterfaces,
  kInterface,
  kNetworkIP,
  kAccessConfigs,
  kAccessConfig,
  kNatIP,
  kLabels,
  kLabelValue,
  kIgnore,
};

// An open object or array, and what its members or elements mean.
enum class Frame {
  kPage,
  kItems,
  kScope,
  kInstances,
  kInstance,
  kInterfaces,
  kInterface,
  kAccessConfigs,
  kAccessConfig,
  kLabels,
  kSkip,
};

// The JSON types as far as errors tell them apart: integers, unsigned numbers and floats are all
// kNumber.
enum class Kind { kNull, kBoolean, kNumber, kText, kObject, kArray };

// The words carry their article so that they fit "{} is {}, expected {}".
const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::kObject: return "an object";
    case Kind::kArray: return "an array";
    case Kind::kText: return "a text";
    case Kind::kBoolean: return "a boolean";
    case Kind::kNumber: return "a number";
    case Kind::kNull: return "null";
  }
  return "null";
}

// Takes the page apart while the parser reads it, so no document tree is
// built: every instance is made straight from the parser's events.
class PageReader {
 public:
  // Keeps a reference, so out must outlive the reader.
  explicit PageReader(InstancePage& out) : out_(out) {}

  // This and the other value events all go through value(). Returning false from an event makes
  // the parser stop.
  bool null() { return value(Kind::kNull, nullptr); }
  bool boolean(bool) { return value(Kind::kBoolean, nullptr); }
  bool number_integer(json::number_integer_t) { return value(Kind::kNumber, nullptr); }
  bool number_unsigned(json::number_unsigned_t) { return value(Kind::kNumber, nullptr); }
  bool number_float(json::number_float_t, const std::string&) { return value(Kind::kNumber, nullptr); }
  // Passes the parser's own string so that value() can move it out instead of copying.
  bool string(std::string& text) { return value(Kind::kText, &text); }
  bool binary(json::binary_t&) { return value(Kind::kText, nullptr); }
  bool start_object(size_t) { return value(Kind::kObject, nullptr); }
  bool start_array(size_t) { return value(Kind::kArray, nullptr); }

  // Runs before the member's value, inside an open object, so frames_ is not empty. It only sets
  // pending_, which next() reads when the value starts.
  bool key(std::string& name) {
    switch (frames_.back()) {
      case Frame::kPage:
        pending_ = named(name, "items")           ? Slot::kItems
                   : named(name, "nextpagetoken") ? Slot::kNextPageToken
                                                  : Slot::kIgnore;
        break;
      case Frame::kItems:
        scope_ = name;
        pending_ = Slot::kScope;
        break;
      case Frame::kScope:
        pending_ = named(name, "instances") ? Slot::kInstances : Slot::kIgnore;
        break;
      case Frame::kInstance:
        pending_ = named(name, "name")                ? Slot::kName
                   : named(name, "networkinterfaces") ? Slot::kInterfaces
                   : named(name, "labels")            ? Slot::kLabels
                                                      : Slot::kIgnore;
        break;
      case Frame::kInterface:
        pending_ = named(name, "networkip")       ? Slot::kNetworkIP
                   : named(name, "accessconfigs") ? Slot::kAccessConfigs
                                                  : Slot::kIgnore;
        break;
      case Frame::kAccessConfig:
        pending_ = named(name, "natip") ? Slot::kNatIP : Slot::kIgnore;
        break;
      case Frame::kLabels:
        label_ = name;
        pending_ = Slot::kLabelValue;
        break;
      default:
        pending_ = Slot::kIgnore;
        break;
    }
    return true;
  }

  bool end_object() {
    // The instance is stored when its object closes, so its members may come in any order.
    if (frames_.back() == Frame::kInstance) {
      out_.instances.push_back(std::move(instance_));
      // Neighbouring instances of one scope share an entry: scopes a, a, b give scopes {a, b} and
      // scope_of {0, 0, 1}. Only the last entry is compared, so a scope that returns after another
      // one is added again.
      if (out_.scopes.empty() || out_.scopes.back() != scope_) out_.scopes.push_back(scope_);
      out_.scope_of.push_back(static_cast<uint32_t>(out_.scopes.size() - 1));
      // A moved-from instance has no defined content, and labels left in it would pass to the next
      // instance.
      instance_ = Instance();
      ++index_;
    }
    frames_.pop_back();
    return true;
  }
  bool end_array() {
    frames_.pop_back();
    // Each open array, skipped or not, has one counter. Removing it brings back the counter of the
    // enclosing array.
    elements_.pop_back();
    return true;
  }

  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception&) {
    // Only the position: the parser's own text quotes the input.
    if (!error_) error_ = base::Error(fmt::format("not valid JSON (error at byte {})", position));
    return false;
  }

  std::optional<base::Error> error() const { return error_; }

 private:
  // The meaning of the value that starts now.
  Slot next() {
    if (frames_.empty()) return Slot::kPage;
    switch (frames_.back()) {
      case Frame::kInstances:
        return Slot::kInstance;
      case Frame::kInterfaces:
        // The increment counts the element and the old value decides: the first interface sees 0
        // and is read, the second sees 1 and is ignored. Access configs work the same way.
        return elements_.back()++ == 0 ? Slot::kInterface : Slot::kIgnore;
      case Frame::kAccessConfigs:
        return elements_.back()++ == 0 ? Slot::kAccessConfig : Slot::kIgnore;
      case Frame::kSkip:
        return Slot::kIgnore;
      default:
        // In an object the meaning was set by key() just before.
        return pending_;
    }
  }

  void push(Frame frame, Kind kind) {
    frames_.push_back(frame);
    // Must match end_array, which removes a counter for each array that closes.
    if (kind == Kind::kArray) elements_.push_back(0);
  }

  // Accepts `kind` for a member that must be `expected` (or null, when
  // `nullable`); opens `frame` when it is a container.
  // `where` names the member in the error; it is only made for an error.
  template <typename Where>
  bool expect(Kind kind, Kind expected, bool nullable, Frame frame, Where where) {
    if (kind == expected) {
      // For a text no frame is opened, so callers expecting one pass kSkip merely to fill the
      // parameter.
      if (kind == Kind::kObject || kind == Kind::kArray) push(frame, kind);
      return true;
    }
    // Null opens nothing, because the parser sends no end event for it.
    if (kind == Kind::kNull && nullable) return true;
    return fail(where(), kind, expected);
  }

  bool fail(const std::string& where, Kind kind, Kind expected) {
    error_ = base::Error(fmt::format("{} is {}, expected {}", where, kindName(kind), kindName(expected)));
    return false;
  }

  std::string scopeWhere() const { return fmt::format("items[{}]", base::Quote(scope_)); }
  std::string instanceWhere(std::string_view member) const {
    // Gives for example items["zones/a"].instances[0]: name.
    return fmt::format("{}.instances[{}]: {}", scopeWhere(), index_, member);
  }

  bool value(Kind kind, std::string* text) {
    // Call next() once per value only, since it also counts array elements.
    switch (next()) {
      case Slot::kPage:
        return expect(kind, Kind::kObject, false, Frame::kPage, [] { return std::string("the page"); });
      case Slot::kNextPageToken:
        if (!expect(kind, Kind::kText, true, Frame::kSkip, [] { return std::string("nextPageToken"); })) return false;
        // An accepted null arrives without text and leaves the field as it was. The other text
        // members do the same.
        if (text != nullptr) out_.next_page_token = std::move(*text);
        return true;
      case Slot::kItems:
        return expect(kind, Kind::kObject, true, Frame::kItems, [] { return std::string("items"); });
      case Slot::kScope:
        return expect(kind, Kind::kObject, true, Frame::kScope, [this] { return scopeWhere(); });
      case Slot::kInstances:
        // Instance numbers in errors count from 0 within each scope.
        index_ = 0;
        return expect(kind, Kind::kArray, true, Frame::kInstances, [this] { return scopeWhere() + ".instances"; });
      case Slot::kInstance:
        return expect(kind, Kind::kObject, false, Frame::kInstance, [this] { return instanceWhere("instance"); });
      case Slot::kName:
        if (!expect(kind, Kind::kText, true, Frame::kSkip, [this] { return instanceWhere("name"); })) return false;
        if (text != nullptr) instance_.Name = std::move(*text);
        return true;
      case Slot::kInterfaces:
        return expect(kind, Kind::kArray, true, Frame::kInterfaces, [this] { return instanceWhere("networkInterfaces"); });
      case Slot::kInterface:
        return expect(kind, Kind::kObject, true, Frame::kInterface,
                      [this] { return instanceWhere("networkInterfaces[0]"); });
      case Slot::kNetworkIP:
        if (!expect(kind, Kind::kText, true, Frame::kSkip,
                    [this] { return instanceWhere("networkInterfaces[0].networkIP"); })) {
          return false;
        }
        if (text != nullptr) instance_.PrivateAddress = std::move(*text);
        return true;
      case Slot::kAccessConfigs:
        return expect(kind, Kind::kArray, true, Frame::kAccessConfigs,
                      [this] { return instanceWhere("networkInterfaces[0].accessConfigs"); });
      case Slot::kAccessConfig:
        return expect(kind, Kind::kObject, true, Frame::kAccessConfig,
                      [this] { return instanceWhere("networkInterfaces[0].accessConfigs[0]"); });
      case Slot::kNatIP:
        if (!expect(kind, Kind::kText, true, Frame::kSkip,
                    [this] { return instanceWhere("networkInterfaces[0].accessConfigs[0].natIP"); })) {
          return false;
        }
        if (text != nullptr) instance_.PublicAddress = std::move(*text);
        return true;
      case Slot::kLabels:
        return expect(kind, Kind::kObject, true, Frame::kLabels, [this] { return instanceWhere("labels"); });
      case Slot::kLabelValue:
        // Stricter than the other members: a null label value is an error too.
        if (kind != Kind::kText || text == nullptr) {
          return fail(instanceWhere(fmt::format("label {}", base::Quote(label_))), kind, Kind::kText);
        }
        // If a label key is repeated within an instance, the last value wins.
        instance_.Labels[label_] = std::move(*text);
        return true;
      case Slot::kIgnore:
        // Ignored containers still need a frame, because their end events remove one.
        if (kind == Kind::kObject || kind == Kind::kArray) push(Frame::kSkip, kind);
        return true;
    }
    return true;
  }

  InstancePage& out_;
  // The innermost open container is at the back; empty means the page itself has not started.
  std::vector<Frame> frames_;
  std::vector<size_t> elements_;  // elements seen, per open array
  Slot pending_ = Slot::kIgnore;
  std::string scope_;
  std::string label_;
  size_t index_ = 0;  // of the instance within its scope
  Instance instance_;
  std::optional<base::Error> error_;
};

}  // namespace

base::Result<InstancePage> ParseInstancePage(std::string_view body) {
  InstancePage out;
  PageReader reader(out);
  bool ok = false;
  try {
    // By default the parser also rejects anything but white space after the page object.
    ok = json::sax_parse(body.begin(), body.end(), &reader);
  } catch (const std::exception&) {
    // The exception's own text is left out, as it may quote the input.
    return base::Fail("not valid JSON");
  }
  // Checked before ok, so that the specific message is preferred to the general one below.
  if (auto error = reader.error()) return base::Fail(*error);
  if (!ok) return base::Fail("not valid JSON");
  return out;
}

}  // namespace zembrant::cloud
