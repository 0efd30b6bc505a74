#include "cli/commands.h"

namespace zelvo::cli {

void cmd_detect(const Args&) { throw NotBuilt("detect"); }

}  // namespace zelvo::cli
