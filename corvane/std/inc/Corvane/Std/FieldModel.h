// Field responses computed from the wire geometry: a two-dimensional model
// of the wire planes in the cross-section perpendicular to the wires of one
// plane, solved for line charges, with electrons drifted along the field and
// the induced currents taken from the Shockley-Ramo theorem.
#ifndef CORVANE_STD_FIELDMODEL_H
#define CORVANE_STD_FIELDMODEL_H

#include "Corvane/Std/FieldResponse.h"
#include "Corvane/Util/FieldCacheFolder.h"
#include "Corvane/Util/Configuration.h"
#include "Corvane/Util/Export.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Corvane::Std {

    // Parameters of the model; lengths in mm, times in ns.
    struct CORVANE_EXPORT FieldModelParams {
        // Distance of each wire plane in front of the grounded plane, in the
        // face's order (the plane nearest the drift volume first). Default:
        // the plane spacing of 4.76 mm (3/16 inch) of a large single-phase
        // anode plane assembly (DUNE CDR-era table), with the grounded plane
        // assumed one spacing behind the collection plane (not sourced).
        std::vector<double> distances = {14.28, 9.52, 4.76};
        // Wire pitch of the plane whose response is computed; the model gives
        // every plane this pitch so the cell is periodic. Default 4.79 mm
        // (collection plane of the same table; the induction planes have 4.67).
        double pitch = 4.79;
        // Bias of each plane in V: -365, 0, +860 for U, V, X (same table).
        std::vector<double> biases = {-365.0, 0.0, 860.0};
        // Wire radius: 150 um diameter CuBe wire (same table).
        double wire_radius = 0.075;
        // Drift field in V/cm: "of the order of 500 V/cm" in large LAr TPCs.
        double drift_field = 500.0;
        // Distance of the response plane in front of the last plane.
        double response_plane = 100.0;
        // Index of the plane whose response is computed.
        int plane = 2;
        // Number of wires a response spans (odd) and impact positions per pitch
        // (even); this project's defaults, not sourced values.
        int nwires = 21;
        int impacts_per_pitch = 10;
        // Sampling period of the induced current.
        double period = 50.0;
        // Temperature of the argon in K, for the electrons' drift speed
        // (LArProperties: the mobility goes as T^-3/2).
        double temperature = 87.0;

        // Refuse inconsistent parameters with ValueError naming context and the key.
        void validate(const std::string& context) const;
        Configuration to_json() const;
    };

    // The induced currents of one electron path.
    struct CORVANE_EXPORT DriftPath {
        double start = 0.0;  // pitch position of the start, relative to wire 0 of the plane
        // current[k][b]: wire offset k - nwires/2 from wire 0, sample b
        // (electrons per ns, period of the model).
        std::vector<std::vector<double>> current;
        // Where the path ended: the plane index and the wire offset, and the
        // drift time from the response plane to the wire surface.
        int end_plane = -1;
        int end_wire = 0;
        double duration = 0.0;
    };

    class CORVANE_EXPORT FieldModel {
       public:
        explicit FieldModel(const FieldModelParams& params);
        ~FieldModel();
        FieldModel(const FieldModel&) = delete;
        FieldModel& operator=(const FieldModel&) = delete;

        const FieldModelParams& params() const { return m_params; }

        // Electric potential (V) and field (V/mm) of the drift configuration at
        // (u, y): u is the distance in front of the grounded plane, y the pitch
        // coordinate (wire 0 of the response plane at y = 0).
        double potential(double u, double y) const;
        void field(double u, double y, double& eu, double& ey) const;
        // Weighting potential of wire offset woffset of the response plane.
        double weighting_potential(int woffset, double u, double y) const;

        // Drift one electron from the response plane at pitch position y0.
        // An electron that reaches a saddle point in front of a wire of a plane
        // it does not end on (it starts on that wire's axis) is split: the path
        // is the average of the two paths started a hair to either side.
        DriftPath drift(double y0) const;

        // All paths of the plane: pitch positions 0, s, 2s, ... up to
        // (nwires/2 + 1/2) pitches, s = pitch / impacts_per_pitch, each with its
        // current on wire 0 (from the paths of one pitch cell, by periodicity).
        FieldResponseSet compute() const;

       private:
        DriftPath drift_one(double y0) const;
        double nearest_wire(double u, double y, int& plane, int& woffset) const;

        FieldModelParams m_params;
        struct Solution;
        std::unique_ptr<Solution> m_sol;
    };

    // The model's set, read from the field-response cache in cache_dir
    // (FieldResponseCache) when it holds one computed from the same
    // parameters, else computed and stored there, the least recently used
    // other sets removed to keep the folder within limit_bytes. The cache
    // keeps every number at full precision, so a set read back equals the
    // computed one bit for bit; a damaged file, one of other parameters or
    // one written with 8 digits by an older version is computed again and
    // replaced. An empty cache_dir computes without caching; a cache that
    // cannot be written is logged and skipped.
    // what names the responses in the log line said when they are computed
    // (e.g. "PlaneImpactResponse:u, plane 0"); empty names the model's plane.
    CORVANE_EXPORT FieldResponseSet
    cached_field_response(const FieldModelParams& params, const std::string& cache_dir, const std::string& what = "",
                          std::uintmax_t limit_bytes = std::uintmax_t(FieldCacheFolder::k_default_limit_mb * 1e6));

    // Default cache folder: $XDG_CACHE_HOME/pardrift, else $HOME/.cache/pardrift,
    // else "" (no cache).
    CORVANE_EXPORT std::string default_field_cache_dir();

}  // namespace Corvane::Std

#endif
