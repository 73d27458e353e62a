/*
 * Maps the named state numbers to fixed texts by a switch; other numbers fall through to
 * std::to_string, so 7 gives "7".
 */
#include <string>

#include "proto/portal/messages.h"

namespace zembrant::portal {

std::string StateText(int32_t state) {
  switch (state) {
    case ::portal::UNKNOWN: return "UNKNOWN";
    case ::portal::CHANGED: return "CHANGED";
    case ::portal::UNCHANGED: return "UNCHANGED";
  }
  return std::to_string(state);
}

}  // namespace zembrant::portal
