#pragma once

#include <QString>

#include <exception>

// The message as an error box shows it: a full stop is added only when the
// last byte sorts after '.', so "failed)" or "'bind'" stay as they are.
QString messageWithFullStop(const QString &message);

// The application's error box for an exception that escaped a handler or a
// command: message, error icon, one OK, titled with the application title.
void showErrorBox(const std::exception &error);
