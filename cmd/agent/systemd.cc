#include "cmd/agent/systemd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>
#include <systemd/sd-bus.h>

namespace zembrant::agent {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";
// With the default call bound of 8 s this stays inside the client's default 10 s.
constexpr std::chrono::milliseconds kOutcomeGrace{300};

const char* verb(ServiceAction a) {
  switch (a) {
    case ServiceAction::kStart: return "start";
    case ServiceAction::kStop: return "stop";
    case ServiceAction::kRestart: return "restart";
  }
  return "?";
}
const char* method(ServiceAction a) {
  switch (a) {
    case ServiceAction::kStart: return "StartUnit";
    case ServiceAction::kStop: return "StopUnit";
    case ServiceAction::kRestart: return "RestartUnit";
  }
  return "?";
}

uint64_t remainingUsec(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  return left > 1 ? static_cast<uint64_t>(left) : 1;
}

// Errors that mean there is no systemd to talk to, rather than a fault of
// the unit.
bool isNoSystemd(const sd_bus_error& e) {
  return sd_bus_error_has_name(&e, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
         sd_bus_error_has_name(&e, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
}

std::string busErrorText(const sd_bus_error& e, int r) {
  if (e.message != nullptr && *e.message != '\0') return e.message;
  if (e.name != nullptr) return e.name;
  return std::strerror(-r);
}

struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
};

class Bus {
 public:
  ~Bus() {
    sd_bus_slot_unref(slot_);
    sd_bus_flush_close_unref(bus_);
  }

  base::Status Open(Clock::time_point deadline) {
    deadline_ = deadline;
    int r = sd_bus_open_system(&bus_);
    if (r < 0) {
      return base::Fail(fmt::format("systemd is not available: cannot connect to the system bus: {}",
                                    std::strerror(-r)));
    }
    sd_bus_set_method_call_timeout(bus_, remainingUsec(deadline));
    return base::Ok();
  }

  // Calls a manager method; `reply` receives the answer.
  base::Status CallManager(const char* name, sd_bus_message** reply, const char* types, const char* a,
                           const char* b, const std::string& unit) {
    BusError err;
    int r = types == nullptr ? sd_bus_call_method(bus_, kDestination, kManagerPath, kManager, name, &err.e, reply, "")
            : b == nullptr   ? sd_bus_call_method(bus_, kDestination, kManagerPath, kManager, name, &err.e, reply,
                                                  types, a)
                             : sd_bus_call_method(bus_, kDestination, kManagerPath, kManager, name, &err.e, reply,
                                                  types, a, b);
    if (r < 0) return fail(err.e, r, unit);
    return base::Ok();
  }

  base::Result<std::string> UnitPath(const std::string& unit) {
    sd_bus_message* reply = nullptr;
    if (auto s = CallManager("LoadUnit", &reply, "s", unit.c_str(), nullptr, unit); !s) return base::Fail(s.error());
    const char* path = nullptr;
    int r = sd_bus_message_read(reply, "o", &path);
    std::string out = r >= 0 && path != nullptr ? path : "";
    sd_bus_message_unref(reply);
    if (out.empty()) return base::Fail(unit + ": systemd gave no unit object");
    return out;
  }

  base::Result<std::string> StringProperty(const std::string& path, const char* name, const std::string& unit) {
    BusError err;
    char* value = nullptr;
    sd_bus_set_method_call_timeout(bus_, remainingUsec(deadline_));
    int r = sd_bus_get_property_string(bus_, kDestination, path.c_str(), kUnit, name, &err.e, &value);
    if (r < 0) return base::Fail(fail(err.e, r, unit).error());
    std::string out = value != nullptr ? value : "";
    free(value);  // NOLINT: sd-bus hands out malloc'd strings
    return out;
  }

  uint64_t ActiveEnterTimestamp(const std::string& path) {
    BusError err;
    uint64_t value = 0;
    if (sd_bus_get_property_trivial(bus_, kDestination, path.c_str(), kUnit, "ActiveEnterTimestampMonotonic", &err.e,
                                    't', &value) < 0) {
      return 0;
    }
    return value;
  }

  base::Result<UnitStatus> Status(const std::string& path, const std::string& unit) {
    UnitStatus s;
    auto load = StringProperty(path, "LoadState", unit);
    if (!load) return base::Fail(load.error());
    auto active = StringProperty(path, "ActiveState", unit);
    if (!active) return base::Fail(active.error());
    auto sub = StringProperty(path, "SubState", unit);
    if (!sub) return base::Fail(sub.error());
    return UnitStatus{*load, *active, *sub};
  }

  // Listens for the end of jobs; must be in place before the job is made.
  base::Status WatchJobs(const std::string& unit) {
    // Subscribe asks systemd to send its signals at all; a bus that refuses
    // it (an older manager) may still send them.
    sd_bus_message* reply = nullptr;
    (void)CallManager("Subscribe", &reply, nullptr, nullptr, nullptr, unit);
    sd_bus_message_unref(reply);
    int r = sd_bus_match_signal(bus_, &slot_, kDestination, kManagerPath, kManager, "JobRemoved", onJobRemoved, this);
    if (r < 0) return base::Fail(fmt::format("{}: cannot watch systemd's jobs: {}", unit, std::strerror(-r)));
    return base::Ok();
  }

  // Waits for `job` to be removed; its result ("done", "failed", ...), or
  // empty when the deadline came first.
  base::Result<std::string> WaitJob(const std::string& job) {
    for (;;) {
      if (auto it = removed_.find(job); it != removed_.end()) return results_[job];
      if (Clock::now() >= deadline_) return std::string();
      int r = sd_bus_process(bus_, nullptr);
      if (r < 0) return base::Fail(fmt::format("the system bus failed: {}", std::strerror(-r)));
      if (r > 0) continue;
      r = sd_bus_wait(bus_, remainingUsec(deadline_));
      if (r < 0 && r != -EINTR) return base::Fail(fmt::format("the system bus failed: {}", std::strerror(-r)));
    }
  }

  void ExtendDeadline(Clock::time_point at_least) { deadline_ = std::max(deadline_, at_least); }

 private:
  static int onJobRemoved(sd_bus_message* m, void* self, sd_bus_error*) {
    uint32_t id = 0;
    const char *job = nullptr, *unit = nullptr, *result = nullptr;
    if (sd_bus_message_read(m, "uoss", &id, &job, &unit, &result) < 0 || job == nullptr) return 0;
    auto* bus = static_cast<Bus*>(self);
    bus->removed_.insert(job);
    bus->results_[job] = result != nullptr ? result : "";
    return 0;
  }

  base::Status fail(const sd_bus_error& e, int r, const std::string& unit) const {
    if (isNoSystemd(e)) return base::Fail("systemd is not available: it is not on the system bus");
    // An error reply names its error; a bare errno is the bus itself failing.
    if (sd_bus_error_is_set(&e)) return base::Fail(unit + ": " + busErrorText(e, r));
    if (r == -ETIMEDOUT) return base::Fail(unit + ": systemd did not answer in time");
    if (r == -ECONNRESET || r == -ENOTCONN || r == -ECONNREFUSED || r == -ENOENT) {
      return base::Fail(fmt::format("systemd is not available: the system bus failed: {}", std::strerror(-r)));
    }
    return base::Fail(unit + ": " + busErrorText(e, r));
  }

  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  Clock::time_point deadline_;
  std::set<std::string> removed_;
  std::map<std::string, std::string> results_;
};

std::string describe(const UnitStatus& s) { return s.active_state + " (" + s.sub_state + ")"; }

}  // namespace

base::Result<UnitStatus> GetUnitStatus(const std::string& unit, Clock::time_point deadline) {
  Bus bus;
  if (auto s = bus.Open(deadline); !s) return base::Fail(s.error());
  auto path = bus.UnitPath(unit);
  if (!path) return base::Fail(path.error());
  return bus.Status(*path, unit);
}

base::Result<ActionResult> RunServiceAction(ServiceAction action, const std::string& unit,
                                            Clock::time_point deadline) {
  Bus bus;
  if (auto s = bus.Open(deadline); !s) return base::Fail(s.error());
  auto path = bus.UnitPath(unit);
  if (!path) return base::Fail(path.error());
  auto before = bus.Status(*path, unit);
  if (!before) return base::Fail(before.error());
  uint64_t entered_before = bus.ActiveEnterTimestamp(*path);
  if (auto s = bus.WatchJobs(unit); !s) return base::Fail(s.error());

  sd_bus_message* reply = nullptr;
  if (auto s = bus.CallManager(method(action), &reply, "ss", unit.c_str(), "replace", unit); !s) {
    return base::Fail(s.error());
  }
  const char* job_path = nullptr;
  int r = sd_bus_message_read(reply, "o", &job_path);
  std::string job = r >= 0 && job_path != nullptr ? job_path : "";
  sd_bus_message_unref(reply);
  if (job.empty()) return base::Fail(unit + ": systemd gave no job for the " + verb(action));

  auto result = bus.WaitJob(job);
  if (!result) return base::Fail(result.error());
  if (result->empty()) {
    return base::Fail(fmt::format("{}: the {} job did not finish in time; systemd carries on with it ({})", unit,
                                  verb(action), job));
  }
  // A job that ended just before the bound still gets its outcome read.
  bus.ExtendDeadline(Clock::now() + kOutcomeGrace);
  auto after = bus.Status(*path, unit);
  if (!after) return base::Fail(after.error());
  if (*result != "done") {
    return base::Fail(fmt::format("{}: the {} job ended with result {:?}; the unit is {}", unit, verb(action),
                                  *result, describe(*after)));
  }
  uint64_t entered_after = bus.ActiveEnterTimestamp(*path);
  ActionResult out;
  out.changed = before->active_state != after->active_state ||
                (action == ServiceAction::kRestart && entered_after != entered_before) ||
                (action == ServiceAction::kRestart && entered_after == 0);
  switch (action) {
    case ServiceAction::kStart:
      out.message = out.changed ? unit + " started: " + describe(*after) : unit + " was already " + describe(*after);
      break;
    case ServiceAction::kStop:
      out.message = out.changed ? unit + " stopped: " + describe(*after) : unit + " was not running: " + describe(*after);
      break;
    case ServiceAction::kRestart:
      out.message = unit + " restarted: " + describe(*after);
      break;
  }
  return out;
}

}  // namespace zembrant::agent
