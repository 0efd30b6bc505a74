#include "cli/commands.h"

int main(int argc, char** argv) {
  return zelvo::cli::main(argc, argv);
}
