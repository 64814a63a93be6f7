// A PNG picture of each frame: one panel per wire plane, channel against time over the readout window.
#ifndef CORVANE_STD_FRAMEPICTURESINK_H
#define CORVANE_STD_FRAMEPICTURESINK_H

#include "Corvane/Iface/IAnodePlane.h"
#include "Corvane/Iface/IConfigurable.h"
#include "Corvane/Iface/IFrame.h"
#include "Corvane/Iface/IFrameSink.h"
#include "Corvane/Formats/OutputFiles.h"
#include "Corvane/Formats/Png.h"
#include "Corvane/Util/Units.h"

#include <set>
#include <string>
#include <vector>

namespace Corvane::Std {

    // The channels of one wire plane in wire order, and the plane's name as
    // the anode's configuration gives it ("anode 0 face 1 plane u").
    struct PicturePlane {
        std::string label;
        std::vector<int> channels;
    };

    // One panel per wire plane of every face of the anode, in face then plane
    // order, one row a channel in wire order; a plane whose channels an
    // earlier plane reads too (wrapped wires) joins that plane's panel with
    // its other channels, so every channel has one row.
    CORVANE_EXPORT std::vector<PicturePlane> picture_planes(const IAnodePlane& anode);

    struct PictureOptions {
        int width = 1000;        // pixels of each panel's plot area across (ticks)
        int panel_height = 300;  // pixels of each panel's plot area up (channels)
        double scale = 0.0;      // colour limit in sample units; 0: each panel's largest |sample|
        // The readout window drawn, from the frame's start time: nticks when
        // above 0, else readout_time (when above 0) over the frame's tick, as
        // the simulation counts its ticks, else the window the frame carries.
        // A frame that carries none is drawn over 5 ms, the simulation's
        // default readout time.
        double readout_time = 0.0;
        int nticks = 0;
        // What is drawn as zero: 0 itself, or each trace's median, so that
        // digitized frames, whose channels sit on a baseline, show their
        // signals rather than the baseline.
        enum class Baseline { zero, median } baseline = Baseline::zero;
    };

    // Where the parts of each panel lie in the picture (for readers of it).
    struct PictureLayout {
        struct Rect {
            int x, y, width, height;
        };
        struct Panel {
            Rect plot;        // the samples: ticks across, wires up
            Rect title;       // the frame, the plane's name and its channel range
            Rect tick_axis;   // above the plot: tick numbers
            Rect time_axis;   // below the plot: times in us, and the axis name
            Rect colour_bar;  // the colour scale, its limits and the samples' unit
        };
        std::vector<Panel> panels;
        int nticks = 0;           // ticks across every panel
        int traces_outside = 0;   // traces on channels of no plane, left out
        int samples_outside = 0;  // non-zero samples outside the readout window, left out
    };

    // Where the plot area of panel p lies in a picture drawn with these options.
    CORVANE_EXPORT PictureLayout::Rect picture_plot_area(const PictureOptions& options, int panel);

    // The picture: each panel spans the readout window (across) and the
    // plane's wires (up, the first at the bottom). A pixel covering several
    // samples shows the one of largest magnitude, so narrow pulses stay
    // visible. Colours run from blue (-limit) through white (0) to red
    // (+limit). ValueError when the window cannot be counted in the frame's
    // ticks.
    CORVANE_EXPORT Formats::RgbImage render_frame_picture(const IFrame& frame, const std::vector<PicturePlane>& planes,
                                                          const PictureOptions& options,
                                                          PictureLayout* layout = nullptr);

    // The colour of value v on the scale of limit (> 0).
    CORVANE_EXPORT Formats::Rgb diverging_color(double v, double limit);

    // Configuration:
    //   filename      the picture of frame N is written to this name with
    //                 "{ident}" replaced by N, or with "_N" put before the
    //                 extension when the name holds no "{ident}"
    //   anode         "AnodePlane:name", the anode whose planes group the channels
    //   width, panel_height, scale   as PictureOptions
    //   readout_time  ns, the readout window drawn from each frame's start,
    //                 overriding the frame's; not given (null): the frame's
    //   nticks        the window in ticks, overriding both, when above 0
    //   baseline      "zero" (default) or "median": subtract each trace's median
    class CORVANE_EXPORT FramePictureSink : public IFrameSink, public IConfigurable, public Formats::IOutputFiles {
       public:
        FramePictureSink();
        ~FramePictureSink() override;

        Configuration default_configuration() const override;
        const ConfigKeys* config_keys() const override { return &keys(); }
        // The keys, their defaults, units and meaning.
        static const ConfigKeys& keys();
        void configure(const Configuration& cfg) override;
        bool operator()(const input_pointer& in) override;

        // The file name of frame ident's picture.
        std::string picture_path(int ident) const;
        std::vector<std::string> output_files() const override { return {m_filename}; }
        std::string output_summary() const override;
        void check_outputs_of(const Configuration& cfg) const override;

       private:
        std::string m_filename;
        std::vector<PicturePlane> m_planes;
        PictureOptions m_options;
        std::set<int> m_drawn;
    };

}  // namespace Corvane::Std

#endif
