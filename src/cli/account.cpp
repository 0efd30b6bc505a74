#include "cli/commands.h"

namespace zelvo::cli {

void cmd_login(const Args&) { throw NotBuilt("login"); }
void cmd_logout(const Args&) { throw NotBuilt("logout"); }

}  // namespace zelvo::cli
