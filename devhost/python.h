// The host's embedded CPython, initialised only on demand (--python-at-start
// or the first "Python Script").
#pragma once

#include <QString>

namespace devhost_python {

bool initialized();
// Idempotent. Leaves the interpreter lock released, so code entering Python
// later (the editor, the bridge's snippet) takes it the usual way.
void initialize();
// Runs the source in the main module; false when it raised (the traceback
// goes to standard error). Main thread only.
bool run(const QString& source);
// sys.executable, or "" before initialisation.
QString executable();

}  // namespace devhost_python
