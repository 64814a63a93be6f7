// A frame as bytes, so a frame made by one process (a rank's branch of an
// event) is joined by another exactly as if it had been made there.
#ifndef CORVANE_APP_FRAMEPACKING_H
#define CORVANE_APP_FRAMEPACKING_H

#include "Corvane/Iface/IFrame.h"

#include <string>
#include <string_view>

namespace Corvane::App {

    // The frame's ident, time, tick, readout window in ticks, unit and traces (channel, first tick,
    // samples), every number as its bytes, so unpacking gives the same
    // frame bit for bit. A null frame (the end of the stream) packs too.
    std::string pack_frame(const IFrame::pointer& frame);

    // ValueError for bytes that are not a packed frame (cut short, say).
    // A view, so that a frame packed inside a larger message (after a mark
    // byte, say) is read where it lies rather than from a copy.
    IFrame::pointer unpack_frame(std::string_view bytes);

}  // namespace Corvane::App

#endif
