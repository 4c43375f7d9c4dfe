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
    Failure failure;
    if (status != TestPassed) {
        failure.ok = false;
        failure.message = message;
        failure.text = text;
    }
    record->setResult(status, failure);
}

} // namespace Tester
