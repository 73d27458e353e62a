/*
 * Builds the built-in help command, whose handler looks up the words after `help` in the command
 * tree. A match has its help shown; otherwise a message and the root's usage go to the error
 * output. Both paths return success.
 */
#include "pkg/common/base/text.h"
#include "pkg/common/command/dispatch.h"

namespace zembrant::command::internal {

std::unique_ptr<Command> NewHelpCommand(std::string_view root_name) {
  return std::make_unique<Command>(CommandDefinition{
      .use = "help [command]",
      .short_description = "Help about any command",
      .long_description = "Help provides help for any command in the application.\nSimply type " +
                          std::string(root_name) + " help [path to command] for full details.",
      // An unknown topic is reported, not failed.
      .handler =
          [](Command& cmd, const std::vector<std::string>& args) -> base::Status {
            // Topics are paths from the root, so the search starts there and not at the help
            // command.
            Command& root = cmd.Root();
            auto found = FindOrFail(root, args);
            if (!found) {
              cmd.PrintError("Unknown help topic " + base::BackquoteList(args) + "\n");
              cmd.PrintError(UsageText(root));
              return base::Ok();
            }
            // Added before the text is built, so that the flag can appear in it.
            found->cmd->AddHelpFlag();
            ShowHelp(*found->cmd);
            return base::Ok();
          },
  });
}

}  // namespace zembrant::command::internal
