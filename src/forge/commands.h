// The workshop and portal commands.
#pragma once

#include "base/args.h"

namespace zelvo::forge {

void cmd_forge_list(const Args& args);
void cmd_forge_new(const Args& args);
void cmd_forge_chat(const Args& args);
void cmd_forge_search(const Args& args);
void cmd_forge_share(const Args& args);
void cmd_forge_summary(const Args& args);
void cmd_forge_points(const Args& args);
void cmd_forge_buy(const Args& args);
void cmd_stats(const Args& args);
void cmd_leaderboard(const Args& args);
void cmd_ticket(const Args& args);
void cmd_tickets(const Args& args);

}  // namespace zelvo::forge
