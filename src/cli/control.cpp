#include "cli/commands.h"

namespace zelvo::cli {

void cmd_start(const Args&) { throw NotBuilt("start"); }
void cmd_stop(const Args&) { throw NotBuilt("stop"); }
void cmd_status(const Args&) { throw NotBuilt("status"); }

}  // namespace zelvo::cli
