// The subcommands of the corvane program, callable from tests.
#ifndef CORVANE_APP_COMMANDS_H
#define CORVANE_APP_COMMANDS_H

#include <iosfwd>
#include <string>
#include <vector>

namespace Corvane::App {

    // Run "corvane ARGS..." (args without the program name): the exit code.
    // Results go to out, messages and progress to err.
    int corvane_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace Corvane::App

#endif
