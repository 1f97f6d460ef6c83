#pragma once

#include "client/AppState.h"

// Fills framebuffers before a drawing call, so untouched pixels show: no grey packs to it.
constexpr uint16_t MARKER = 0x1234;

// The one state object of a fuzz process, attached to an in-process stand-in display server that
// is created on first use and lives until the process ends. The clock is the tests' fake clock.
AppState& fuzzApp();

// Puts every field that input handling, the view and the damage touch back to its start value;
// the display link and the instance pointer are left alone.
void resetViewState(AppState& app);

// A private temporary folder, made on first use; the profile paths of a target point into it.
const ProfilePaths& fuzzProfilePaths();
