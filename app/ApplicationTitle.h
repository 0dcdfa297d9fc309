#pragma once

#include <QString>

// The title of error boxes and dialogs: the executable's file name without
// its directory, cut at its first full stop, every character after the first
// in lower case ("/opt/TrelVana.Bin" gives "Trelvana").
QString applicationTitle(const QString &executablePath);
