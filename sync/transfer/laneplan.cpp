// The lane policy of a batch of transfers.
#include "sync/transfer/laneplan.h"

#include <algorithm>

LanePlan LanePlan::make(const std::vector<qint64> &sizes, int lanes)
{
    LanePlan plan;
    for (int i = 0; i < int(sizes.size()); ++i)
        (sizes[size_t(i)] > SmallFile ? plan.m_large : plan.m_small).push_back(i);
    // The longest transfer starts first, so it does not end the batch alone.
    std::stable_sort(plan.m_large.begin(), plan.m_large.end(),
                     [&sizes](int a, int b) { return sizes[size_t(a)] > sizes[size_t(b)]; });
    if (plan.m_small.empty())
        plan.m_largeLanes = lanes;
    else if (plan.m_large.empty())
        plan.m_largeLanes = 0;
    else
        plan.m_largeLanes = std::min(LargeLanes, std::max(1, lanes - 1));
    return plan;
}

LanePlan::Queue LanePlan::queueFor(int lane, bool largeLeft, bool smallLeft) const
{
    const bool prefersLarge = lane < m_largeLanes;
    if (prefersLarge ? largeLeft : smallLeft)
        return prefersLarge ? Queue::Large : Queue::Small;
    if (prefersLarge ? smallLeft : largeLeft)
        return prefersLarge ? Queue::Small : Queue::Large;
    return Queue::None;
}
