#pragma once

#include <QString>

class Exception;

// The last-chance report of a failure that ended start-up:
// "Exception <class> in module <file> at <8 hex digits>.\n<message>[.]"
QString startupFailureText(const Exception &error, const QString &moduleName);

// Shows it in the application-modal "Application Error" box (a GUI
// application must exist) or, headless, writes it to stderr.
void reportStartupFailure(const Exception &error, const QString &moduleName, bool headless);
