#pragma once

#include <cstdlib>
#include <string>

// True when the FreeRDP these tests are linked to carries this project's patch NAME (the file
// name in tools/freerdp/patches without .patch): the FreeRDP that the tablet bundle ships does,
// Debian's does not. Where the end-to-end tests run another build of the program
// (LUMIVANE_E2E_PROGRAM), LUMIVANE_E2E_FREERDP_PATCHES lists the patches of its FreeRDP.
inline bool freerdpHasPatch(const std::string& name)
{
    const char* other = std::getenv("LUMIVANE_E2E_FREERDP_PATCHES");
    const std::string list = " " + std::string(other ? other : LUMIVANE_FREERDP_PATCHES) + " ";
    return list.find(" " + name + " ") != std::string::npos;
}
