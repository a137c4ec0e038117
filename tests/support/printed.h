// What a program run as a process printed on standard error.
#pragma once

#include <QString>
#include <QStringList>

#include <string>

namespace ktv::test {

struct Printed {
  bool crashed = false;  // it ended by a crash
  QString err;           // what it printed on standard error
};

// Runs program with args in folder until its standard error holds want (or it ends, or a minute
// passes). A program still running then (waiting on its box) is ended.
Printed standardErrorOf(const QString& program, const QStringList& args, const std::string& folder,
                        const QString& want);

}  // namespace ktv::test
