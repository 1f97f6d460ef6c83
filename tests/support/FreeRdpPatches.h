#pragma once

#include <string>

// True when the FreeRDP these tests are linked to carries this project's patch NAME (the file
// name in tools/freerdp/patches without .patch): the FreeRDP that the tablet bundle ships does,
// Debian's does not.
inline bool freerdpHasPatch(const std::string& name)
{
    const std::string list = " " LUMIVANE_FREERDP_PATCHES " ";
    return list.find(" " + name + " ") != std::string::npos;
}
