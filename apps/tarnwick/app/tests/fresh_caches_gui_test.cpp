// Every window test of the shell starts without the launcher's process-wide
// facts (tests/support/launcher_caches.h): a picture drawn after another
// test's dependency snapshot would show that test's state.
#include "tests/support/launcher_caches.h"
