// Python.h must come before any Qt header: Qt's "slots" macro breaks it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python.h"

#include <QByteArray>

namespace devhost_python {

bool initialized()
{
    return Py_IsInitialized() != 0;
}

void initialize()
{
    if (Py_IsInitialized())
        return;
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    // The system interpreter's path, so sys.executable and the standard
    // library are Debian's whatever python3 comes first on PATH.
    PyConfig_SetString(&config, &config.program_name, L"/usr/bin/python3.11");
    // SIGINT and SIGTERM stay the host's.
    config.install_signal_handlers = 0;
    const PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        fprintf(stderr, "devhost: Python failed to initialise: %s\n", status.err_msg ? status.err_msg : "?");
        return;
    }
    PyEval_SaveThread();
}

bool run(const QString& source)
{
    if (!Py_IsInitialized())
        return false;
    const QByteArray text = source.toUtf8();
    const PyGILState_STATE gil = PyGILState_Ensure();
    const int rc = PyRun_SimpleStringFlags(text.constData(), nullptr);
    PyGILState_Release(gil);
    return rc == 0;
}

QString executable()
{
    if (!Py_IsInitialized())
        return {};
    const PyGILState_STATE gil = PyGILState_Ensure();
    QString result;
    if (PyObject* exe = PySys_GetObject("executable"))  // borrowed
        if (const char* utf8 = PyUnicode_AsUTF8(exe))
            result = QString::fromUtf8(utf8);
    PyGILState_Release(gil);
    return result;
}

}  // namespace devhost_python
