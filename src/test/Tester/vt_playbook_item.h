#pragma once

#include "vt_yaml.h"

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <cstdint>
#include <stdexcept>

namespace Tester {

enum Result : uint8_t { Pending = 0, Failed = 1, Timeout = 2, Completed = 3, Skipped = 4 };

/// The name of a result in logs: "pending", "failed", "timeout", "completed", else "<undef>".
QString resultName(Result result);

/// How a result reads in a failure headline: "has failed", "was not completed", ...
QString statusText(Result result);

/// What went wrong with an item; ok means nothing did.
struct Failure
{
    bool ok = true;
    QString message;
    QString text;
    QString stdout;
    QString stderr;
    QString response;
    YAML::Mark location{};
    YAML::Mark textLocation{};
};

/// The one-paragraph text of a failure, as logged and reported.
QString failureText(const Failure& failure);

/// Folds the failures of one check into one record (ok when the list is empty).
Failure mergeFailures(const QList<Failure>& failures);

/// A playbook file that cannot be read or has an unexpected structure.
class Error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

} // namespace Tester

Q_DECLARE_METATYPE(Tester::Result)
