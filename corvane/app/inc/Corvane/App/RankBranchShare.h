// The branches of each input shared among the ranks of a RunWorld, for a
// job of fewer sets than ranks: each rank runs a consecutive share of the
// branches, and rank 0 joins every branch's frame into the input's frame.
#ifndef CORVANE_APP_RANKBRANCHSHARE_H
#define CORVANE_APP_RANKBRANCHSHARE_H

#include "Corvane/App/Pipeline.h"
#include "Corvane/App/RunWorld.h"

namespace Corvane::App {

    // The rank that runs branch b of n among size ranks: rank r runs the
    // branches share_of(0, n, r, size) gives it.
    int branch_owner(int b, int n, int size);

    class RankBranchShare : public BranchShare {
       public:
        explicit RankBranchShare(RunWorld& world) : m_world(world) {}

        bool runs(int b, int n) const override;
        bool joins() const override { return m_world.rank() == 0; }
        bool proceed(bool go) override;
        void hand_over(int b, const IFrame::pointer& frame) override;
        void hand_over_failure(int b, const std::string& error) override;
        IFrame::pointer take(int b, int n, const std::string& label) override;
        void end_input(int n, const std::string& failure) override;

       private:
        RunWorld& m_world;
        int m_next = 0;  // the input's next branch to hand over (or take, on rank 0)
    };

}  // namespace Corvane::App

#endif
