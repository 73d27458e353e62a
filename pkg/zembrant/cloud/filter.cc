#include "pkg/zembrant/cloud/filter.h"

#include <string>

#include <fmt/format.h>

#include "pkg/common/expression/environment.h"
#include "pkg/common/expression/program.h"
#include "pkg/common/log/log.h"

namespace zembrant::cloud {

namespace {

namespace ex = expression;

// Indices passed to InstanceEnvironment::Field. They follow the order of the AddField calls in
// instanceShape, so a change of order has to be made in both places.
enum Field : uint32_t { kPublicAddress, kPrivateAddress, kName, kLabels };

const ex::Shape& instanceShape() {
  static const ex::Shape shape = [] {
    ex::Shape s;
    s.AddField("PublicAddress", ex::Type::String());
    s.AddField("PrivateAddress", ex::Type::String());
    s.AddField("Name", ex::Type::String());
    s.AddField("Labels", ex::Type::MapOf(ex::Type::String()));
    s.AddMethod("GetAddress", {ex::Type::Bool()}, ex::Type::String());
    return s;
  }();
  return shape;
}

// The labels of the current instance; a missing key reads as "".
class LabelsView final : public ex::MapView {
 public:
  void Reset(const std::map<std::string, std::string>* labels) { labels_ = labels; }

  size_t Size() const override { return labels_->size(); }
  bool Find(std::string_view key, ex::Value& out) const override {
    // The map's comparator takes only strings: reuse one buffer for keys.
    key_.assign(key);
    auto it = labels_->find(key_);
    if (it == labels_->end()) return false;
    out = ex::Value::StringRef(it->second);
    return true;
  }
  // A caller that already holds a std::string searches with it directly, without the copy into
  // key_.
  bool FindKey(const std::string& key, ex::Value& out) const override {
    auto it = labels_->find(key);
    if (it == labels_->end()) return false;
    out = ex::Value::StringRef(it->second);
    return true;
  }
  ex::Value Missing() const override { return ex::Value::StringRef(""); }
  void ForEach(const std::function<bool(std::string_view, const ex::Value&)>& visit) const override {
    for (const auto& [k, v] : *labels_) {
      if (!visit(k, ex::Value::StringRef(v))) return;
    }
  }

 private:
  const std::map<std::string, std::string>* labels_ = nullptr;
  mutable std::string key_;
};

// One instance as the environment of a run; repointed for each instance.
class InstanceEnvironment final : public ex::Environment {
 public:
  void Reset(const Instance* instance) {
    instance_ = instance;
    labels_.Reset(instance ? &instance->Labels : nullptr);
  }

  // Labels takes the default branch, so a field added without its own case would read as the label
  // map.
  ex::Value Field(uint32_t index) const override {
    switch (index) {
      case kPublicAddress: return ex::Value::StringRef(instance_->PublicAddress);
      case kPrivateAddress: return ex::Value::StringRef(instance_->PrivateAddress);
      case kName: return ex::Value::StringRef(instance_->Name);
      default: return ex::Value::MapRef(&labels_);
    }
  }

  // The only method is GetAddress(bool).
  base::Result<ex::Value> Call(uint32_t, std::span<const ex::Value> args) const override {
    // args[0] is present and a bool because the call was checked against the signature in
    // instanceShape at compile time: GetAddress() and GetAddress("x") are compile errors.
    return ex::Value::StringRef(instance_->GetAddress(args[0].AsBool()));
  }

 private:
  const Instance* instance_ = nullptr;
  LabelsView labels_;
};

void noteFailure(TargetFailures& failures, const Instance& instance, const base::Error& error) {
  if (failures.failed == 0) failures.first_reason = error.Text();
  if (failures.failed++ >= kLoggedTargetFailures) return;
  log::Default()
      .WithFields({{"host", instance.Name}, {"reason", error.Text()}})
      .Debug("The target failed on an instance");
}

std::string describeTime(std::chrono::milliseconds time) {
  if (time.count() % 1000 == 0) return fmt::format("{} s", time.count() / 1000);
  return fmt::format("{} ms", time.count());
}

}  // namespace

struct Target::State {
  ex::Program program;
  // Mutable because Selects is const yet repoints it for a run.
  mutable InstanceEnvironment env;
};

// Defined here, where State is complete, since deleting through the unique_ptr needs the full
// type.
Target::Target(std::unique_ptr<State> state) : state_(std::move(state)) {}
Target::Target(Target&&) noexcept = default;
Target& Target::operator=(Target&&) noexcept = default;
Target::~Target() = default;

base::Result<Target> Target::Compile(std::string_view target) {
  auto program = ex::Compile(target, instanceShape(), ex::CompileOptions{.expect = ex::TypeKind::kBool});
  if (!program) return base::Fail(program.error());
  return Target(std::make_unique<State>(State{std::move(*program), {}}));
}

bool Target::Selects(const Instance& instance) const {
  state_->env.Reset(&instance);
  auto result = state_->program.Test(state_->env);
  state_->env.Reset(nullptr);  // nothing of the instance outlives its run
  return result && *result;
}

bool Target::Selects(const Instance& instance, ex::SharedBudget& shared) const {
  auto result = Evaluate(instance, shared);
  return result && *result;
}

base::Result<bool> Target::Evaluate(const Instance& instance, ex::SharedBudget& shared) const {
  state_->env.Reset(&instance);
  auto result = state_->program.Test(state_->env, shared);
  state_->env.Reset(nullptr);
  return result;
}

std::string NoInstancesFound(const TargetFailures& failures) {
  std::string text = "no instances found";
  if (failures.evaluated == 0 || failures.failed < failures.evaluated) return text;
  return text + " (the target failed on every instance: " + failures.first_reason + ")";
}

base::Result<std::vector<Instance>> filter(std::vector<Instance> instances, std::string_view target,
                                           const FilterBudget& budget, TargetFailures* failures) {
  if (target.empty()) return instances;
  auto compiled = Target::Compile(target);
  if (!compiled) return base::Fail(compiled.error());
  ex::SharedBudget shared;
  shared.steps = budget.steps;
  shared.deadline = std::chrono::steady_clock::now() + budget.time;
  TargetFailures counted;
  std::vector<Instance> kept;
  for (Instance& instance : instances) {
    auto evaluated = compiled->Evaluate(instance, shared);
    bool selected = evaluated && *evaluated;
    if (shared.exhausted) {
      if (shared.timed_out) {
        return base::Fail(fmt::format("the target took longer than {} over all instances",
                                      describeTime(budget.time)));
      }
      return base::Fail(fmt::format("the target took more than {} steps over all instances", budget.steps));
    }
    ++counted.evaluated;
    if (!evaluated) noteFailure(counted, instance, evaluated.error());
    if (selected) kept.push_back(std::move(instance));
  }
  if (counted.failed > kLoggedTargetFailures) {
    log::Default()
        .WithFields({{"failed", std::to_string(counted.failed)}, {"logged", std::to_string(kLoggedTargetFailures)}})
        .Debug("The target failed on more instances");
  }
  if (failures != nullptr) *failures = std::move(counted);
  return kept;
}

}  // namespace zembrant::cloud
