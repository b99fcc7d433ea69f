// Every test of the shell program starts without the launcher's process-wide
// facts (tests/support/launcher_caches.h), so they pass in one process too.
#include "tests/support/launcher_caches.h"
// Its main, which can also run every test in reverse order (tests/order).
#include "tests/support/test_order_main.h"
