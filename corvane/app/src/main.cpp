// The corvane command: runs job files, lists components, prints configurations.
#include "Corvane/App/Commands.h"

#ifdef CORVANE_WITH_MPI
#include "Corvane/App/MpiWorld.h"
#endif

#include <iostream>
#include <sstream>

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
#ifdef CORVANE_WITH_MPI
    if (Corvane::App::launched_as_rank()) {
        Corvane::App::MpiWorld world(&argc, &argv);
        if (world.size() > 1) {
            // Rank 0 speaks for the job: the others' messages would repeat it.
            std::ostringstream unheard_out, unheard_err;
            const bool first = world.rank() == 0;
            return Corvane::App::corvane_main(args, first ? std::cout : unheard_out, first ? std::cerr : unheard_err,
                                              &world);
        }
        return Corvane::App::corvane_main(args, std::cout, std::cerr);
    }
#endif
    return Corvane::App::corvane_main(args, std::cout, std::cerr);
}
