/*
 * Ranks the hosts of a run by measured speed and decides, request by request, which one to ask,
 * when to wait and when to give up on one. choose() picks a source and started() counts the
 * request as in flight; progress() then feeds its running figures into the ranking, and
 * isStalled() compares them with the other sources. delivered() and failed() lower the in-flight
 * count again and leave the totals, set-aside times and bars that the next choose() reads. One
 * non-recursive mutex guards all of this state, so the public methods that lock must not call each
 * other.
 */
#include "sync/transfer/sourcepool.h"

#include <QElapsedTimer>

#include <algorithm>
#include <limits>

namespace {

// Counts from the first call, so a reading means something only relative to another one from the
// same clock.
qint64 steadyMs()
{
    static QElapsedTimer timer = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return timer.elapsed();
}

constexpr int HistoryLimit = 16;

} // namespace

// m_states is sized from the member m_names, which is declared earlier and so already filled; the
// parameter has been moved from by then.
SourcePool::SourcePool(QStringList names, Clock clock)
    : m_names(std::move(names)), m_clock(clock ? std::move(clock) : Clock(steadyMs)), m_states(m_names.size())
{
}

// Takes no lock, because choose() and failed() call it while holding the mutex. A supplied clock
// must therefore not call back into the pool's locking methods.
qint64 SourcePool::now() const
{
    return m_clock();
}

// The caller holds m_mutex. A running request can only raise the figure: with 200 bytes per ms
// from finished replies, one that has brought 100000 bytes in 250 ms lifts it to 400, while a
// slower one changes nothing.
double SourcePool::rateLocked(int source) const
{
    const State &state = m_states[source];
    double rate = state.elapsedMs > 0 ? double(state.measuredBytes) / double(state.elapsedMs) : 0.0;
    // Requests still running count as soon as they have brought enough to say something.
    for (const Progress &running : m_running) {
        if (running.source == source && running.bytes >= MeasuredBytes && running.elapsedMs > 0)
            rate = std::max(rate, double(running.bytes) / double(running.elapsedMs));
    }
    return rate;
}

void SourcePool::progress(const void *reader, int source, qint64 bytes, qint64 elapsedMs)
{
    std::lock_guard lock(m_mutex);
    // A negative source drops the reader's entry, so an ended request no longer counts as running.
    if (source < 0)
        m_running.remove(reader);
    else
        m_running.insert(reader, {source, bytes, elapsedMs});
}

// Unasked sources come first, then the fastest, then one whose first request is still out. With
// rates of 500 and 800 for sources 0 and 1, an idle, unasked source 2 is chosen; once started(2)
// has been called, source 1 is. *source is written only for Choice::Source and *waitMs only for
// Choice::Wait.
SourcePool::Choice SourcePool::choose(const QString &object, const QSet<int> &skip, int *source, qint64 *waitMs)
{
    std::lock_guard lock(m_mutex);
    const qint64 time = now();
    const QSet<int> barred = m_barred.value(object);
    int best = -1;
    int explore = -1;
    int untried = -1; // being tried by its first request: asked further only when nothing else is left
    qint64 soonest = std::numeric_limits<qint64>::max();
    for (int i = 0; i < m_states.size(); ++i) {
        if (skip.contains(i) || barred.contains(i))
            continue;
        const State &state = m_states[i];
        if (state.asideUntil > time) {
            // Only pauses a source asked for are worth waiting out; the others can be asked early
            // by the fallback loop below.
            if (state.pauseAsked)
                soonest = std::min(soonest, state.asideUntil - time);
            continue;
        }
        if (state.requests == 0 && state.bytes == 0) {
            // Asked nothing yet: one request finds out what it is worth.
            if (state.inFlight == 0 && explore < 0)
                explore = i;
            else if (untried < 0)
                untried = i;
            continue;
        }
        // Strictly greater, so equal rates keep the earlier source.
        if (best < 0 || rateLocked(i) > rateLocked(best))
            best = i;
    }
    int chosen = explore >= 0 ? explore : (best >= 0 ? best : untried);
    // Nothing better left: a source set aside for its own failure is asked again rather than none;
    // one that asked for a pause (Retry-After) is waited for.
    for (int i = 0; chosen < 0 && i < m_states.size(); ++i) {
        if (!skip.contains(i) && !barred.contains(i) && !m_states[i].pauseAsked)
            chosen = i;
    }
    if (chosen >= 0) {
        *source = chosen;
        return Choice::Source;
    }
    if (soonest != std::numeric_limits<qint64>::max()) {
        *waitMs = soonest;
        return Choice::Wait;
    }
    return Choice::None;
}

void SourcePool::started(int source)
{
    std::lock_guard lock(m_mutex);
    ++m_states[source].inFlight;
}

void SourcePool::delivered(int source, qint64 bytes, qint64 elapsedMs)
{
    std::lock_guard lock(m_mutex);
    State &state = m_states[source];
    state.inFlight = std::max(0, state.inFlight - 1);
    ++state.requests;
    state.bytes += bytes;
    // A small reply counts in bytes and requests but not in the rate. The time is at least 1 ms
    // because rateLocked() takes 0 as unmeasured.
    if (bytes >= MeasuredBytes) {
        state.measuredBytes += bytes;
        state.elapsedMs += std::max<qint64>(1, elapsedMs);
    }
}

void SourcePool::failed(int source, const QString &object, const QString &what, bool objectOnly, int retryAfterSeconds)
{
    std::lock_guard lock(m_mutex);
    State &state = m_states[source];
    state.inFlight = std::max(0, state.inFlight - 1);
    ++state.requests;
    // A failure that carries a Retry-After sets the whole source aside, even if it concerned one
    // object.
    if (objectOnly && retryAfterSeconds <= 0)
        m_barred[object].insert(source);
    else {
        // The later deadline wins, so a new 10 second set-aside does not shorten a longer one.
        state.asideUntil = std::max(state.asideUntil, now() + (retryAfterSeconds > 0 ? qint64(retryAfterSeconds) * 1000 : SetAsideMs));
        state.pauseAsked = retryAfterSeconds > 0;
    }
    QStringList &lines = m_history[object];
    // Keeps the first HistoryLimit lines for an object and drops later ones.
    if (lines.size() < HistoryLimit)
        lines.append(m_names.value(source) + QStringLiteral(": ") + what);
}

void SourcePool::servedWrongBytes(int source, const QString &object)
{
    std::lock_guard lock(m_mutex);
    m_barred[object].insert(source);
    QStringList &lines = m_history[object];
    if (lines.size() < HistoryLimit)
        lines.append(m_names.value(source) + QStringLiteral(": bytes that do not match the signed digest"));
}

bool SourcePool::isStalled(int source, qint64 elapsedMs, qint64 bytes) const
{
    if (elapsedMs < MinStallMs)
        return false;
    std::lock_guard lock(m_mutex);
    double best = 0;
    for (int i = 0; i < m_states.size(); ++i) {
        if (i != source)
            best = std::max(best, rateLocked(i));
    }
    // At 1000 bytes per ms elsewhere, 400000 bytes in 2000 ms is a stall: 200 times 4 is below
    // 1000. At 600000 bytes it is not.
    if (best > 0)
        return double(bytes) / double(elapsedMs) * StallFactor < best;
    // Nothing to compare with yet (the pointer, the manifest): a source bringing less than a
    // trickle is left for the next, when there is one.
    return m_states.size() > 1 && double(bytes) * 1000.0 < double(FloorRate) * double(elapsedMs);
}

// Empty when nothing went wrong with the object.
QString SourcePool::history(const QString &object) const
{
    std::lock_guard lock(m_mutex);
    return m_history.value(object).join(QStringLiteral("; "));
}

QString SourcePool::servedSummary() const
{
    std::lock_guard lock(m_mutex);
    QStringList parts;
    for (int i = 0; i < m_states.size(); ++i)
        parts.append(QStringLiteral("%1: %2 bytes in %3 requests").arg(m_names[i]).arg(m_states[i].bytes).arg(m_states[i].requests));
    return parts.join(QStringLiteral("; "));
}
