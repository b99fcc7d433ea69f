#include "tarnwick/settings/page.h"
