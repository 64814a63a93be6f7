// A PNG picture of each frame: one panel per wire plane, channel against tick.
#ifndef CORVANE_STD_FRAMEPICTURESINK_H
#define CORVANE_STD_FRAMEPICTURESINK_H

#include "Corvane/Iface/IAnodePlane.h"
#include "Corvane/Iface/IConfigurable.h"
#include "Corvane/Iface/IFrame.h"
#include "Corvane/Iface/IFrameSink.h"
#include "Corvane/Formats/OutputFiles.h"
#include "Corvane/Formats/Png.h"

#include <set>
#include <string>
#include <vector>

namespace Corvane::Std {

    // The channels of one wire plane in wire order, and the panel's title text.
    struct PicturePlane {
        std::string label;
        std::vector<int> channels;
    };

    // One panel per wire plane of every face of the anode, in face then plane order.
    CORVANE_EXPORT std::vector<PicturePlane> picture_planes(const IAnodePlane& anode);

    struct PictureOptions {
        int width = 1000;        // pixels of each panel's plot area across (ticks)
        int panel_height = 300;  // pixels of each panel's plot area up (channels)
        double scale = 0.0;      // colour limit in sample units; 0: each panel's largest |sample|
        int nticks = 0;          // ticks across, from 0; 0: to the end of the frame's last trace
    };

    // Where the plot area of each panel lies in the picture (for readers of it).
    struct PictureLayout {
        struct Rect {
            int x, y, width, height;
        };
        std::vector<Rect> panels;
        int traces_outside = 0;   // traces on channels of no plane, left out
        int samples_outside = 0;  // non-zero samples outside the tick range, left out
    };

    // The picture: each panel spans ticks 0 to options.nticks, or to the end
    // of the frame's last trace (across) and the plane's wires (up, the first at the bottom). A
    // pixel covering several samples shows the one of largest magnitude, so
    // narrow pulses stay visible. Colours run from blue (-limit) through
    // white (0) to red (+limit).
    CORVANE_EXPORT Formats::RgbImage render_frame_picture(const IFrame& frame, const std::vector<PicturePlane>& planes,
                                                 const PictureOptions& options, PictureLayout* layout = nullptr);

    // The colour of value v on the scale of limit (> 0).
    CORVANE_EXPORT Formats::Rgb diverging_color(double v, double limit);

    // Configuration:
    //   filename      the picture of frame N is written to this name with
    //                 "{ident}" replaced by N, or with "_N" put before the
    //                 extension when the name holds no "{ident}"
    //   anode         "AnodePlane:name", the anode whose planes group the channels
    //   width, panel_height, scale, nticks   as PictureOptions (give nticks the
    //                 readout window to draw every frame on one time axis)
    class CORVANE_EXPORT FramePictureSink : public IFrameSink, public IConfigurable, public Formats::IOutputFiles {
       public:
        FramePictureSink();
        ~FramePictureSink() override;

        Configuration default_configuration() const override;
        void configure(const Configuration& cfg) override;
        bool operator()(const input_pointer& in) override;

        // The file name of frame ident's picture.
        std::string picture_path(int ident) const;
        std::vector<std::string> output_files() const override { return {m_filename}; }
        std::string output_summary() const override;

       private:
        std::string m_filename;
        std::vector<PicturePlane> m_planes;
        PictureOptions m_options;
        std::set<int> m_drawn;
    };

}  // namespace Corvane::Std

#endif
