#include "vt_run_outcome.h"

namespace Tester {

void RunOutcome::noteSignal(int signal)
{
    if (m_signal == 0)
        m_signal = signal;
}

int RunOutcome::exitStatus() const
{
    if (m_signal != 0)
        return 3;
    if (m_setupFailed || m_transportFailed)
        return 2;
    if (m_testIncomplete || m_globalTimeout)
        return 1;
    return m_outputLost ? 2 : 0;
}

} // namespace Tester
