#pragma once

#include <QByteArray>

/// A JSON text indented by two spaces a level, one member or element a line, with the members in
/// the order and the numbers in the form they came (a parsed document would sort the one and
/// reformat the other). A text that is not a JSON object or array comes back as it is.
QByteArray indentedJson(const QByteArray& json);
