// zip_repair::printable for the window's text: every line and cell that
// shows a name or a path goes through it, so that a control character in a
// name is seen as \xhh instead of breaking the line or reversing it.
#pragma once

#include <QString>
#include <string>

#include "printable.h"

inline QString printable(const std::string& utf8) {
    return QString::fromStdString(zip_repair::printable(utf8));
}

inline QString printable(const QString& text) { return printable(text.toStdString()); }
