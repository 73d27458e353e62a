#include "pkg/zembrant/cloud/google_page.h"

#include "fmt/format.h"
#include "nlohmann/json.hpp"
#include "pkg/common/base/text.h"

namespace zembrant::cloud {
namespace {

using json = nlohmann::json;

// Compares a JSON member name with a lower-case name, ignoring ASCII case.
bool named(const std::string& key, std::string_view lower) {
  if (key.size() != lower.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

const char* typeName(const json& value) {
  switch (value.type()) {
    case json::value_t::object: return "an object";
    case json::value_t::array: return "an array";
    case json::value_t::string: return "a text";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "a number";
    default: return "null";
  }
}

base::Error wrongType(std::string_view where, std::string_view expected, const json& value) {
  return base::Error(fmt::format("{} is {}, expected {}", where, typeName(value), expected));
}

// The first element of an array member, or null when the array is empty.
base::Result<const json*> firstElement(const json& value, std::string_view where) {
  if (value.is_null()) return nullptr;
  if (!value.is_array()) return base::Fail(wrongType(where, "an array", value));
  if (value.empty()) return nullptr;
  const json& first = value.front();
  if (first.is_null()) return nullptr;
  if (!first.is_object()) return base::Fail(wrongType(fmt::format("{}[0]", where), "an object", first));
  return &first;
}

base::Status text(const json& value, std::string_view where, std::string& out) {
  if (value.is_null()) return base::Ok();
  if (!value.is_string()) return base::Fail(wrongType(where, "a text", value));
  out = value.get<std::string>();
  return base::Ok();
}

base::Status readInterface(const json& interface, Instance& out) {
  for (const auto& [key, value] : interface.items()) {
    if (named(key, "networkip")) {
      if (auto ok = text(value, "networkInterfaces[0].networkIP", out.PrivateAddress); !ok) return ok;
    } else if (named(key, "accessconfigs")) {
      auto config = firstElement(value, "networkInterfaces[0].accessConfigs");
      if (!config) return base::Fail(config.error());
      if (*config == nullptr) continue;
      for (const auto& [ckey, cvalue] : (*config)->items()) {
        if (named(ckey, "natip")) {
          if (auto ok = text(cvalue, "networkInterfaces[0].accessConfigs[0].natIP", out.PublicAddress);
              !ok) {
            return ok;
          }
        }
      }
    }
  }
  return base::Ok();
}

base::Result<Instance> readInstance(const json& item) {
  if (!item.is_object()) return base::Fail(wrongType("instance", "an object", item));
  Instance out;
  for (const auto& [key, value] : item.items()) {
    if (named(key, "name")) {
      if (auto ok = text(value, "name", out.Name); !ok) return base::Fail(ok.error());
    } else if (named(key, "networkinterfaces")) {
      auto interface = firstElement(value, "networkInterfaces");
      if (!interface) return base::Fail(interface.error());
      if (*interface != nullptr) {
        if (auto ok = readInterface(**interface, out); !ok) return base::Fail(ok.error());
      }
    } else if (named(key, "labels")) {
      if (value.is_null()) continue;
      if (!value.is_object()) return base::Fail(wrongType("labels", "an object", value));
      for (const auto& [label, label_value] : value.items()) {
        if (!label_value.is_string()) {
          return base::Fail(wrongType(fmt::format("label {}", base::Quote(label)), "a text", label_value));
        }
        out.Labels[label] = label_value.get<std::string>();
      }
    }
  }
  return out;
}

base::Status readScope(const std::string& scope, const json& list, std::vector<Instance>& out) {
  if (list.is_null()) return base::Ok();
  if (!list.is_object()) {
    return base::Fail(wrongType(fmt::format("items[{}]", base::Quote(scope)), "an object", list));
  }
  for (const auto& [key, value] : list.items()) {
    if (!named(key, "instances") || value.is_null()) continue;
    if (!value.is_array()) {
      return base::Fail(
          wrongType(fmt::format("items[{}].instances", base::Quote(scope)), "an array", value));
    }
    size_t index = 0;
    for (const auto& item : value) {
      auto instance = readInstance(item);
      if (!instance) {
        return base::Fail(base::Error::Wrap(
            fmt::format("items[{}].instances[{}]", base::Quote(scope), index), instance.error()));
      }
      ++index;
      out.push_back(std::move(*instance));
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<InstancePage> ParseInstancePage(std::string_view body) {
  json page;
  try {
    page = json::parse(body);
  } catch (const json::parse_error& e) {
    return base::Fail(fmt::format("not valid JSON (error at byte {})", e.byte));
  } catch (const std::exception&) {
    return base::Fail("not valid JSON");
  }
  if (!page.is_object()) return base::Fail(wrongType("the page", "an object", page));
  InstancePage out;
  for (const auto& [key, value] : page.items()) {
    if (named(key, "nextpagetoken")) {
      if (auto ok = text(value, "nextPageToken", out.next_page_token); !ok) return base::Fail(ok.error());
    } else if (named(key, "items")) {
      if (value.is_null()) continue;
      if (!value.is_object()) return base::Fail(wrongType("items", "an object", value));
      for (const auto& [scope, list] : value.items()) {
        if (auto ok = readScope(scope, list, out.instances); !ok) return base::Fail(ok.error());
      }
    }
  }
  return out;
}

}  // namespace zembrant::cloud
