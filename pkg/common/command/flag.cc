/*
 * Turns command-line words into flag values. ParseFlags walks the words once and hands each flag
 * word to parseLong or parseShort, which look up the record in the FlagSet and pass the value text
 * on to Flag::Set. Set checks the text against the flag's type, stores it in a normalised form and
 * marks the flag as changed. The `next` index is shared by reference, so a helper that takes the
 * following word as a value also moves the main loop past it. The first error ends parsing, but
 * flags set by earlier words keep their new values.
 */
#include "pkg/common/command/flag.h"

#include <algorithm>
#include <cassert>
#include <charconv>

#include <fmt/format.h>

#include "pkg/common/base/text.h"

namespace zembrant::command {

// Makes only text and boolean flags; a whole-number flag needs the constructor that takes a
// FlagType.
Flag::Flag(std::string name, char shorthand, bool is_bool, std::string default_text, std::string help)
    : Flag(std::move(name), shorthand, is_bool ? FlagType::kBool : FlagType::kText, std::move(default_text),
           std::move(help)) {}

// Members are initialised in the order the class declares them, so default_ must stay declared
// ahead of value_, which copies it. The default text is not checked against the type here.
Flag::Flag(std::string name, char shorthand, FlagType type, std::string default_text, std::string help)
    : name_(std::move(name)),
      shorthand_(shorthand),
      type_(type),
      default_(std::move(default_text)),
      help_(std::move(help)),
      value_(default_) {}

// Words are compared exactly, with no trimming or case folding, so "tRUE" and " true" fail.
base::Result<bool> ParseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view word : kTrue) {
    if (text == word) return true;
  }
  for (std::string_view word : kFalse) {
    if (text == word) return false;
  }
  return base::Fail(fmt::format("parsing {}: invalid syntax", base::Quote(text)));
}

base::Result<int64_t> ParseInt(std::string_view text) {
  int64_t n = 0;
  // std::from_chars reads a minus sign but not a plus, so one leading plus is dropped by hand.
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  const char* end = digits.data() + digits.size();
  auto [at, error] = std::from_chars(digits.data(), end, n);
  // Tested ahead of the syntax check so that 9223372036854775808, one above the largest value, is
  // reported as too large and not as malformed.
  if (error == std::errc::result_out_of_range) {
    return base::Fail(fmt::format("parsing {}: value out of range", base::Quote(text)));
  }
  // `at != end` catches trailing text: "1.5" stops at the dot. The last clause refuses "+-3",
  // which would otherwise be read as -3 once the plus is gone.
  if (digits.empty() || error != std::errc() || at != end || (digits.size() < text.size() && digits[0] == '-')) {
    return base::Fail(fmt::format("parsing {}: invalid syntax", base::Quote(text)));
  }
  return n;
}

base::Status Flag::Set(std::string_view value) {
  // The flag is named as its usage line shows it.
  auto invalid = [&](const base::Error& why) {
    std::string shown = shorthand_ != '\0' ? fmt::format("-{}, --{}", shorthand_, name_) : "--" + name_;
    return base::Fail(
        fmt::format("invalid argument {} for {} flag: {}", base::Quote(value), base::Quote(shown), why.Text()));
  };
  if (type_ == FlagType::kBool) {
    auto parsed = ParseBool(value);
    if (!parsed) return invalid(parsed.error());
    // bool_value() compares with "true" exactly, so an accepted spelling such as "T" must be
    // stored as "true".
    value_ = *parsed ? "true" : "false";
  } else if (type_ == FlagType::kInt) {
    auto parsed = ParseInt(value);
    if (!parsed) return invalid(parsed.error());
    // Stores the number written back as text, so "+7" and "007" both become "7".
    value_ = std::to_string(*parsed);
  } else {
    value_ = std::string(value);
  }
  // Reached only by an accepted value, so a failure leaves the value, the mark and the cluster as
  // they were.
  changed_ = true;
  cluster_.clear();
  return base::Ok();
}

// Set clears cluster_, so the word is recorded after it, and only on success.
base::Status Flag::SetFromCluster(std::string_view value, std::string_view word) {
  base::Status set = Set(value);
  if (set) cluster_ = std::string(word);
  return set;
}

Flag& FlagSet::AddText(std::string name, char shorthand, std::string default_value, std::string help) {
  return add(std::make_shared<Flag>(std::move(name), shorthand, false, std::move(default_value), std::move(help)));
}

Flag& FlagSet::AddBool(std::string name, char shorthand, bool default_value, std::string help) {
  return add(std::make_shared<Flag>(std::move(name), shorthand, true, default_value ? "true" : "false",
                                    std::move(help)));
}

Flag& FlagSet::AddInt(std::string name, char shorthand, int64_t default_value, std::string help) {
  return add(std::make_shared<Flag>(std::move(name), shorthand, FlagType::kInt, std::to_string(default_value),
                                    std::move(help)));
}

Flag& FlagSet::add(std::shared_ptr<Flag> flag) {
  // Both checks are asserts and disappear when NDEBUG is defined.
  assert(Lookup(flag->name()) == nullptr && "flag defined twice");
  assert((flag->shorthand() == '\0' || LookupShorthand(flag->shorthand()) == nullptr) && "shorthand defined twice");
  flags_.push_back(std::move(flag));
  // The reference points at the record on the heap, so it stays valid when flags_ grows.
  return *flags_.back();
}

// The order of calls decides a name clash: the flag added first stays and a later one is dropped
// silently.
void FlagSet::AddShared(const std::shared_ptr<Flag>& flag) {
  if (Lookup(flag->name()) != nullptr) return;
  flags_.push_back(flag);
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& flag : flags_) {
    if (flag->name() == name) return flag.get();
  }
  return nullptr;
}

Flag* FlagSet::LookupShorthand(char letter) const {
  // '\0' marks a flag without a shorthand; looking it up would otherwise match the first such
  // flag.
  if (letter == '\0') return nullptr;
  // The first flag to claim a letter keeps it.
  for (const auto& flag : flags_) {
    if (flag->shorthand() == letter) return flag.get();
  }
  return nullptr;
}

std::vector<const Flag*> FlagSet::Sorted() const {
  std::vector<const Flag*> out;
  out.reserve(flags_.size());
  for (const auto& flag : flags_) out.push_back(flag.get());
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name() < b->name(); });
  return out;
}

namespace {

// The letter at the start of `letters` as %q shows it: a character in single
// quotes, or a byte that is not UTF-8 as '\xNN'.
std::string quoteLetter(std::string_view letters, size_t* width) {
  base::DecodedRune d = base::DecodeRune(letters);
  *width = d.width;
  // The width tells a broken byte from a replacement character that was really typed, which takes
  // three bytes in UTF-8.
  if (d.rune == base::kRuneError && d.width == 1) {
    return fmt::format("'\\x{:02x}'", static_cast<unsigned char>(letters[0]));
  }
  return base::QuoteRune(d.rune);
}

using Words = std::vector<std::string>;

// "--name", "--name=value" or "--name value". `next` indexes the word after
// `word` and advances past a value taken from it.
base::Status parseLong(FlagSet& flags, const std::string& word, const Words& args, size_t& next) {
  std::string_view body = std::string_view(word).substr(2);
  // "---json" leaves "-json" and "--=x" leaves "=x"; both are refused before any lookup.
  if (body.empty() || body[0] == '-' || body[0] == '=') {
    return base::Fail("bad flag syntax: " + word);
  }
  size_t eq = body.find('=');
  std::string_view name = body.substr(0, eq);
  Flag* flag = flags.Lookup(name);
  if (flag == nullptr) return base::Fail(fmt::format("unknown flag: --{}", name));
  // Only the first '=' splits, so "--target=a=b" gives "a=b". An empty text after it counts as a
  // value, not as a missing one.
  if (eq != std::string_view::npos) return flag->Set(body.substr(eq + 1));
  if (flag->is_bool()) return flag->Set("true");
  // The next word is taken even if it starts with a dash.
  if (next < args.size()) return flag->Set(args[next++]);
  return base::Fail("flag needs an argument: " + word);
}

// "-abc", "-ldebug", "-l=debug" or "-l debug".
base::Status parseShort(FlagSet& flags, const std::string& word, const Words& args, size_t& next) {
  std::string_view letters = std::string_view(word).substr(1);
  while (!letters.empty()) {
    size_t width = 1;
    // Shorthands are looked up as single ASCII bytes. A byte from 0x80 up skips the lookup, so the
    // error can quote the whole character; the cast matters because char may be signed.
    Flag* flag = static_cast<unsigned char>(letters[0]) < 0x80 ? flags.LookupShorthand(letters[0]) : nullptr;
    if (flag == nullptr) {
      std::string quoted = quoteLetter(letters, &width);
      return base::Fail(fmt::format("unknown shorthand flag: {} in -{}", quoted, letters));
    }
    std::string_view rest = letters.substr(1);
    // Checked before the boolean case so that "-j=false" can switch a flag off.
    if (!rest.empty() && rest[0] == '=') return flag->Set(rest.substr(1));
    if (flag->is_bool()) {
      // In "-jlwarn" this sets j and goes on with "lwarn", where l takes "warn" as its value.
      if (auto set = flag->Set("true"); !set) return set;
      letters = rest;
      continue;
    }
    if (!rest.empty()) return flag->SetFromCluster(rest, word);
    if (next < args.size()) return flag->Set(args[next++]);
    // `letters` starts at the failing letter, so "-jt" is reported as "-t".
    return base::Fail(fmt::format("flag needs an argument: {} in -{}", quoteLetter(letters, &width), letters));
  }
  return base::Ok();
}

}  // namespace

base::Result<std::vector<std::string>> ParseFlags(FlagSet& flags, const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  size_t next = 0;
  while (next < args.size()) {
    const std::string& word = args[next++];
    // An empty word and a lone "-" are positional. The size check also guards the read of word[1]
    // below.
    if (word.size() < 2 || word[0] != '-') {
      positional.push_back(word);
      continue;
    }
    // Must come before the dispatch, because parseLong refuses a bare "--" as bad syntax.
    if (word == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
      break;
    }
    base::Status status = word[1] == '-' ? parseLong(flags, word, args, next) : parseShort(flags, word, args, next);
    if (!status) return std::unexpected(status.error());
  }
  return positional;
}

}  // namespace zembrant::command
