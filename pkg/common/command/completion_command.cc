#include <fmt/format.h>

#include "pkg/common/command/completion_scripts.h"
#include "pkg/common/command/dispatch.h"

namespace zembrant::command::internal {
namespace {

// The views point at string literals, so a row can be used for the whole run of the program.
struct Shell {
  std::string_view name;
  std::string (*script)(std::string_view program, bool descriptions);
  // How to load the script now and for every new shell; {0} is the program.
  std::string_view help;
};

constexpr Shell kShells[] = {
    {"bash", BashScript,
     "Generate the autocompletion script for the bash shell.\n"
     "\n"
     "To load completions in your current shell session:\n"
     "\n"
     "\tsource <({0} completion bash)\n"
     "\n"
     "To load completions for every new session, add that line to ~/.bashrc, or\n"
     "write the script where the bash-completion package (apt install\n"
     "bash-completion) looks for it:\n"
     "\n"
     "\tmkdir -p ~/.local/share/bash-completion/completions\n"
     "\t{0} completion bash > ~/.local/share/bash-completion/completions/{0}\n"
     "\n"
     "You will need to start a new shell for this setup to take effect.\n"},
    {"zsh", ZshScript,
     "Generate the autocompletion script for the zsh shell.\n"
     "\n"
     "If shell completion is not already enabled in your environment you will need\n"
     "to enable it. You can execute the following once:\n"
     "\n"
     "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n"
     "\n"
     "To load completions in your current shell session:\n"
     "\n"
     "\tsource <({0} completion zsh)\n"
     "\n"
     "To load completions for every new session, write the script as _{0} into a\n"
     "directory of your fpath, for example:\n"
     "\n"
     "\tmkdir -p ~/.zsh/completions\n"
     "\t{0} completion zsh > ~/.zsh/completions/_{0}\n"
     "\n"
     "and add that directory to fpath in ~/.zshrc, before compinit runs:\n"
     "\n"
     "\tfpath=(~/.zsh/completions $fpath)\n"
     "\n"
     "You will need to start a new shell for this setup to take effect.\n"},
    {"fish", FishScript,
     "Generate the autocompletion script for the fish shell.\n"
     "\n"
     "To load completions in your current shell session:\n"
     "\n"
     "\t{0} completion fish | source\n"
     "\n"
     "To load completions for every new session, execute once:\n"
     "\n"
     "\tmkdir -p ~/.config/fish/completions\n"
     "\t{0} completion fish > ~/.config/fish/completions/{0}.fish\n"
     "\n"
     "You will need to start a new shell for this setup to take effect.\n"},
    {"powershell", PowerShellScript,
     "Generate the autocompletion script for powershell.\n"
     "\n"
     "To load completions in your current shell session:\n"
     "\n"
     "\t{0} completion powershell | Out-String | Invoke-Expression\n"
     "\n"
     "To load completions for every new session, add the output of the above command\n"
     "to your powershell profile.\n"},
};

}  // namespace

std::unique_ptr<Command> NewCompletionCommand(std::string_view root_name) {
  auto completion = std::make_unique<Command>(CommandDefinition{
      .use = "completion",
      .short_description = "Generate the autocompletion script for the specified shell",
      .long_description = fmt::format(
          "Generate the autocompletion script for {} for the specified shell.\n"
          "See each sub-command's help for details on how to use the generated script.\n",
          root_name),
  });
  for (const Shell& shell : kShells) {
    auto script = shell.script;
    Command& cmd = completion->AddCommand(std::make_unique<Command>(CommandDefinition{
        .use = std::string(shell.name),
        .short_description = fmt::format("Generate the autocompletion script for {}", shell.name),
        .long_description = fmt::format(fmt::runtime(shell.help), root_name),
        .args = NoPositionalArgs(),
        .handler = [script](Command& cmd, const std::vector<std::string>&) -> base::Status {
          const Flag* no_desc = cmd.LookupFlag("no-descriptions");
          bool descriptions = no_desc == nullptr || !no_desc->bool_value();
          cmd.Print(script(cmd.Root().Name(), descriptions));
          return base::Ok();
        },
        .flags_in_use_line = shell.name != "bash",
    }));
    cmd.Flags().AddBool("no-descriptions", '\0', false, "disable completion descriptions");
  }
  return completion;
}

}  // namespace zembrant::command::internal
