#pragma once

#include <QString>

/// Whether two file names lead to the same existing file: "x", "./x", a symbolic or a hard link
/// to it. A name that leads to no file yet (an output still to be written) matches nothing.
bool isSameFile(const QString& a, const QString& b);
