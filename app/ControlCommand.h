#pragma once

#include <QStringList>

#include <optional>

// `trelvana clients|kick|deny|allow|status [ARG] [--port N] [--socket PATH]
// [--json]`, the options before or after the subcommand: asks the running
// hub on its control socket and prints the answer, a table (or the line)
// for people, the JSON itself with --json; only a whole answer is printed.
// nullopt when the arguments name no subcommand; otherwise the exit status:
// 0, 1 when the hub said no, none answers, or its answer came short, 2 for
// a bad command line.
std::optional<int> runControlCommand(const QStringList &arguments);
