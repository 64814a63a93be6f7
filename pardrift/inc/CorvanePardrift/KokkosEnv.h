// The component that brings Kokkos up when it is made and down when the job ends.
#ifndef CORVANEPARDRIFT_KOKKOSENV_H
#define CORVANEPARDRIFT_KOKKOSENV_H

#include "CorvanePardrift/Export.h"
#include "Corvane/Iface/ITerminal.h"

namespace Corvane::Pardrift {

    // Construction initialises Kokkos once per process (later instances only
    // print their progress lines); finalize() finalises it. Destruction leaves
    // Kokkos as it is. Progress lines go to standard output, failure
    // diagnostics to standard error.
    class PARDRIFT_EXPORT KokkosEnv : public ITerminal {
       public:
        KokkosEnv();
        ~KokkosEnv() override;

        void finalize() override;

        // True while this component family has Kokkos running.
        static bool kokkos_initialized;
    };

}  // namespace Corvane::Pardrift

#endif
