#include "forge/commands.h"

namespace zelvo::forge {

void cmd_forge_list(const Args&) { throw NotBuilt("forge list"); }
void cmd_forge_new(const Args&) { throw NotBuilt("forge new"); }
void cmd_forge_chat(const Args&) { throw NotBuilt("forge chat"); }
void cmd_forge_search(const Args&) { throw NotBuilt("forge search"); }
void cmd_forge_share(const Args&) { throw NotBuilt("forge share"); }
void cmd_forge_summary(const Args&) { throw NotBuilt("forge summary"); }
void cmd_forge_points(const Args&) { throw NotBuilt("forge points"); }
void cmd_forge_buy(const Args&) { throw NotBuilt("forge buy"); }
void cmd_stats(const Args&) { throw NotBuilt("stats"); }
void cmd_leaderboard(const Args&) { throw NotBuilt("leaderboard"); }
void cmd_ticket(const Args&) { throw NotBuilt("ticket"); }
void cmd_tickets(const Args&) { throw NotBuilt("tickets"); }

}  // namespace zelvo::forge
