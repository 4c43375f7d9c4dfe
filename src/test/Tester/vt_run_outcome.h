#pragma once

#include <cstdint>

namespace Tester {

/// What ended one run, noted by whoever sees it happen; the exit status is decided here
/// alone, from everything that was noted, whatever the order in which it arrived. The runs of
/// a loop add up their outcomes, so a loop's status follows the same rule as one run's.
///
///   3  a termination signal arrived
///   2  the test system could not be set up, a test of a set-up file did not complete, or a
///      transport failed during the run
///   1  a test did not complete, or the run outlived the global timeout
///   2  instead of 0: a report the user asked for (dump, JUnit, saved variables) was lost
///   0  every test passed
class RunOutcome
{
public:
    void noteSignal(int signal);
    void noteSetupFailed() { m_setupFailed = true; }
    /// A test of a set-up file (--setup) did not complete: the suite cannot stand on it.
    void noteSetupTestIncomplete() { m_setupTestIncomplete = true; }
    void noteTransportError() { m_transportFailed = true; }
    void noteTestIncomplete() { m_testIncomplete = true; }
    void noteGlobalTimeout() { m_globalTimeout = true; }
    void noteOutputLost() { m_outputLost = true; }
    /// Takes in what another run (an earlier iteration) noted.
    void add(const RunOutcome& other);

    int exitStatus() const;

    /// The first termination signal noted, or 0.
    int signal() const { return m_signal; }
    bool globalTimedOut() const { return m_globalTimeout; }
    bool setupFailed() const { return m_setupFailed; }
    bool transportFailed() const { return m_transportFailed; }

private:
    int m_signal = 0;
    bool m_setupFailed = false;
    bool m_setupTestIncomplete = false;
    bool m_transportFailed = false;
    bool m_testIncomplete = false;
    bool m_globalTimeout = false;
    bool m_outputLost = false;
};

} // namespace Tester
