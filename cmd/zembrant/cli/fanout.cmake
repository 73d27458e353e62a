# The fleet commands' fan-out: the actions, the host task, the skeleton both
# handlers share, and the open-file limit. Included by ../CMakeLists.txt.
target_sources(zembrant_cli PRIVATE
  cli/fleet_action.cc
  cli/action_call.cc
  cli/host_task.cc
  cli/fan_out.cc
  cli/fleet_command.cc
  cli/fleet_options.cc
  cli/progress_line.cc
  cli/run_tally.cc
  cli/open_files.cc
  cli/stop_gate.cc)

zembrant_test(fanout_cli_test
  SOURCES cli/fleet_action_test.cc cli/action_call_test.cc cli/host_task_test.cc cli/open_files_test.cc
    cli/host_outcome_test.cc
  LIBS zembrant_cli zembrant_portal_sim)
