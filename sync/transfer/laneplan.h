// Which lane takes what: large files' ranges keep the link busy on some lanes while small files,
// whose cost is the round trip rather than the bytes, go through the others. Pure: sizes in,
// queues and lane preferences out.
#pragma once

#include <QtGlobal>

#include <vector>

class LanePlan
{
public:
    enum class Queue { None, Large, Small };

    // At or below this a file is one short GET whose time is mostly the round trip.
    static constexpr qint64 SmallFile = qint64(4) * 1024 * 1024;
    // Lanes that take large ranges first when both kinds are waiting.
    static constexpr int LargeLanes = 4;

    // sizes: the files of one batch in the run's order (the manifest's, version file first).
    static LanePlan make(const std::vector<qint64> &sizes, int lanes);

    // Files (indices into sizes) of each queue in the order they are taken: large files largest
    // first (equal sizes in the run's order), small files in the run's order.
    const std::vector<int> &large() const { return m_large; }
    const std::vector<int> &small() const { return m_small; }
    // Lanes [0, largeLanes) prefer the large queue, the rest the small one.
    int largeLanes() const { return m_largeLanes; }

    // The queue a free lane takes its next job from, given which queues still hold work: its own
    // first, the other one when its own is empty, so no lane idles while work is left.
    Queue queueFor(int lane, bool largeLeft, bool smallLeft) const;

private:
    std::vector<int> m_large;
    std::vector<int> m_small;
    int m_largeLanes = 0;
};
