// The host actions, one function per family; hostAction picks one.
#pragma once

#include "session.h"

namespace drapix_ui {

struct HostContext {
    Session& session;
    const RunningApp& host;
    const Element& app;
    const WindowClasses& classes;
    const Json& request;
};

Json startupLayout(HostContext& context);
Json startupMenu(HostContext& context);   // "startup_plugin" and "startup_python"
Json windowAction(HostContext& context);  // "inspect", "press", "modal" and everything else

}  // namespace drapix_ui
