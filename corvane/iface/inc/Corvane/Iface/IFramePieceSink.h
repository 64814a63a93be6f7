// A frame sink that can take one frame as the pieces of it that branches
// give one after another, so the whole frame is never held at once.
#ifndef CORVANE_IFACE_IFRAMEPIECESINK_H
#define CORVANE_IFACE_IFRAMEPIECESINK_H

#include "Corvane/Iface/IFrame.h"

namespace Corvane {

    // Taken alongside IFrameSink. The pieces of a frame share its identifier,
    // time, tick, readout window and sample unit; the frame written is the
    // one of every piece's traces in the order given, as if the joined frame
    // had been given to the sink whole.
    class IFramePieceSink {
       public:
        virtual ~IFramePieceSink() = default;
        // Takes the next piece of a frame (the first piece starts the frame).
        // The sink does not keep the piece: it may be dropped on return.
        virtual void take_piece(const IFrame::pointer& piece) = 0;
        // Every piece of the frame is given: the frame is written as the sink
        // writes a frame given whole.
        virtual void end_pieces() = 0;
        // Forgets the pieces given since the frame began (a branch failed or
        // the pieces do not form a frame); nothing of them is written.
        virtual void drop_pieces() = 0;
    };

}  // namespace Corvane

#endif
