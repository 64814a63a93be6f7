/*
 * Turns the depos of one anode face into traces, one wire plane at a time. select_face_depos first
 * keeps the depos inside the face's box; simulate_plane then bins their diffusion over pitch and
 * time, convolves it with the plane's response through ImpactTransform, and reads the resulting
 * waveforms out wire by wire. Channels that sums reports as shared go to sums instead of straight
 * into a trace. The caller's traces and timing are filled in place, and bad input or a sample that
 * is not finite ends the plane with an exception.
 */
#include "CorvanePardrift/PlaneSimulation.h"
#include "CorvanePardrift/detail/DepoFields.h"
#include "CorvanePardrift/detail/HostLoops.h"
#include "CorvanePardrift/detail/TraceBuilder.h"

#include "Corvane/Iface/FiniteSamples.h"
#include "Corvane/Util/Binning.h"
#include "Corvane/Util/Exceptions.h"
#include "Corvane/Util/Pimpos.h"

#include <Kokkos_Core.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace Corvane::Pardrift {

    DepoTable select_face_depos(const BoundingBox& bb, const IDepo::vector& depos, IDepo::vector* dropped)
    {
        // One byte per depo, not vector<bool>: that packs several flags into a byte, and threads
        // setting neighbouring flags would race.
        std::vector<unsigned char> inside(depos.size());
        detail::host_for("SelectFaceDepos", long(depos.size()),
                         [&](long i) { inside[i] = bb.inside(depos[i]->pos()) ? 1 : 0; });
        IDepo::vector face_depos;
        face_depos.reserve(std::size_t(std::count(inside.begin(), inside.end(), 1)));
        // The split itself is serial, so both lists keep the order of the input. Rejected depos
        // are appended to dropped without clearing it, and a null dropped discards them.
        for (std::size_t i = 0; i < depos.size(); ++i) {
            if (inside[i]) {
                face_depos.push_back(depos[i]);
            }
            else if (dropped) {
                dropped->push_back(depos[i]);
            }
        }
        return DepoTable(std::move(face_depos));
    }

    void simulate_plane(const PlaneSettings& settings, const IAnodeFace& face, int iface, const IWirePlane& plane,
                        int iplane, const std::vector<IPlaneImpactResponse::pointer>& pirs, const DepoTable& face_depos,
                        FluctuationDraws draws, detail::ChannelSums& sums, ITrace::vector& traces, PlaneTiming& timing)
    {
        Kokkos::Timer timer_setup;
        const Pimpos* pimpos = plane.pimpos();
        const int nwires = pimpos->region_binning().nbins();
        const auto& wires = plane.wires();
        // The read-out below indexes wires by pitch bin, so a shorter list would be read past its
        // end. Extra wires are accepted and ignored.
        if (int(wires.size()) < nwires) {
            BOOST_THROW_EXCEPTION(
                ValueError() << errmsg{
                    fmt::format("anode {} face {} plane {} has {} wires but its pitch binning has {} (one wire per bin "
                                "is needed): check the anode's wire list",
                                settings.anode_ident, face.ident(), plane.ident(), wires.size(), nwires)});
        }
        const int nbins = int(settings.readout_time / settings.tick);
        const Binning tbins(nbins, settings.start_time, settings.start_time + settings.readout_time);
        BinnedDiffusion_transform bindiff(*pimpos, tbins, settings.nsigma, settings.rng,
                                          BinnedDiffusion_transform::ImpactDataCalculationStrategy::linear);
        // draws is this call's own copy, so setting its plane word leaves the caller's unchanged.
        // It must be set before the draws are handed to bindiff.
        draws.plane = FluctuationDraws::plane_word(iface, iplane);
        bindiff.set_fluctuation_draws(draws);
        if (!settings.modify_depo) {
            // Every depo as it is: the plane's Gaussians and acceptance in
            // kernels on the face's records.
            bindiff.add(face_depos, settings.drift_speed);
        }
        // A hook that may change a depo, or keep state, sees every depo of
        // every plane, one by one.
        const IDepo::vector no_depos;
        // Without a hook this loop runs over the empty list, since the depos were already added
        // above in one call.
        for (const auto& depo : settings.modify_depo ? face_depos.depos() : no_depos) {
            auto d = settings.modify_depo(plane.planeid(), depo);
            // The set's depos were checked on entry; only a changed one needs
            // checking again.
            if (d != depo && (!d || !detail::bad_field(*d).empty())) {
                value_error(fmt::format(
                    "PardriftDepoTransform: modify_depo gave {} for the depo at time {} ns on plane {} (a "
                    "modified depo must exist and be finite)",
                    d ? detail::bad_field(*d) : std::string("no depo (null)"), depo->time(), plane.ident()));
            }
            // The longitudinal extent is a length along the drift; divided by the speed it becomes
            // a spread in time, the axis of tbins. For example 3.2 mm at 1.6 mm/us is 2 us.
            bindiff.add(d, d->extent_long() / settings.drift_speed, d->extent_tran());
        }
        if (timing.on_diffusion) {
            // Runs once all depos are added and before the transform is built on bindiff.
            timing.on_diffusion(bindiff);
        }
        ImpactTransform transform(pirs.at(iplane), bindiff);
        transform.set_window_limit(settings.max_window_bytes);
        transform.set_stage_timing(timing.stages);
        timing.setup = timer_setup.seconds();

        Kokkos::Timer timer_transform;
        if (!settings.path) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"No transform function named: " + settings.transform_name});
        }
        transform.transform(*settings.path);
        // Kernels may still be running when transform returns; without the fence the timer would
        // miss part of their work.
        Kokkos::fence();
        timing.transform = timer_transform.seconds();
        timing.window = transform.window();
        timing.num_group = transform.num_group();

        Kokkos::Timer timer_read_out;
        // Wires outside the transform's window have all-zero waveforms and so
        // no trace; only the window's wires are read.
        const auto window = transform.window();
        // The window may reach past the plane's wires on either side, so it is clipped to [0,
        // nwires). With 480 wires, a window [-10, 30) reads wires 0 to 29, while [490, 500) gives
        // an end below its start, which the max with 0 turns into no wires.
        const int first_wire = std::max(0, window.start_ch);
        const int end_wire = std::min(nwires, window.end_ch);
        // Each wire's trace is built, and checked, on its own, so the host
        // threads share the wires; the traces then join the frame in wire
        // order, as a serial loop would add them.
        const int nread = std::max(0, end_wire - first_wire);
        std::vector<ITrace::pointer> wire_traces(std::size_t(nread), nullptr);
        // The static_cast matters: written as std::size_t(nread), this line would declare a
        // function and not a vector.
        std::vector<std::string> wire_bad(static_cast<std::size_t>(nread));
        // Each iteration writes slot k of the two vectors and nothing else, so the threads need no
        // lock.
        detail::host_for("ReadOutTraces", nread, [&](long k) {
            const int iwire = first_wire + int(k);
            const int channel = wires[iwire]->channel();
            // Shared channels wait for the serial loop, because sums.add changes state that spans
            // wires.
            if (sums.shared(channel)) {
                return;
            }
            wire_traces[k] = detail::trace_from_waveform(channel, transform.waveform(iwire));
            if (wire_traces[k]) {
                // A charge or gain beyond what a float holds gives infinities
                // and NaN; such a frame is refused below.
                wire_bad[k] = non_finite_sample(*wire_traces[k]);
            }
        });
        // Errors are raised here and not in the threaded loop, so the wire reported is the first
        // bad one in wire order whatever the thread timing. Traces of earlier wires have then
        // already been appended to the caller's list.
        for (int k = 0; k < nread; ++k) {
            const int iwire = first_wire + k;
            const int channel = wires[iwire]->channel();
            if (sums.shared(channel)) {
                sums.add(channel, transform.waveform(iwire), traces);
                continue;
            }
            if (!wire_bad[k].empty()) {
                value_error(
                    fmt::format("PardriftDepoTransform: depo set {} gives a sample that is not finite on plane {} of "
                                "face {} ({}): the depos' charges times the response \"pirs\"[{}] overflow a float; "
                                "check the charges and the response's \"gain\" and \"postgain\"",
                                settings.set_ident, plane.ident(), face.ident(), wire_bad[k], iplane));
            }
            // A null trace means the wire had nothing to record, and it adds nothing to the frame.
            if (wire_traces[k]) {
                traces.push_back(std::move(wire_traces[k]));
            }
        }
        timing.read_out = timer_read_out.seconds();
    }

}  // namespace Corvane::Pardrift
