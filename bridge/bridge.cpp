// libdrapix_mcp_bridge: the command bridge plug-in. Start-up and the host's
// entry points; bridge_internal.h maps the other units.
#include "bridge_internal.h"
#include "sarnet_bridge_export.h"

#include <QCoreApplication>
#include <QVariant>

#include <system_error>
#include <thread>

#include <dlfcn.h>

namespace sarnet_bridge {

const BridgeState state;
WorkerLink workerLink;

const char* const kServingProperty = "_sarnet_bridge_serving";

// One extra loader reference keeps this image mapped for the detached worker
// and the timer, even if whoever loaded it closes its handle.
void pinSelf()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&pinSelf), &info) || !info.dli_fname || !*info.dli_fname)
        return;
    const std::string path = info.dli_fname;
    void* handle = dlopen(path.c_str(), RTLD_LAZY);
    log("pinSelf: " + path + (handle ? " ok" : " FAILED"));
}

template <typename Fn>
Fn resolve(void* handle, const char* name)
{
    return reinterpret_cast<Fn>(dlsym(handle, name));
}

void startBridge()
{
    if (workerLink.started.exchange(true)) {
        log("startBridge: already started");
        return;
    }
    // One bridge per process. Another copy of this library (the plug-in and
    // the chat's copy in one folder) is another image with its own state; two
    // workers and two watches would serve one directory and click twice.
    // The application object is the one thing both copies share.
    QCoreApplication* app = QCoreApplication::instance();
    if (app && app->property(kServingProperty).isValid()) {
        log("startBridge: another bridge copy already serves this process");
        workerLink.started.store(false, std::memory_order_release);
        return;
    }
    log("--- startBridge (sarnet) ---");
    log("handler path: " + handlerPath());

    // Only an interpreter the host has already loaded; never load one.
    void* python = dlopen(sarnet_platform::pythonLibrary(), RTLD_NOLOAD | RTLD_LAZY);
    if (!python)
        python = RTLD_DEFAULT;
    installPython().pyIsInitialized = resolve<PyIsInitializedFn>(python, "Py_IsInitialized");
    installPython().pyInitialize = resolve<PyInitializeFn>(python, "Py_Initialize");
    installPython().pyGILStateEnsure = resolve<PyGILStateEnsureFn>(python, "PyGILState_Ensure");
    installPython().pyGILStateRelease = resolve<PyGILStateReleaseFn>(python, "PyGILState_Release");
    installPython().pyRunSimpleString = resolve<PyRunSimpleStringFn>(python, "PyRun_SimpleString");
    if (!installPython().pyIsInitialized || !installPython().pyInitialize || !installPython().pyGILStateEnsure
        || !installPython().pyGILStateRelease || !installPython().pyRunSimpleString) {
        log("startBridge: failed to resolve CPython symbols");
        workerLink.started.store(false, std::memory_order_release);
        return;
    }
    log("startBridge: CPython symbols resolved");
    if (app)
        app->setProperty(kServingProperty, QVariant::fromValue(quintptr(&state)));
    // Optional: without them the worker queues an untakable request again
    // on every cycle (the snippet still logs it once and never runs it).
    installPython().pyImportAddModule = resolve<PyImportAddModuleFn>(python, "PyImport_AddModule");
    installPython().pyModuleGetDict = resolve<PyModuleGetDictFn>(python, "PyModule_GetDict");
    installPython().pyDictGetItemString = resolve<PyDictGetItemStringFn>(python, "PyDict_GetItemString");
    installPython().pyLongAsUnsignedLongLong =
        resolve<PyLongAsUnsignedLongLongFn>(python, "PyLong_AsUnsignedLongLong");
    installPython().pyErrClear = resolve<PyErrClearFn>(python, "PyErr_Clear");
    installPython().pyUnicodeAsUTF8AndSize = resolve<PyUnicodeAsUTF8AndSizeFn>(python, "PyUnicode_AsUTF8AndSize");

    pinSelf();

    sarnet_platform::startRepeatingTimer(kModalWatchIntervalMs, modalWatchTick);
    log("installModalWatch: run-loop timer scheduled (common + modal modes)");

    try {
        std::thread(workerLoop).detach();
        log("startBridge: worker thread launched");
    } catch (const std::system_error&) {
        log("startBridge: worker thread could not be created");
    }
}

}  // namespace sarnet_bridge

using namespace sarnet_bridge;

// ---- Host plug-in entry points ---------------------------------------------
// Called by the host's plug-in loader on its main thread. Nothing may escape
// into the host as an exception.

extern "C" {

SARNET_BRIDGE_EXPORT const char* GetActionName()
{
    return "Sarnet";
}

SARNET_BRIDGE_EXPORT const char* GetObjectNameTreeToAddAction()
{
    return "menuPlugins / menuPlug_In";
}

SARNET_BRIDGE_EXPORT int GetPositionIndexToAddAction()
{
    return 1;
}

SARNET_BRIDGE_EXPORT void DoFunction()
{
    try {
        log("DoFunction clicked");
        startBridge();
    } catch (...) {
    }
}

SARNET_BRIDGE_EXPORT void DoFunctionStartUp()
{
    try {
        log("DoFunctionStartUp called");
        startBridge();
    } catch (...) {
    }
}

}  // extern "C"
