// Where the bridge and the agent side exchange files, as both plug-ins find it.
#pragma once

#include <QDir>

#include <cstdlib>
#include <string>

namespace sarnet_comm {

// DRAPIX_MCP_COMM_DIR when set and not empty, else DRAPIX3D_MCP_DIR, else
// "drapix3d_mcp" in the home folder. The value is used exactly as given: the
// environment's bytes, neither normalised nor made absolute.
inline std::string communicationDirectory()
{
    for (const char* name : {"DRAPIX_MCP_COMM_DIR", "DRAPIX3D_MCP_DIR"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return value;
    }
    return QDir::homePath().toStdString() + "/drapix3d_mcp";
}

}  // namespace sarnet_comm
