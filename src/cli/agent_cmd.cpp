#include "cli/commands.h"

namespace zelvo::cli {

void cmd_agent(const Args&) { throw NotBuilt("agent"); }
int agent_main(int, char**) { throw NotBuilt("zelvo-agent"); }

}  // namespace zelvo::cli
