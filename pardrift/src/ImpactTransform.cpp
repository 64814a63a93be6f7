#include "CorvanePardrift/ImpactTransform.h"
#include "CorvanePardrift/BinnedDiffusion_transform.h"
#include "CorvanePardrift/detail/ChargePacking.h"
#include "CorvanePardrift/detail/HostLoops.h"
#include "CorvanePardrift/detail/ResponseTransformCache.h"

#include "Corvane/Util/Exceptions.h"
#include "Corvane/Util/FFTLength.h"

#include <fmt/format.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <mutex>
#include <sstream>
#include <tuple>
#include <vector>

namespace Corvane::Pardrift {

    double g_get_charge_vec_time = 0.0;

    namespace {

        // The response's own time samples from tick 0, cut or extended with
        // zeros to nticks.
        Waveform::realseq_t response_time_samples(const IImpactResponse& resp, int nticks)
        {
            const Waveform::realseq_t rs1_t = Waveform::idft(resp.spectrum());
            Waveform::realseq_t rs1_reduced(nticks, 0.0f);
            const std::size_t nkeep = std::min(rs1_reduced.size(), rs1_t.size());
            std::copy(rs1_t.begin(), rs1_t.begin() + nkeep, rs1_reduced.begin());
            return rs1_reduced;
        }

        // The group's time response at one wire offset, as a row of nT
        // frequency bins: the response's own time samples from column 0, cut
        // or extended with zeros to nT, transformed back to frequency.
        Waveform::compseq_t response_row(const IImpactResponse& resp, int nticks)
        {
            return Waveform::dft(response_time_samples(resp, nticks));
        }

        // The (nW, nT) response matrix of one group, transformed along the
        // wires: row d for offset d >= 0, row nW + d for d < 0, so the wire
        // dimension convolves circularly.
        Array::array_xxc make_response_spectrum(const ImpactTransform::response_map_t& map_resp, int num_pad_wire,
                                                int nwires, int nticks)
        {
            Array::array_xxc resp_f_w = Array::array_xxc::Zero(nwires, nticks);
            auto fill_row = [&](int row, int offset) {
                const Waveform::compseq_t row_spectrum = response_row(*map_resp.at(offset), nticks);
                for (int k = 0; k < nticks; ++k) {
                    resp_f_w(row, k) = row_spectrum[k];
                }
            };
            fill_row(0, 0);
            for (int irow = 0; irow < num_pad_wire; ++irow) {
                fill_row(irow + 1, irow + 1);
                fill_row(nwires - 1 - irow, -(irow + 1));
            }
            return Array::dft_cc(resp_f_w, 1);
        }

        using ResponseTransformCache = detail::ResponseTransformCache<Array::array_xxc>;

        ResponseTransformCache& response_cache()
        {
            static ResponseTransformCache cache;
            return cache;
        }

        // The cached response matrix of one group for an nW x nT window.
        ResponseTransformCache::spectrum_ptr response_spectrum(const ImpactTransform::response_map_t& map_resp,
                                                               int num_pad_wire, int nwires, int nticks,
                                                               const void* plane)
        {
            return response_cache().get(
                map_resp, num_pad_wire, nwires, nticks,
                [&]() { return make_response_spectrum(map_resp, num_pad_wire, nwires, nticks); }, plane);
        }

        using cfloat = std::complex<float>;
        using complex_map = Eigen::Map<Array::array_xxc>;
        using float_map = Eigen::Map<Array::array_xxf>;

        // Whole-array passes below run a column per work item: they are
        // memory bound and pay for threads once arrays are large, and a
        // fresh array's pages are then first touched by all threads at once.
        bool pays_for_threads(long size) { return size > (1L << 16); }

        template <class Map>
        void set_zero(Map a)
        {
            detail::host_for(
                "ZeroArray", long(a.cols()), [&](long k) { a.col(k).setZero(); }, detail::Balance::even,
                pays_for_threads(a.size()));
        }

        // For every list, the index of its first entry outside window, or
        // its size: one read-only pass over millions of entries, each list
        // split into runs.
        std::vector<long> first_entries_outside(const std::vector<ImpactTransform::charge_list_t>& lists,
                                                const ImpactTransform::Window& window)
        {
            struct Run {
                std::size_t list;
                long first, last, outside;
            };
            std::vector<Run> runs;
            for (std::size_t l = 0; l < lists.size(); ++l) {
                const long n = long(lists[l].size());
                const long nruns = n > (1L << 16) ? 4L * detail::host_threads() : 1;
                for (long r = 0; r < nruns; ++r) {
                    const auto [first, last] = detail::part_range(n, nruns, r);
                    runs.push_back({l, first, last, n});
                }
            }
            detail::host_for("CheckChargeWindow", long(runs.size()), [&](long r) {
                Run& run = runs[r];
                const auto& list = lists[run.list];
                for (long k = run.first; k < run.last; ++k) {
                    const int w = std::get<0>(list[k]), t = std::get<1>(list[k]);
                    if (w < window.start_ch || w >= window.end_ch || t < window.start_tick || t >= window.end_tick) {
                        run.outside = k;
                        return;
                    }
                }
            });
            std::vector<long> first(lists.size());
            for (std::size_t l = 0; l < lists.size(); ++l) {
                first[l] = long(lists[l].size());
            }
            for (const Run& run : runs) {
                first[run.list] = std::min(first[run.list], run.outside);
            }
            return first;
        }

        // The arrays of one host convolution and its packing buffers. They
        // are kept between calls: a call whose window is no larger than an
        // earlier one's takes no fresh pages, which for a full plane cost
        // more in page faults than a transform. Their alignment is fixed, so
        // the transforms' plans do not depend on where the heap put them.
        struct ConvolutionWorkspace {
            detail::ScratchArray<cfloat> sum;    // all groups, wires in space, ticks in frequency
            detail::ScratchArray<cfloat> pair;   // a mirror pair, then the centre group's spectrum
            detail::ScratchArray<float> centre;  // the centre group's charge
            detail::ChargePacker packer;
        };

        // Workspaces for concurrent calls; one stays for the next call.
        class WorkspacePool {
           public:
            std::unique_ptr<ConvolutionWorkspace> take()
            {
                std::lock_guard<std::mutex> guard(m_lock);
                if (m_idle) {
                    return std::move(m_idle);
                }
                return std::make_unique<ConvolutionWorkspace>();
            }
            void give(std::unique_ptr<ConvolutionWorkspace> ws)
            {
                std::lock_guard<std::mutex> guard(m_lock);
                if (!m_idle) {
                    m_idle = std::move(ws);
                }
            }

           private:
            std::mutex m_lock;
            std::unique_ptr<ConvolutionWorkspace> m_idle;
        };

        WorkspacePool& workspaces()
        {
            static WorkspacePool pool;
            return pool;
        }

        // A workspace held for the length of one call.
        class WorkspaceLease {
           public:
            WorkspaceLease() : m_ws(workspaces().take()) {}
            ~WorkspaceLease() { workspaces().give(std::move(m_ws)); }
            WorkspaceLease(const WorkspaceLease&) = delete;
            WorkspaceLease& operator=(const WorkspaceLease&) = delete;
            ConvolutionWorkspace* operator->() { return m_ws.get(); }

           private:
            std::unique_ptr<ConvolutionWorkspace> m_ws;
        };

        std::string entry_text(const std::tuple<int, int, double>& entry)
        {
            std::stringstream ss;
            ss << "(wire " << std::get<0>(entry) << ", tick " << std::get<1>(entry) << ", charge " << std::get<2>(entry)
               << ")";
            return ss.str();
        }
    }  // namespace

    ImpactTransform::ImpactTransform(IPlaneImpactResponse::pointer pir, BinnedDiffusion_transform& bd)
        : m_pir(std::move(pir)),
          m_bd(bd),
          m_num_group(0),
          m_num_pad_wire(0),
          m_start_ch(0),
          m_end_ch(0),
          m_start_tick(0),
          m_end_tick(0),
          log(Log::logger("sim", true))
    {
    }

    ImpactTransform::~ImpactTransform() = default;

    std::string ImpactTransform::describe(const IPlaneImpactResponse& pir)
    {
        std::stringstream ss;
        ss << "plane response (pitch " << pir.pitch() << " mm, impact spacing " << pir.impact() << " mm, "
           << pir.nwires() << " wires)";
        return ss.str();
    }

    ImpactTransform::ImpactGroups ImpactTransform::impact_groups(const IPlaneImpactResponse& pir)
    {
        ImpactGroups groups;
        const double pitch = pir.pitch();
        const double impact = pir.impact();
        const int nwires = pir.nwires();
        groups.num_group = int(std::round(pitch / impact)) + 1;
        groups.num_pad_wire = int(std::round((nwires - 1) * 0.5));

        for (int i = 0; i < groups.num_group; ++i) {
            // Both edge groups lie just inside the pitch cell, so the lookups
            // below pick the responses of this cell, not of the neighbour's.
            double rel_cen_imp_pos = -pitch / 2 + i * impact;
            rel_cen_imp_pos += (i != groups.num_group - 1) ? 1e-9 : -1e-9;
            groups.vec_impact.push_back(int(std::round(rel_cen_imp_pos / impact)));

            response_map_t map_resp;
            for (int j = 0; j < nwires; ++j) {
                const int offset = j - groups.num_pad_wire;
                const double relpitch = rel_cen_imp_pos - offset * pitch;
                auto resp = pir.closest(relpitch);
                if (!resp) {
                    std::stringstream ss;
                    ss << describe(pir) << " has no response near relative pitch position " << relpitch
                       << " mm (impact group " << i << ", wire offset " << offset
                       << "): the response must cover every impact position of the wires it spans";
                    value_error(ss.str());
                }
                map_resp[offset] = resp;
            }
            groups.vec_map_resp.push_back(std::move(map_resp));
        }
        return groups;
    }

    ImpactTransform::Window ImpactTransform::output_window(std::pair<int, int> impact_range,
                                                           std::pair<int, int> time_range, int num_group,
                                                           int num_pad_wire, int npad_time)
    {
        const double nimp = num_group - 1;
        int start_ch = int(std::floor(impact_range.first / nimp)) - 1;
        int end_ch = int(std::ceil(impact_range.second / nimp)) + 2;
        if ((end_ch - start_ch) % 2 == 1) {
            end_ch += 1;
        }
        const int start_tick = time_range.first - 1;
        int end_tick = time_range.second + 2;
        if ((end_tick - start_tick) % 2 == 1) {
            end_tick += 1;
        }

        // The padding is the same on both sides, so the window keeps the
        // parity of the wire span: take the shortest fast length of that
        // parity, so that the window is itself a fast length.
        const int span = end_ch - start_ch;
        int ntotal_wires = int(fft_best_length(span + 2 * num_pad_wire, true));
        while ((ntotal_wires - span) % 2 != 0) {
            ntotal_wires = int(fft_best_length(std::size_t(ntotal_wires) + 1, true));
        }
        const int npad_wire = (ntotal_wires - span) / 2;
        const int ntotal_ticks = int(fft_best_length(end_tick - start_tick + npad_time, false));

        Window window;
        window.start_ch = start_ch - npad_wire;
        window.end_ch = end_ch + npad_wire;
        window.start_tick = start_tick;
        window.end_tick = start_tick + ntotal_ticks;
        return window;
    }

    void ImpactTransform::make_impact_groups()
    {
        // The groups, charge lists and window belong to the one transform
        // they were made for; a second would add a second set of groups.
        if (!m_vec_impact.empty()) {
            BOOST_THROW_EXCEPTION(
                RuntimeError() << errmsg{"a second transform was asked of the ImpactTransform of " + describe(*m_pir) +
                                         " (an ImpactTransform does one transform: its impact groups and window are "
                                         "those of the first): make a new ImpactTransform for each transform"});
        }
        const Pimpos& pimpos = m_bd.pimpos();
        const double ratio = m_pir->pitch() / m_pir->impact();
        const int nimp = pimpos.nimpbins_per_wire();
        // The charge lists follow the plane's impact positions; the groups
        // follow the response's. They line up only when both count the same
        // whole number of impact spacings per pitch.
        if (!(std::isfinite(ratio) && ratio >= 1 && std::abs(ratio - std::round(ratio)) <= 1e-6 * ratio &&
              int(std::round(ratio)) == nimp)) {
            std::stringstream ss;
            ss << describe(*m_pir) << " does not fit the plane of " << pimpos.region_binning().nbins() << " wires with "
               << nimp << " impact positions per pitch (pitch / impact spacing is " << ratio
               << ", it must be the whole number " << nimp << "): configure a response made for this plane";
            value_error(ss.str());
        }

        ImpactGroups groups = impact_groups(*m_pir);
        m_num_group = groups.num_group;
        m_num_pad_wire = groups.num_pad_wire;
        for (int i = 0; i < groups.num_group; ++i) {
            m_vec_impact.push_back(groups.vec_impact[i]);
            m_vec_map_resp.push_back(std::move(groups.vec_map_resp[i]));
            m_vec_vec_charge.emplace_back();
        }
    }

    void ImpactTransform::make_window()
    {
        const double nsigma = m_bd.get_nsigma();
        const auto impact_range = m_bd.impact_bin_range(nsigma);
        const auto time_range = m_bd.time_bin_range(nsigma);
        const int npad_time = m_pir->closest(0.0)->waveform_length();
        const Window window = output_window(impact_range, time_range, m_num_group, m_num_pad_wire, npad_time);
        m_start_ch = window.start_ch;
        m_end_ch = window.end_ch;
        m_start_tick = window.start_tick;
        m_end_tick = window.end_tick;
    }

    ImpactTransform::WindowHolding ImpactTransform::window_holding(ConvolutionPath path, long nwires, long nticks,
                                                                   int num_group)
    {
        // Every term is a whole number of bytes well below 2^53, so the sums
        // are exact whatever their order.
        const double cells = double(nwires) * double(nticks);
        WindowHolding holding;
        if (path == ConvolutionPath::matrix) {
            // The float charge matrix of about 2 (G - 1) rows a wire, three
            // complex views and one float view of the window.
            holding.charge_matrix = cells * 2.0 * (num_group - 1) * 4;
            holding.arrays = cells * 3 * 8;
            holding.result = cells * 4;
            return holding;
        }
        // Two complex arrays on the vector path; on the device path a
        // complex view per mirror pair and the centre, the first of which
        // becomes the sum. A complex response spectrum per mirror pair and
        // the centre, and the float result, which the device path holds
        // both as a view and on the host.
        const double npairs = double((num_group + 1) / 2);
        holding.arrays = cells * 8 * (path == ConvolutionPath::device ? npairs : 2.0);
        holding.spectra = cells * 8 * npairs;
        holding.result = cells * 4 * (path == ConvolutionPath::device ? 2 : 1);
        return holding;
    }

    double ImpactTransform::window_bytes(ConvolutionPath path, long nwires, long nticks, int num_group)
    {
        return window_holding(path, nwires, nticks, num_group).total();
    }

    ImpactTransform::MatrixRows ImpactTransform::matrix_rows(std::pair<int, int> impact_range, const Window& window,
                                                             int num_group)
    {
        int start_pitch = impact_range.first - 1;
        int end_pitch = impact_range.second + 2;
        if ((end_pitch - start_pitch) % 2 == 1) {
            end_pitch += 1;
        }
        const int ntotal_pitches = int(fft_best_length(std::size_t(window.nwires()) * (num_group - 1), true));
        const int npad_pitch = int(unsigned(ntotal_pitches - (end_pitch - start_pitch)) / 2);
        start_pitch -= npad_pitch;
        end_pitch += npad_pitch;
        return {start_pitch, end_pitch, end_pitch - start_pitch + 2 * npad_pitch};
    }

    void ImpactTransform::check_window_size(ConvolutionPath path) const
    {
        const long nwires = long(m_end_ch) - m_start_ch;
        const long nticks = long(m_end_tick) - m_start_tick;
        const double bytes = window_bytes(path, nwires, nticks, m_num_group);
        if (bytes > m_window_limit) {
            value_error(fmt::format(
                "plane window of {} wires x {} ticks needs {:.1f} GB (the limit is {:.1f} GB) for {}: shorten the "
                "readout (\"readout_time\" over \"tick\" of PardriftDepoTransform) or raise its \"max_window_gb\"",
                nwires, nticks, bytes / 1e9, m_window_limit / 1e9, describe(*m_pir)));
        }
    }

    void ImpactTransform::check_mirror_responses(const std::vector<response_map_t>& responses, int num_pad_wire,
                                                 const std::string& label)
    {
        const int ngroups = int(responses.size());
        if (ngroups % 2 == 0) {
            std::stringstream ss;
            ss << label << " gives " << ngroups
               << " impact groups (the convolution pairs group i with group G - 1 - i around one centre group, so "
                  "it needs an odd number G of groups): use a response with an even number of impact spacings per "
                  "pitch";
            value_error(ss.str());
        }
        const int num_double = (ngroups - 1) / 2;
        for (int g = 0; g <= num_double; ++g) {
            for (int d = -num_pad_wire; d <= num_pad_wire; ++d) {
                auto it = responses[g].find(d);
                if (it == responses[g].end() || !it->second) {
                    std::stringstream ss;
                    ss << label << " has no response for wire offset " << d << " in impact group " << g
                       << " (the host convolution needs every offset from " << -num_pad_wire << " to " << num_pad_wire
                       << ", which an odd number of wires per response provides)"
                       << ": use a response spanning an odd number of wires";
                    value_error(ss.str());
                }
            }
        }
    }

    std::vector<float> ImpactTransform::response_time_rows(const response_map_t& map_resp, int num_pad_wire, int nticks)
    {
        std::vector<float> rows;
        rows.reserve(std::size_t(2 * num_pad_wire + 1) * std::size_t(std::max(nticks, 0)));
        for (int d = -num_pad_wire; d <= num_pad_wire; ++d) {
            const Waveform::realseq_t samples = response_time_samples(*map_resp.at(d), nticks);
            rows.insert(rows.end(), samples.begin(), samples.end());
        }
        return rows;
    }

    Array::array_xxf ImpactTransform::convolve_vector(std::vector<charge_list_t>& charge,
                                                      const std::vector<response_map_t>& responses, int num_pad_wire,
                                                      const Window& window, const std::string& label, const void* plane)
    {
        const int ngroups = int(responses.size());
        if (ngroups % 2 == 0 || int(charge.size()) != ngroups) {
            std::stringstream ss;
            ss << label << " gives " << ngroups << " impact groups and the charge comes in " << charge.size()
               << " lists (the host convolution pairs group i with group G - 1 - i around one centre group, so it "
                  "needs an odd number G of groups and one list per group): use a response with an even number of "
                  "impact spacings per pitch";
            value_error(ss.str());
        }
        const int num_double = (ngroups - 1) / 2;
        check_mirror_responses(responses, num_pad_wire, label);
        const std::vector<long> first_outside_of = first_entries_outside(charge, window);
        for (int g = 0; g < ngroups; ++g) {
            const auto& list = charge[g];
            const long first_outside = first_outside_of[g];
            const long nentries = long(list.size());
            if (first_outside < nentries) {
                const auto& entry = list[first_outside];
                std::stringstream ss;
                ss << "charge entry " << entry_text(entry) << " of impact group " << g
                   << " lies outside the convolution window of wires [" << window.start_ch << ", " << window.end_ch
                   << ") and ticks [" << window.start_tick << ", " << window.end_tick << ") for " << label
                   << " (the window must hold all sampled charge)"
                   << ": the charge lists and the sampling ranges disagree";
                value_error(ss.str());
            }
        }

        const int nW = window.nwires();
        const int nT = window.nticks();
        const long ncells = long(nW) * nT;
        WorkspaceLease ws;
        // The sum of every group's product with its response spectrum, over
        // both axes in frequency: one inverse transform serves all groups.
        complex_map acc_data_f(ws->sum.get(ncells), nW, nT);
        complex_map c_data(ws->pair.get(ncells), nW, nT);
        set_zero(c_data);
        const detail::PackTarget pair_target{reinterpret_cast<float*>(c_data.data()), nW, nT, 2};

        for (int i = 0; i < num_double; ++i) {
            const int ii = 2 * num_double - i;  // the mirror group

            // Group i in the real part, its mirror in the imaginary part with
            // the wire order reversed: the mirror's response at offset -d is
            // group i's at +d, so one pass convolves both.
            const std::vector<detail::PackSource> sources{{&charge[i], -window.start_ch, 1, window.start_tick, 0},
                                                          {&charge[ii], window.end_ch - 1, -1, window.start_tick, 1}};
            ws->packer.pack(pair_target, sources, detail::PackSum::in_float);
            charge_list_t().swap(charge[i]);
            charge_list_t().swap(charge[ii]);

            const auto resp_f_w = response_spectrum(responses[i], num_pad_wire, nW, nT, plane);
            // The product is taken inside the transform's last pass, which
            // leaves c_data zeroed, ready for the next pair.
            Array::dft2_cc_product(c_data.data(), resp_f_w->data(), acc_data_f.data(), nW, nT,
                                   i == 0 ? Array::Accumulate::assign : Array::Accumulate::add);
        }

        {
            const int i = num_double;  // the centre group
            float_map data_t_w(ws->centre.get(ncells), nW, nT);
            set_zero(data_t_w);
            const std::vector<detail::PackSource> sources{{&charge[i], -window.start_ch, 1, window.start_tick, 0}};
            ws->packer.pack({data_t_w.data(), nW, nT, 1}, sources, detail::PackSum::in_double);
            charge_list_t().swap(charge[i]);

            const auto resp_f_w = response_spectrum(responses[i], num_pad_wire, nW, nT, plane);
            // The centre's product is added as the inverse gathers the sum.
            Array::idft2_cc_after_rc_product(acc_data_f.data(), data_t_w.data(), c_data.data(), resp_f_w->data(), nW,
                                             nT, num_double == 0 ? Array::Accumulate::assign : Array::Accumulate::add);
        }

        // The imaginary part holds the mirror groups with their rows reversed.
        Array::array_xxf decon(nW, nT);
        detail::host_for(
            "UnmirrorSum", long(nT),
            [&](long k) { decon.col(k) = acc_data_f.col(k).real() + acc_data_f.col(k).imag().reverse(); },
            detail::Balance::even, pays_for_threads(decon.size()));
        return decon;
    }

    void ImpactTransform::prepare_transform(ConvolutionPath path)
    {
        make_impact_groups();
        // The pairing of the host and device convolutions needs an odd G and
        // responses for every offset up to +pad; refuse before the costly
        // sampling.
        if (path != ConvolutionPath::matrix) {
            check_mirror_pairing();
        }
        // The window follows from the depos' ranges alone, so its size is
        // checked before any sampling allocates.
        make_window();
        check_window_size(path);
    }

    bool ImpactTransform::transform(ConvolutionPath path)
    {
        const double call_start = omp_get_wtime();
        prepare_transform(path);
        switch (path) {
            case ConvolutionPath::vector:
                run_vector(call_start);
                break;
            case ConvolutionPath::matrix:
                run_matrix(call_start);
                break;
            case ConvolutionPath::device:
                run_device(call_start);
                break;
        }
        return true;
    }

    void ImpactTransform::run_vector(double call_start)
    {
        double wstart = omp_get_wtime();
        m_bd.get_charge_vec(m_vec_vec_charge, m_vec_impact);
        add_gathering_time(wstart);
        if (m_timing) {
            m_timing->sampling = omp_get_wtime() - wstart;
            for (const auto& list : m_vec_vec_charge) {
                m_timing->list_entries += list.size();
            }
        }

        wstart = omp_get_wtime();
        m_decon_data = convolve_vector(m_vec_vec_charge, m_vec_map_resp, m_num_pad_wire, window(), describe(*m_pir),
                                       &m_bd.pimpos());
        if (m_timing) {
            m_timing->convolution = omp_get_wtime() - wstart;
        }

        log_summary("transform_vector", "transform_vector: m_decon_data.sum(): ", wstart, call_start);
    }

    void ImpactTransform::run_matrix(double call_start)
    {
        const MatrixRows rows = matrix_rows(m_bd.impact_bin_range(m_bd.get_nsigma()), window(), m_num_group);
        const int start_pitch = rows.start_pitch, end_pitch = rows.end_pitch;
        const int nW = m_end_ch - m_start_ch;
        const int nT = m_end_tick - m_start_tick;

        double wstart = omp_get_wtime();
        KokkosArray::array_xxf f_data = KokkosArray::Zero<KokkosArray::array_xxf>(rows.rows, nT);
        double sampling_start = wstart;
        if (m_timing) {
            Kokkos::fence();
            sampling_start = omp_get_wtime();
            m_timing->zeroing = sampling_start - wstart;
            m_timing->charge_rows = rows.rows;
        }
        m_bd.get_charge_matrix_kokkos(f_data, m_vec_impact, start_pitch, m_start_tick);
        add_gathering_time(wstart);
        if (m_timing) {
            Kokkos::fence();
            m_timing->sampling = omp_get_wtime() - sampling_start;
        }

        wstart = omp_get_wtime();
        log->info("zubo: pitch   {} {} {} {}", start_pitch, end_pitch, f_data.extent(0), f_data.extent(1));
        log->info("zubo: channel {} {} {} {}", m_start_ch, m_end_ch, nW, nT);

        m_decon_data = convolve_matrix(f_data, m_vec_map_resp, window(), describe(*m_pir));
        if (m_timing) {
            m_timing->convolution = omp_get_wtime() - wstart;
        }

        log_summary("transform_matrix", "ImpactTransform::transform_matrix: m_decon_data.sum(): ", wstart, call_start);
    }

    void ImpactTransform::check_mirror_pairing() const
    {
        const int nwires = m_pir->nwires();
        if (m_num_group % 2 == 0 || nwires < 1 || nwires % 2 == 0) {
            std::stringstream ss;
            ss << describe(*m_pir) << " gives " << m_num_group << " impact groups and spans " << nwires
               << " wires (the host convolution needs an odd number of both: it pairs group i with its mirror "
                  "about the wire centre and needs responses for offsets -"
               << m_num_pad_wire << " to +" << m_num_pad_wire
               << "): use a response with an even number of impact spacings per pitch and an odd number of wires";
            value_error(ss.str());
        }
    }

    void ImpactTransform::run_device(double call_start)
    {
        double wstart = omp_get_wtime();
        const DeviceCharge charge = m_bd.sample_device_charge(m_vec_impact);
        add_gathering_time(wstart);
        if (m_timing) {
            Kokkos::fence();
            m_timing->sampling = omp_get_wtime() - wstart;
        }

        wstart = omp_get_wtime();
        m_decon_data =
            convolve_device(charge, m_vec_map_resp, m_num_pad_wire, window(), describe(*m_pir), &m_bd.pimpos());
        if (m_timing) {
            Kokkos::fence();
            m_timing->convolution = omp_get_wtime() - wstart;
        }

        log_summary("transform_device", "ImpactTransform::transform_device: m_decon_data.sum(): ", wstart, call_start);
    }

    void ImpactTransform::add_gathering_time(double since)
    {
        g_get_charge_vec_time += omp_get_wtime() - since;
        log->debug("ImpactTransform::ImpactTransform() : get_charge_vec() Total running time : {}",
                   g_get_charge_vec_time);
    }

    void ImpactTransform::log_summary(const std::string& path, const std::string& sum_prefix, double fft_start,
                                      double call_start) const
    {
        log->debug("ImpactTransform::{}: FFT: {}", path, omp_get_wtime() - fft_start);
        log->debug("ImpactTransform::{}: Total: {}", path, omp_get_wtime() - call_start);
        log->debug("ImpactTransform::{}: # of channels: {} # of ticks: {}", path, m_decon_data.rows(),
                   m_decon_data.cols());
        log->debug("{}{}", sum_prefix, m_decon_data.sum());
    }

    Waveform::realseq_t ImpactTransform::waveform(int iwire) const
    {
        const int nsamples = m_bd.tbins().nbins();
        Waveform::realseq_t wf(std::max(nsamples, 0), 0.0f);
        // The bounds of m_decon_data guard a transform that failed part way.
        if (iwire < m_start_ch || iwire >= m_end_ch || iwire - m_start_ch >= m_decon_data.rows()) {
            return wf;
        }
        const int first = std::max(0, m_start_tick);
        const int last = std::min({nsamples, m_end_tick, m_start_tick + int(m_decon_data.cols())});
        for (int i = first; i < last; ++i) {
            wf[i] = m_decon_data(iwire - m_start_ch, i - m_start_tick);
        }
        return wf;
    }

}  // namespace Corvane::Pardrift
