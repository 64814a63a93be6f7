// The convolution sum of detail/ViewFFT.h from whole 2-D transforms, on the
// default execution space: what every back end can run, and the reference
// that fused implementations are checked against.
#include "CorvanePardrift/detail/FrequencyMath.h"
#include "CorvanePardrift/detail/ViewFFT.h"

#include "Corvane/Util/Exceptions.h"

#include <string>

namespace Corvane::Pardrift::detail {

    namespace {
        using exec_space = KokkosArray::exec_space;
        using cfloat = Kokkos::complex<float>;
        using flat_c = Kokkos::View<cfloat*, exec_space, Kokkos::MemoryTraits<Kokkos::Unmanaged>>;
        // Views the same memory as one line of cells. It holds no reference, so the array must
        // outlive it, and it is right only for views without padding between columns, which
        // check_convolve_sum_views establishes first.
        flat_c flat(const KokkosArray::array_xxc& a) { return flat_c(a.data(), a.size()); }
    }  // namespace

    // Throws ValueError unless inputs and spectra pair up and all views share the shape of out and
    // are contiguous. It runs before any transform, so a refused call leaves the data untouched.
    void check_convolve_sum_views(const std::vector<KokkosArray::array_xxc>& inputs,
                                  const std::vector<KokkosArray::array_xxc>& spectra, const KokkosArray::array_xxc& out)
    {
        const auto shape_of = [](const KokkosArray::array_xxc& v) {
            return std::to_string(v.extent(0)) + " x " + std::to_string(v.extent(1));
        };
        if (inputs.empty() || inputs.size() != spectra.size()) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"a convolution sum needs one spectrum per input and an "
                                                         "input at least: got " +
                                                         std::to_string(inputs.size()) + " inputs and " +
                                                         std::to_string(spectra.size()) + " spectra"});
        }
        const long rows = long(out.extent(0)), cols = long(out.extent(1));
        for (const auto* list : {&inputs, &spectra}) {
            for (const auto& v : *list) {
                if (long(v.extent(0)) != rows || long(v.extent(1)) != cols) {
                    BOOST_THROW_EXCEPTION(ValueError()
                                          << errmsg{"a convolution sum needs views of one shape: " + shape_of(v) +
                                                    " beside an output of " + shape_of(out)});
                }
                // Column j must start at cell j * rows. A 480-row view cut from a 512-row array
                // has stride 512 and is refused, since flat indexing would run into the 32 rows
                // between columns. With a single column the stride does not matter.
                if (cols > 1 && long(v.stride(1)) != rows) {
                    BOOST_THROW_EXCEPTION(ValueError() << errmsg{"a convolution sum needs contiguous views"});
                }
            }
        }
        if (cols > 1 && long(out.stride(1)) != rows) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"a convolution sum needs contiguous views"});
        }
        // Starts at 1 because input 0 is transformed and read before out is written. A later input
        // sharing that memory would be overwritten by the first product before its own transform.
        for (std::size_t i = 1; i < inputs.size(); ++i) {
            if (inputs[i].data() == out.data()) {
                BOOST_THROW_EXCEPTION(ValueError() << errmsg{"a convolution sum may write over its first input "
                                                             "only: input " +
                                                             std::to_string(i) + " is the output"});
            }
        }
    }

    // Transforms each input, sums its products with the matching spectrum in out, and transforms
    // back once. Adding in frequency space is enough because the transform is linear: three inputs
    // take three forward transforms and one inverse, not three of each. The inputs are used as
    // work space and hold their own transforms afterwards, except a first input that is also out,
    // which holds the result.
    void convolve_sum_by_whole_transforms(const std::vector<KokkosArray::array_xxc>& inputs,
                                          const std::vector<KokkosArray::array_xxc>& spectra,
                                          const KokkosArray::array_xxc& out)
    {
        check_convolve_sum_views(inputs, spectra, out);
        // All views have this size and layout, so one index c names the same cell in each of them.
        const long ncells = long(out.size());
        const flat_c out_cells = flat(out);
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            dft2d_inplace(inputs[i]);
            const flat_c in_cells = flat(inputs[i]);
            const flat_c spectrum = flat(spectra[i]);
            if (i == 0) {
                // The first product assigns, so out needs no clearing and its old contents never
                // enter the sum. When out is the first input, each cell is read before it is
                // replaced, and no cell depends on another.
                Kokkos::parallel_for(
                    "MultiplyFirst", Kokkos::RangePolicy<exec_space>(0, ncells),
                    KOKKOS_LAMBDA(const long c) { out_cells(c) = spectrum_product(in_cells(c), spectrum(c)); });
            }
            else {
                Kokkos::parallel_for(
                    "MultiplyAccumulate", Kokkos::RangePolicy<exec_space>(0, ncells),
                    KOKKOS_LAMBDA(const long c) { out_cells(c) += spectrum_product(in_cells(c), spectrum(c)); });
            }
        }
        // The scaling by 1 / (rows cols) belongs to idft2d_inplace, so none is applied here.
        idft2d_inplace(out);
    }

}  // namespace Corvane::Pardrift::detail
