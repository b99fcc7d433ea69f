#pragma once
// The save profiles as the shell uses them: the store and the install.

#include "tarnwick/saves/save_import.h"
#include "tarnwick/saves/save_profiles.h"
