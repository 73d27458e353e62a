/*
 * Hands control to Execute and exits with 0 once it returns.
 */
#include "cmd/zembrant/cli/root.h"

int main() {
  zembrant::cli::Execute();
  return 0;
}
