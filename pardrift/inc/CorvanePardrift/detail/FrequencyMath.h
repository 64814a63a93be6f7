// Per-element arithmetic of the device convolution kernels, callable from
// host tests.
#ifndef CORVANEPARDRIFT_DETAIL_FREQUENCYMATH_H
#define CORVANEPARDRIFT_DETAIL_FREQUENCYMATH_H

#include <Kokkos_Complex.hpp>
#include <Kokkos_Core.hpp>

namespace Corvane::Pardrift::detail {

    // The plain complex product (ac - bd, ad + bc).
    KOKKOS_INLINE_FUNCTION Kokkos::complex<float> spectrum_product(Kokkos::complex<float> a, Kokkos::complex<float> b)
    {
        return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
    }

    // The share of an impact bin's charge that group `group` receives when
    // the bin's lower bounding position belongs to group_lo and takes
    // `weight` of it, and its upper one to group_hi and takes the rest; both
    // shares when both positions route to the group.
    KOKKOS_INLINE_FUNCTION double group_share(int group, int group_lo, int group_hi, double weight)
    {
        return (group_lo == group ? weight : 0.0) + (group_hi == group ? 1.0 - weight : 0.0);
    }

    // The slot (0 ... 2 pad) of the response offset that row `row` of an
    // nwires-row response matrix holds, offsets -pad ... +pad in slot order,
    // or -1 for a row no offset reaches: row d holds offset d and row
    // nwires + d offset -d, so the wire dimension convolves circularly.
    // Needs nwires > 2 pad, so that no two offsets share a row.
    KOKKOS_INLINE_FUNCTION int response_slot_of_row(int row, int nwires, int pad)
    {
        if (row <= pad) {
            return pad + row;
        }
        if (row >= nwires - pad) {
            return pad + row - nwires;
        }
        return -1;
    }

}  // namespace Corvane::Pardrift::detail

#endif
