// morv: use a session of the agent from any terminal, here or over ssh, or a
// local session that Morv Helper keeps.
#include <csignal>

#include "morv/cli/command_table.h"

int main(int argc, char** argv) {
    // A relay or ssh that dies early must surface as a failed write and a
    // clear message, not end every command silently with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    return morv::cli::run_command_line(morv::cli::command_table(), argc, argv);
}
