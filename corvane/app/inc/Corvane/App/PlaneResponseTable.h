// The stored responses of one plane impact response as plain tables, for
// users to inspect and plot: the .npz archive and the picture that
// "corvane response" writes.
#ifndef CORVANE_APP_PLANERESPONSETABLE_H
#define CORVANE_APP_PLANERESPONSETABLE_H

#include "Corvane/Iface/IPlaneImpactResponse.h"

#include <complex>
#include <string>
#include <vector>

namespace Corvane::App {

    struct PlaneResponseTable {
        std::string tn;                 // the component's "type:name"
        double pitch = 0;               // wire pitch (mm)
        double impact = 0;              // spacing of the impact positions (mm)
        double tick = 0;                // sampling period of the time responses (ns); NaN when unknown
        int nwires = 0;                 // wires a response spans
        std::vector<double> positions;  // pitch positions relative to the wire, ascending (mm)
        // One row a position: the wire's response, one value a tick (zero
        // padded to the longest row), and its spectrum over the plane's ticks.
        std::vector<std::vector<float>> time_responses;
        std::vector<std::vector<std::complex<float>>> spectra;

        // Row whose position is nearest to relpitch (the lower one on a tie).
        std::size_t nearest_row(double relpitch) const;
    };

    // Read every stored response of pir through its interface: walking
    // outwards from the wire one impact spacing at a time until the response
    // stops changing (the end of the stored range), the time responses being
    // the inverse transforms of the spectra cut to their own length.
    // ValueError naming tn for a response that cannot be tabulated.
    PlaneResponseTable tabulate_plane_response(const std::string& tn, const IPlaneImpactResponse& pir, double tick);

    // The prefix of a table's keys in the archive: its "type:name" with ':'
    // replaced by '_' ("PlaneImpactResponse_u").
    std::string response_key_prefix(const std::string& tn);

    // Write the tables to an .npz archive (atomically): per table the arrays
    // PREFIX_positions, _time_responses, _spectra_real, _spectra_imag,
    // _pitch, _impact_spacing, _tick and _nwires. ValueError when two tables
    // would share a prefix; IOError for a missing folder or a failed write.
    void write_response_archive(const std::vector<PlaneResponseTable>& tables, const std::string& path);

    // Draw one panel a table, the central wire's time responses at impact
    // positions 0, 1/4 and 1/2 pitch against the tick, to a PNG (atomically).
    void write_response_picture(const std::vector<PlaneResponseTable>& tables, const std::string& path);

}  // namespace Corvane::App

#endif
