#include "tarnwick/settings/page.h"
#include "tarnwick/shell/page_frame.h"
