// The subcommands of the corvane program, callable from tests.
#ifndef CORVANE_APP_COMMANDS_H
#define CORVANE_APP_COMMANDS_H

#include <iosfwd>
#include <string>
#include <vector>

namespace Corvane::App {

    class RunWorld;

    // Run "corvane ARGS..." (args without the program name): the exit code.
    // Results go to out, messages and progress to err. With a world of
    // several ranks, "run" shares the job's sets among them; rank 0 alone
    // runs the other commands.
    int corvane_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                     RunWorld* world = nullptr);

}  // namespace Corvane::App

#endif
