/*
 * Loads the shared libraries of a folder one by one and looks up their optional entry points by
 * name. A library that supplies a label gets an action in an existing menu, found by walking
 * object names down from the menu bar. Its start-up function then runs whether or not the action
 * could be placed. Each library tried yields one LoadedPlugin, so failures reach the caller as
 * entries as well as messages.
 */
#include "plugin_loader.h"

#include "platform.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <algorithm>
#include <cstdio>
#include <dlfcn.h>

namespace {

using TextFn = const char* (*)();
using IntFn = int (*)();
using VoidFn = void (*)();

template <typename Fn>
Fn symbol(void* handle, const char* name)
{
    // Yields null when the library doesn't export the name, so callers test each result before
    // use.
    return reinterpret_cast<Fn>(dlsym(handle, name));
}

QMenu* childMenu(const QList<QAction*>& actions, const QString& name)
{
    for (QAction* a : actions)
        if (a->menu() && a->menu()->objectName() == name)
            return a->menu();
    return nullptr;
}

// Follows the object names of "menuA / menuB" from the menu bar; creates nothing.
QMenu* menuAt(QMenuBar* bar, const QString& path)
{
    // Null stands for the menu bar itself, so the first part is looked up there and later parts in
    // the menu found before.
    QMenu* menu = nullptr;
    for (const QString& part : path.split('/')) {
        const QString name = part.trimmed();
        menu = childMenu(menu ? menu->actions() : bar->actions(), name);
        if (!menu)
            return nullptr;
    }
    return menu;
}

void report(const QString& text)
{
    fprintf(stderr, "devhost: %s\n", qPrintable(text));
    fflush(stderr);
}

}  // namespace

std::vector<LoadedPlugin> loadPlugins(const QString& folder, QMenuBar* menuBar, QObject* actionParent)
{
    std::vector<LoadedPlugin> loaded;
    const QDir dir(folder);
    if (!dir.exists()) {
        report(QString("plug-in folder %1 does not exist").arg(folder));
        return loaded;
    }
    const QString suffix = QString::fromLatin1(sarnet_platform::sharedLibrarySuffix());
    QStringList files = dir.entryList(QDir::Files);
    // QDir's default order ignores case; this sort is by character code, so "B.so" loads before
    // "a.so".
    std::sort(files.begin(), files.end());
    for (const QString& name : files) {
        if (!name.endsWith(suffix))
            continue;
        LoadedPlugin plugin;
        plugin.file = dir.absoluteFilePath(name);
        // Never closed: a plug-in's code runs until the process ends.
        void* handle = dlopen(QFile::encodeName(plugin.file).constData(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            // Read straight away, since another dl call could replace or clear the message.
            plugin.error = QString::fromLocal8Bit(dlerror());
            report(QString("plug-in %1 failed to load: %2").arg(plugin.file, plugin.error));
            loaded.push_back(plugin);
            continue;
        }
        const auto actionName = symbol<TextFn>(handle, "GetActionName");
        const auto menuPath = symbol<TextFn>(handle, "GetObjectNameTreeToAddAction");
        const auto position = symbol<IntFn>(handle, "GetPositionIndexToAddAction");
        const auto doFunction = symbol<VoidFn>(handle, "DoFunction");
        const auto startUp = symbol<VoidFn>(handle, "DoFunctionStartUp");
        if (actionName && actionName())
            plugin.label = QString::fromUtf8(actionName());
        if (menuPath && menuPath())
            plugin.menuPath = QString::fromUtf8(menuPath());
        plugin.position = position ? position() : 0;
        if (!plugin.label.isEmpty()) {
            QMenu* menu = menuAt(menuBar, plugin.menuPath);
            if (!menu) {
                plugin.error = "unknown menu path";
                report(QString("plug-in %1: no menu at \"%2\"; its action \"%3\" is not added")
                           .arg(plugin.file, plugin.menuPath, plugin.label));
            } else {
                auto* action = new QAction(plugin.label, actionParent);
                plugin.actionName = "actionPlugin_" + plugin.label;
                action->setObjectName(plugin.actionName);
                const QList<QAction*> existing = menu->actions();
                // Out-of-range positions are clamped. In a menu with one action, position 5
                // becomes 1, which is past the end, so the null below appends; -2 becomes 0 and
                // goes first. Actions of plug-ins loaded earlier count as existing.
                const int at = std::clamp(plugin.position, 0, int(existing.size()));
                menu->insertAction(at < existing.size() ? existing[at] : nullptr, action);
                if (doFunction)
                    QObject::connect(action, &QAction::triggered, action, [doFunction] { doFunction(); });
            }
        }
        // Runs after placement, so the plug-in's own action is already in the menu when its
        // start-up code executes.
        if (startUp) {
            startUp();
            plugin.startupCalled = true;
        }
        loaded.push_back(plugin);
    }
    return loaded;
}
