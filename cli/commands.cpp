/*
 * Wires every sub-command into the parser and, once parsing is done, hands control to the one that
 * was chosen. register_commands sets the App pointers and binds the option records inside
 * Commands, and run_selected later reads them. register_commands must therefore run before
 * parsing, and run_selected after it.
 */
#include "commands.hpp"

#include "calibrate_command.hpp"
#include "calibrate_diff_command.hpp"
#include "critical_path_command.hpp"
#include "diff_command.hpp"
#include "exchange_commands.hpp"
#include "phases_command.hpp"
#include "query_command.hpp"
#include "report_command.hpp"
#include "synth_commands.hpp"
#include "timeline_command.hpp"

namespace quarn_cli {

void register_commands(CLI::App& app, Commands& c) {
    register_query_command(app, c);
    register_exchange_commands(app, c);
    register_phases_command(app, c);
    register_timeline_command(app, c);
    register_diff_command(app, c);
    register_critical_path_command(app, c);
    register_report_command(app, c);
    register_calibrate_command(app, c);
    register_calibrate_diff_command(app, c);
    register_synth_commands(app, c);
}

// Each App pointer is dereferenced here, so register_commands must have set every one of them.
int run_selected(const CLI::App& app, const Commands& c) {
    (void)app;
    if (c.query->parsed()) {
        return run_query_command(c);
    }
    // Both exchange commands go to one runner, which receives the whole Commands record.
    if (c.boundaries->parsed() || c.exchange_summary->parsed()) {
        return run_exchange_commands(c);
    }
    if (c.phases->parsed()) {
        return run_phases_command(c);
    }
    if (c.timeline->parsed()) {
        return run_timeline_command(c);
    }
    if (c.diff->parsed()) {
        return run_diff_command(c);
    }
    if (c.critical_path->parsed()) {
        return run_critical_path_command(c);
    }
    if (c.report->parsed()) {
        return run_report_command(c);
    }
    if (c.calibrate->parsed()) {
        return run_calibrate_command(c);
    }
    if (c.calibrate_diff->parsed()) {
        return run_calibrate_diff_command(c);
    }
    // Anything not matched above falls to the synth runner, including the case where none of the
    // listed commands was parsed.
    return run_synth_commands(c);
}

}  // namespace quarn_cli
