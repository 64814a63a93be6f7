// The corvane command: runs job files, lists components, prints configurations.
#include "Corvane/App/Commands.h"

#include <iostream>

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    return Corvane::App::corvane_main(args, std::cout, std::cerr);
}
