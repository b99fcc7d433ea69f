#include "qv-platform/console.h"

namespace qv::platform {

void connect_parent_console() {}  // the streams are inherited as they are

}  // namespace qv::platform
