/*
 * Shares the n branches of an input among the ranks of a run and passes their results on as
 * pieces, each a tag byte followed by a packed frame or an error text. Sender and receiver work
 * out a branch's owner with the same function, so a piece carries no branch number and pieces must
 * be taken in the order they are sent. m_next, the first branch not yet dealt with, lets end_input
 * finish an input that broke off.
 */
#include "Corvane/App/RankBranchShare.h"

#include "Corvane/App/DistributedRun.h"
#include "Corvane/App/FramePacking.h"
#include "Corvane/Util/Exceptions.h"

namespace Corvane::App {

    namespace {
        // The first byte of a piece: a branch's frame, or why it failed.
        constexpr char k_frame = 'F', k_failure = 'X';
    }  // namespace

    int branch_owner(int b, int n, int size)
    {
        for (int r = 0; r < size; ++r) {
            const SetShare share = share_of(0, n, r, size);
            if (b >= share.first && b < share.first + share.count) {
                return r;
            }
        }
        // Reached when no share holds b, so a b outside 0 to n - 1 falls to the last rank.
        return size - 1;
    }

    bool RankBranchShare::runs(int b, int n) const { return branch_owner(b, n, m_world.size()) == m_world.rank(); }

    bool RankBranchShare::proceed(bool go) { return m_world.from_first(go ? 1 : 0) != 0; }

    void RankBranchShare::hand_over(int b, const IFrame::pointer& frame)
    {
        m_world.send_piece(k_frame + pack_frame(frame));
        m_next = b + 1;
    }

    void RankBranchShare::hand_over_failure(int b, const std::string& error)
    {
        m_world.send_piece(k_failure + error);
        m_next = b + 1;
    }

    IFrame::pointer RankBranchShare::take(int b, int n, const std::string& label)
    {
        const int owner = branch_owner(b, n, m_world.size());
        const std::string piece = m_world.receive_piece(owner);
        // Moved on before the piece is judged: if branch 1 of 4 failed, m_next is already 2 and
        // end_input won't wait for that piece again.
        m_next = b + 1;
        if (piece.empty() || piece[0] != k_frame) {
            // An empty piece counts as a failure without text; substr(1) on it would throw
            // std::out_of_range.
            BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{label + " failed on rank " + std::to_string(owner) + " of " +
                                                           std::to_string(m_world.size()) + ": " +
                                                           (piece.empty() ? std::string() : piece.substr(1))});
        }
        return unpack_frame(std::string_view(piece).substr(1));
    }

    // An empty failure skips the loop and only resets m_next for the next input.
    void RankBranchShare::end_input(int n, const std::string& failure)
    {
        // After a failure the branches still due are handed over as failed
        // (another rank) or taken and dropped (rank 0), so no rank waits.
        for (int b = m_next; !failure.empty() && b < n; ++b) {
            const int owner = branch_owner(b, n, m_world.size());
            if (joins() && owner != 0) {
                m_world.receive_piece(owner);
            }
            else if (!joins() && owner == m_world.rank()) {
                m_world.send_piece(k_failure + failure);
            }
        }
        m_next = 0;
    }

}  // namespace Corvane::App
