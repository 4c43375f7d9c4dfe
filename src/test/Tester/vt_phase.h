#pragma once

#include <QString>

namespace Tester {

/// When a test runs: the tests of the set-up files (--setup) before every other, those of
/// the tear-down files (--teardown) after every other.
enum class Phase { Setup, Test, Teardown };

/// How reports and listings mark a phase: "set-up", "tear-down"; empty for a plain test.
inline QString phaseName(Phase phase)
{
    switch (phase) {
    case Phase::Setup: return QStringLiteral("set-up");
    case Phase::Teardown: return QStringLiteral("tear-down");
    case Phase::Test: break;
    }
    return {};
}

} // namespace Tester
