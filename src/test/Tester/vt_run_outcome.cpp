/*
 * Folds what one run, or each run of a loop, noted into a single exit status. add merges another
 * outcome into this one, and exitStatus then checks the noted problems in a fixed order of
 * severity.
 */
#include "vt_run_outcome.h"

namespace Tester {

void RunOutcome::noteSignal(int signal)
{
    // Only the first signal is kept, so a later SIGINT after a SIGTERM changes neither the status
    // nor the name that is reported.
    if (m_signal == 0)
        m_signal = signal;
}

void RunOutcome::add(const RunOutcome& other)
{
    noteSignal(other.m_signal);
    m_setupFailed = m_setupFailed || other.m_setupFailed;
    m_setupTestIncomplete = m_setupTestIncomplete || other.m_setupTestIncomplete;
    m_transportFailed = m_transportFailed || other.m_transportFailed;
    m_testIncomplete = m_testIncomplete || other.m_testIncomplete;
    m_globalTimeout = m_globalTimeout || other.m_globalTimeout;
    m_outputLost = m_outputLost || other.m_outputLost;
}

int RunOutcome::exitStatus() const
{
    if (m_signal != 0)
        return 3;
    if (m_setupFailed || m_setupTestIncomplete || m_transportFailed)
        return 2;
    if (m_testIncomplete || m_globalTimeout)
        return 1;
    // This line is reached only when nothing above applied, so a lost output turns 0 into 2 but
    // leaves a status of 1 as it is.
    return m_outputLost ? 2 : 0;
}

} // namespace Tester
