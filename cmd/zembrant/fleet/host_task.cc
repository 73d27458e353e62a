#include "cmd/zembrant/fleet/host_task.h"

#include <fmt/format.h>

#include "pkg/common/base/context.h"
#include "pkg/common/base/text.h"
#include "pkg/common/base/running_clock.h"
#include "proto/portal/client.h"

namespace zembrant::fleet {

namespace {

// Hands the task's outcome to the completion hook, if any, when the task
// ends, whichever way it ends.
class OutcomeReport {
 public:
  OutcomeReport(const HostTaskInputs& inputs, const cloud::Instance& instance, const std::string& address)
      : hook_(inputs.on_done), start_(std::chrono::steady_clock::now()) {
    if (!hook_) return;
    outcome_.host = instance.Name;
    outcome_.address = address;
  }
  ~OutcomeReport() {
    if (!hook_) return;
    outcome_.duration = std::chrono::steady_clock::now() - start_;
    hook_(outcome_);
  }
  OutcomeReport(const OutcomeReport&) = delete;
  OutcomeReport& operator=(const OutcomeReport&) = delete;

  void Failed(const std::string& error) {
    if (hook_) outcome_.error = error;
  }
  void Succeeded(const HostSuccess& success, bool keep_message) {
    if (!hook_) return;
    outcome_.ok = true;
    outcome_.state = success.state_name.empty() ? std::to_string(success.state) : success.state_name;
    outcome_.state_number = success.state;
    if (keep_message) outcome_.message = success.message;
  }

 private:
  const std::function<void(const HostOutcome&)>& hook_;
  const std::chrono::steady_clock::time_point start_;
  HostOutcome outcome_;
};

// An agent bounds the handshake it waits for: when this process was stopped
// while dialling, the agent may have given up on us, which says nothing of
// the host. Such a dial is made again, a few times at most (a machine that
// keeps starving the process is not waited for forever).
constexpr int kMostDialsAcrossStops = 3;

using Dialled = base::Result<std::unique_ptr<rpc::Connection>>;

}  // namespace

pool::Task RunHostTask(cloud::Instance instance, const HostTaskInputs& inputs) {
  const std::string address = instance.GetAddress(inputs.use_private);
  OutcomeReport report(inputs, instance, address);
  log::Entry entry = inputs.logger.WithFields({{"host", instance.Name}, {"address", address}});
  auto fail = [&](const std::string& error) {
    if (inputs.log_lines) entry.Error(error);
    report.Failed(error);
  };

  // Without a host part the dial target would be ":1337", which reaches this
  // machine's own port instead of the instance.
  if (address.empty()) {
    co_await pool::On(inputs.report_on);
    fail(inputs.use_private ? "instance has no private address" : "instance has no public address");
    co_return;
  }
  // Checked before the host is contacted: its answer would have nowhere to go.
  if (inputs.output_dir != nullptr && !OutputDir::SafeName(instance.Name)) {
    co_await pool::On(inputs.report_on);
    fail(fmt::format("host name {} is not a safe file name for --output-dir; host not contacted",
                     base::Quote(instance.Name)));
    co_return;
  }
  auto written = [&](std::string_view text) {
    return inputs.output_dir != nullptr ? inputs.output_dir->Write(instance.Name, text) : base::Ok();
  };

  const std::string target = fmt::format("{}:{}", address, kAgentPort);
  Dialled connection = base::Fail("");
  for (int attempt = 1;; ++attempt) {
    const auto stopped = base::RunningClock::Stopped();
    connection = co_await pool::Completion<Dialled>([&](fanout::DialDone done) { inputs.dial(target, std::move(done)); });
    if (connection || attempt == kMostDialsAcrossStops || base::RunningClock::Stopped() == stopped) break;
  }
  if (!connection) {
    co_await pool::On(inputs.report_on);
    const std::string error = connection.error().Text();
    base::Status kept = written(error + "\n");
    fail(kept ? error : error + "; " + kept.error().Text());
    co_return;
  }

  portal::PortalClient client(**connection);
  auto ctx = base::Context::WithTimeout(inputs.call_deadline);
  auto outcome = co_await pool::Completion<base::Result<HostSuccess>>(
      [&](ActionCall::Done done) { inputs.action->Call(client, ctx, std::move(done)); });
  co_await pool::On(inputs.report_on);
  if (outcome) {
    if (base::Status kept = written(outcome->message); !kept) {
      fail(kept.error().Text());
    } else {
      if (inputs.log_lines) {
        entry.WithFields({{"state", log::Value::Enum(outcome->state, outcome->state_name)}}).Info(outcome->message);
      }
      report.Succeeded(*outcome, inputs.keep_message);
    }
  } else {
    const std::string error = outcome.error().Text();
    base::Status kept = written(error + "\n");
    fail(kept ? error : error + "; " + kept.error().Text());
  }
  ctx->Cancel();
  (void)(*connection)->Close();
}

}  // namespace zembrant::fleet
