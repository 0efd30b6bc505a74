#include "cli/commands.h"

namespace zelvo::cli {

void cmd_earnings(const Args&) { throw NotBuilt("earnings"); }

}  // namespace zelvo::cli
