#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "cmd/zembrant/fleet/host_task.h"
#include "pkg/common/log/log.h"

namespace zembrant::fleet {

// Host names in byte order with runs of consecutive numbered names folded
// into ranges: "db-1,web-[001-040,042]". Names end in the numbers that are
// folded; a zero-padded number folds only with numbers of its own width.
std::string FoldHostNames(std::vector<std::string> names);

// The outcomes of a --group run, by distinct outcome: the state and message
// of an answer, or the error text. Add is called from many host tasks at
// once.
class HostGroups {
 public:
  void Add(const HostOutcome& outcome);

  // Once every task has ended: one entry per outcome, most hosts first, at
  // info for answers (with "state") and at error for failures. In text the
  // message is a header line with the count and the folded hosts, then the
  // text; in JSON it is the text, with the fields "count" and "hosts" (every
  // host, in byte order).
  void Log(const log::Entry& logger, bool json) const;

 private:
  // ok, state number, state name, text.
  using Key = std::tuple<bool, int64_t, std::string, std::string>;

  mutable std::mutex mu_;
  std::map<Key, std::vector<std::string>> hosts_;  // guarded by mu_
};

}  // namespace zembrant::fleet
