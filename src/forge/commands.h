// The workshop and portal commands.
#pragma once

#include <string>

namespace zelvo::forge {

void cmd_forge_list();
void cmd_forge_new(const std::string& scenario);
void cmd_forge_chat(const std::string& conv_id, const std::string& message);
void cmd_forge_search(const std::string& keyword);
void cmd_forge_share(const std::string& conv_id);
void cmd_forge_summary(const std::string& conv_id);
void cmd_forge_points();
void cmd_forge_buy(double amount);
void cmd_stats();
void cmd_leaderboard(long long limit);
void cmd_ticket(const std::string& subject, const std::string& content);
void cmd_tickets();

}  // namespace zelvo::forge
