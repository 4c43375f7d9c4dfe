#pragma once

#include "vt_reporter.h"

#include <QString>

namespace Tester {

/// Finishes a transport's report record, if it has one: passed with no failure, or with
/// a failure whose message and text are given. Only the first result of a record counts.
inline void finishRecord(TestCase* record, TestStatus status, const QString& message = {}, const QString& text = {})
{
    if (!record)
        return;
    record->setResult(status, status == TestPassed ? Failure{} : recordFailure(message, text));
}

} // namespace Tester
