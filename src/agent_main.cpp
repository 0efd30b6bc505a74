#include "cli/commands.h"

int main(int argc, char** argv) {
  return zelvo::cli::agent_main(argc, argv);
}
