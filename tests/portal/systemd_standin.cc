// systemd-standin: a small stand-in for systemd's manager on a private
// D-Bus bus, for the agent's service tests. It owns org.freedesktop.systemd1
// and serves the few methods and properties the agent uses. Units, by name:
//
//   nginx.service     loaded, inactive; jobs succeed after 50 ms
//   running.service   loaded, active; jobs succeed after 50 ms
//   broken.service    loaded, inactive; a start job fails (the unit ends failed)
//   slow.service      loaded, inactive; a job never ends
//   anything else     not-found; jobs are refused with NoSuchUnit
//
// Every method call is written to standard output as one line ("StartUnit
// nginx.service replace"); "ready" is written once the name is owned.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

namespace {

constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";

// Entries live in g_units behind unique_ptr and are not erased, so their addresses stay fixed. The
// bus vtables and pending jobs hold raw pointers to them.
struct Unit {
  std::string name;
  std::string path;
  std::string load = "loaded";
  std::string active = "inactive";
  std::string sub = "dead";
  // 0 until the unit first becomes active; a later stop or failure leaves the last value in place.
  uint64_t entered = 0;
  sd_bus_slot* slot = nullptr;
};

sd_bus* g_bus = nullptr;
sd_event* g_event = nullptr;
std::map<std::string, std::unique_ptr<Unit>> g_units;
uint32_t g_next_job = 1;
// A counter rather than a time: each activation takes the next value, so a restart shows as a
// changed timestamp. The first activation gets 1000, the second 1001.
uint64_t g_clock = 1000;

// Serves three properties through one getter; userdata is the Unit registered in unitFor. A
// property name that is neither of the first two yields the sub state, so a further string
// property needs its own branch.
int getString(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
              sd_bus_error*) {
  auto* u = static_cast<Unit*>(userdata);
  const std::string& v = std::strcmp(property, "LoadState") == 0     ? u->load
                         : std::strcmp(property, "ActiveState") == 0 ? u->active
                                                                     : u->sub;
  return sd_bus_message_append(reply, "s", v.c_str());
}

int getEntered(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
               sd_bus_error*) {
  return sd_bus_message_append(reply, "t", static_cast<Unit*>(userdata)->entered);
}

const sd_bus_vtable kUnitVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("LoadState", "s", getString, 0, 0),
    SD_BUS_PROPERTY("ActiveState", "s", getString, 0, 0),
    SD_BUS_PROPERTY("SubState", "s", getString, 0, 0),
    SD_BUS_PROPERTY("ActiveEnterTimestampMonotonic", "t", getEntered, 0, 0),
    SD_BUS_VTABLE_END};

// Creates the unit and its bus object on first use; later calls return the same object with the
// state earlier jobs left. Unknown names get an entry too, marked not-found.
Unit* unitFor(const std::string& name) {
  auto& slot = g_units[name];
  if (!slot) {
    slot = std::make_unique<Unit>();
    slot->name = name;
    char* path = nullptr;
    // Escapes characters that an object path may not hold: nginx.service ends as nginx_2eservice.
    // The result is malloc'd, hence the free below.
    sd_bus_path_encode("/org/freedesktop/systemd1/unit", name.c_str(), &path);
    slot->path = path;
    free(path);
    if (name == "running.service") {
      slot->active = "active";
      slot->sub = "running";
      slot->entered = g_clock++;
    } else if (name != "nginx.service" && name != "broken.service" && name != "slow.service") {
      slot->load = "not-found";
    }
    sd_bus_add_object_vtable(g_bus, &slot->slot, slot->path.c_str(), kUnitInterface, kUnitVtable, slot.get());
  }
  return slot.get();
}

// Heap-allocated by unitJob and handed to the timer as userdata; finishJob takes ownership back.
struct Job {
  uint32_t id;
  std::string path;
  Unit* unit;
  std::string verb;
};

int finishJob(sd_event_source* source, uint64_t, void* userdata) {
  std::unique_ptr<Job> job(static_cast<Job*>(userdata));
  Unit* u = job->unit;
  std::string result = "done";
  // A start or restart of broken.service fails, while a stop takes the next branch and turns a
  // failed unit back to inactive.
  if (u->name == "broken.service" && job->verb != "StopUnit") {
    u->active = "failed";
    u->sub = "failed";
    result = "failed";
  } else if (job->verb == "StopUnit") {
    u->active = "inactive";
    u->sub = "dead";
  } else if (job->verb == "RestartUnit" || u->active != "active") {
    u->active = "active";
    u->sub = "running";
    u->entered = g_clock++;
  }
  // Sent after the state change, so a client that reads the properties on this signal sees the
  // job's outcome.
  sd_bus_emit_signal(g_bus, kManagerPath, kManager, "JobRemoved", "uoss", job->id, job->path.c_str(),
                     u->name.c_str(), result.c_str());
  sd_event_source_unref(source);
  return 0;
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  // Output to a pipe is block-buffered; without the flush a reader waiting for "ready" or a call
  // line would not get it in time.
  std::fflush(stdout);
}

// Handles both LoadUnit and GetUnit, told apart by the member name. For an unknown unit LoadUnit
// still returns a path, whose LoadState reads not-found, while GetUnit answers with an error.
int loadUnit(sd_bus_message* m, void*, sd_bus_error*) {
  const char* name = nullptr;
  if (sd_bus_message_read(m, "s", &name) < 0) return -EINVAL;
  say(std::string(sd_bus_message_get_member(m)) + " " + name);
  Unit* u = unitFor(name);
  if (std::strcmp(sd_bus_message_get_member(m), "GetUnit") == 0 && u->load == "not-found") {
    return sd_bus_reply_method_errorf(m, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not loaded.", name);
  }
  return sd_bus_reply_method_return(m, "o", u->path.c_str());
}

int unitJob(sd_bus_message* m, void*, sd_bus_error*) {
  const char *name = nullptr, *mode = nullptr;
  if (sd_bus_message_read(m, "ss", &name, &mode) < 0) return -EINVAL;
  std::string verb = sd_bus_message_get_member(m);
  say(verb + " " + name + " " + mode);
  Unit* u = unitFor(name);
  // Refused before a job is made, so no job number is used up.
  if (u->load == "not-found") {
    return sd_bus_reply_method_errorf(m, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not found.", name);
  }
  auto* job = new Job{g_next_job++, "", u, verb};
  job->path = "/org/freedesktop/systemd1/job/" + std::to_string(job->id);
  // The reply goes out before the timer is armed, so the client learns the job's path before the
  // JobRemoved that names it.
  int r = sd_bus_reply_method_return(m, "o", job->path.c_str());
  if (u->name == "slow.service") {
    delete job;  // never finishes
    return r;
  }
  sd_event_source* source = nullptr;
  // The delay is in microseconds: 50 * 1000 is 50 ms.
  sd_event_add_time_relative(g_event, &source, CLOCK_MONOTONIC, 50 * 1000, 0, finishJob, job);
  return r;
}

int subscribe(sd_bus_message* m, void*, sd_bus_error*) {
  say("Subscribe");
  return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("LoadUnit", "s", "o", loadUnit, 0),
    SD_BUS_METHOD("GetUnit", "s", "o", loadUnit, 0),
    SD_BUS_METHOD("StartUnit", "ss", "o", unitJob, 0),
    SD_BUS_METHOD("StopUnit", "ss", "o", unitJob, 0),
    SD_BUS_METHOD("RestartUnit", "ss", "o", unitJob, 0),
    SD_BUS_METHOD("Subscribe", "", "", subscribe, 0),
    SD_BUS_SIGNAL("JobRemoved", "uoss", 0),
    SD_BUS_VTABLE_END};

}  // namespace

int main() {
  if (sd_event_default(&g_event) < 0 || sd_bus_open_system(&g_bus) < 0) {
    std::fprintf(stderr, "systemd-standin: cannot connect to the bus named by DBUS_SYSTEM_BUS_ADDRESS\n");
    return 1;
  }
  // The manager object is registered before the name is requested, so a client that sees the name
  // owned can call it at once.
  sd_bus_add_object_vtable(g_bus, nullptr, kManagerPath, kManager, kManagerVtable, nullptr);
  if (int r = sd_bus_request_name(g_bus, "org.freedesktop.systemd1", 0); r < 0) {
    std::fprintf(stderr, "systemd-standin: cannot own org.freedesktop.systemd1: %s\n", std::strerror(-r));
    return 1;
  }
  // Lets the event loop dispatch bus messages along with the job timers.
  sd_bus_attach_event(g_bus, g_event, 0);
  say("ready");
  return sd_event_loop(g_event) < 0 ? 1 : 0;
}
