#include "synth_commands.hpp"

namespace quarn_cli {

void register_synth_commands(CLI::App&, Commands&) {}

int run_synth_commands(const Commands&) {
    return 2;
}

}  // namespace quarn_cli
