// Starting a program: the one fork-and-exec of the tree. The child gets its
// standard streams, optionally a session of its own and no parent (a double
// fork), every signal back at its default and none blocked, and only the
// descriptors it is given; when it cannot be run, its errno comes back over
// a close-on-exec pipe, so the parent can say "cannot run X: No such file or
// directory" instead of seeing a child that ended.
//
// Between fork and exec only async-signal-safe calls may run, so everything
// the child reads is prepared by the caller: argv as C strings, descriptors
// open. No allocation happens in the child.
#pragma once

#include <sys/types.h>

namespace morv {

struct SpawnPlan {
    char* const* argv = nullptr;  // argv[0] is the program; nullptr: only instead runs
    bool search_path = false;     // argv[0] is looked up on PATH
    int exe_fd = -1;              // run this open file instead of a path (argv[0] is its name)
    int stdio[3] = {-1, -1, -1};  // what becomes 0, 1 and 2; -1 leaves it as it is
    // Nobody's child: a middle child in a session of its own leaves at once,
    // so the program is reaped by the system whoever holds it by then.
    bool detach = false;
    // The program leads a session of its own (and may take a controlling
    // terminal in prepare).
    bool new_session = false;
    // Only 0, 1 and 2 reach the program; without it, what is not close-on-exec.
    bool close_others = false;
    const char* dir = nullptr;  // the program's working directory
    // The program's whole environment, NAME=value each; nullptr: this
    // process's own.
    char* const* envp = nullptr;
    // One descriptor more that reaches the program, as number pass_as
    // (-1: none); it may be close-on-exec here.
    int pass_fd = -1;
    int pass_as = -1;
    // Runs in the child after the session is made and before its standard
    // streams are set; returns 0, or an errno that fails the start.
    int (*prepare)(void* arg) = nullptr;
    void* prepare_arg = nullptr;
    // Runs in the child when there is no argv, or when exec finds no program
    // in the file (ENOEXEC); the child then leaves with status 0.
    void (*instead)(void* arg) = nullptr;
    void* instead_arg = nullptr;
    // spawn() returns once the program runs or could not be run. A start
    // that has to wait for something else first (prepare waits for a go)
    // returns once the pid is known, and a failed exec is only said on the
    // child's standard error, after say_prefix, and as exit status 127.
    bool wait_for_exec = true;
    const char* say_prefix = nullptr;  // e.g. "morv: "; nullptr says nothing
};

struct Spawned {
    pid_t pid = -1;  // the program; with detach, not our child
    int error = 0;   // what went wrong, as errno; 0 when it runs
    // The step that failed: "fork", "prepare", "dup2", "chdir" or "exec".
    const char* step = nullptr;
    bool ok() const { return error == 0 && pid > 0; }
};

Spawned spawn(const SpawnPlan& plan) noexcept;

// In a child before exec: every signal back to its default and none
// blocked, so a program starts as from a fresh shell, whatever its parent
// caught, ignored or masked.
void reset_signals() noexcept;

}  // namespace morv
